// What differs between the Python 2.7 and Python 3 C interfaces, in one
// place: the other files of the module are written once for both.
#pragma once

#include <Python.h>

#include <climits>
#include <cstring>
#include <string>

#if PY_MAJOR_VERSION >= 3
#define VXN_PY3 1
#else
#define VXN_PY3 0
#endif

// Its arguments in the Python 3 module, nothing in the Python 2 module.
#if VXN_PY3
#define VXN_PY3_ONLY(...) __VA_ARGS__
#else
#define VXN_PY3_ONLY(...)
#endif

namespace vxnpy::compat {

// A str of UTF-8 bytes (Python 3 replaces a bad sequence; Python 2's str is
// the bytes).
inline PyObject* text_from_utf8(const char* data, Py_ssize_t length) {
#if VXN_PY3
    return PyUnicode_DecodeUTF8(data, length, "replace");
#else
    return PyString_FromStringAndSize(data, length);
#endif
}

// The characters of a str; null with a Python exception set.
inline const char* text_chars(PyObject* text) {
#if VXN_PY3
    return PyUnicode_AsUTF8(text);
#else
    return PyString_AsString(text);
#endif
}

// The bytes of a text argument: str, bytes or unicode. False when `o` is none
// of them; null `data` with a Python exception set when it cannot be
// encoded. `*encoded` receives a new reference to keep while `data` is read,
// or null.
inline bool text_bytes(PyObject* o, const char** data, Py_ssize_t* length, PyObject** encoded) {
    *encoded = nullptr;
#if VXN_PY3
    if (PyUnicode_Check(o)) {
        *data = PyUnicode_AsUTF8AndSize(o, length);
        return true;
    }
    if (PyBytes_Check(o)) {
        *data = PyBytes_AS_STRING(o);
        *length = PyBytes_GET_SIZE(o);
        return true;
    }
#else
    if (PyString_Check(o)) {
        *data = PyString_AS_STRING(o);
        *length = PyString_GET_SIZE(o);
        return true;
    }
    if (PyUnicode_Check(o)) {
        *encoded = PyUnicode_AsUTF8String(o);
        *data = *encoded != nullptr ? PyString_AS_STRING(*encoded) : nullptr;
        *length = *encoded != nullptr ? PyString_GET_SIZE(*encoded) : 0;
        return true;
    }
#endif
    return false;
}

// An integer; in Python 2 an int where it fits, as the interpreter's own
// values are.
inline PyObject* from_unsigned(unsigned long long value) {
#if !VXN_PY3
    if (value <= static_cast<unsigned long long>(LONG_MAX))
        return PyInt_FromLong(static_cast<long>(value));
#endif
    return PyLong_FromUnsignedLongLong(value);
}

// A static type object before its slots are filled in: zeros and one
// reference, the static object's own.
inline PyTypeObject blank_type() {
    PyTypeObject t;
    std::memset(static_cast<void*>(&t), 0, sizeof t);
#if VXN_PY3
    t.ob_base.ob_base.ob_refcnt = 1;
#else
    t.ob_refcnt = 1;
#endif
    return t;
}

// The flags of a type that exports its elements as a buffer.
inline long buffer_type_flags() {
#if VXN_PY3
    return Py_TPFLAGS_DEFAULT;
#else
    return Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_NEWBUFFER;
#endif
}

// The positions a slice selects of a sequence of `length`; -1 with a Python
// exception set.
inline int slice_indices(PyObject* slice, Py_ssize_t length, Py_ssize_t* start, Py_ssize_t* stop,
                         Py_ssize_t* step, Py_ssize_t* count) {
#if VXN_PY3
    return PySlice_GetIndicesEx(slice, length, start, stop, step, count);
#else
    return PySlice_GetIndicesEx(reinterpret_cast<PySliceObject*>(slice), length, start, stop, step,
                                count);
#endif
}

// Lets threads the interpreter did not start take its lock (Python 3 always
// does).
inline void allow_foreign_threads() {
#if !VXN_PY3
    PyEval_InitThreads();
#endif
}

// The docstring of a module function: "name(parameters) -> returns", a blank
// line, then `doc`. Python 3 also gets the signature for inspect and help()
// in its own form ("name(parameters)", then "--" and a blank line), which it
// takes off __doc__.
inline std::string docstring(const char* name, const char* parameters, const char* returns,
                             const char* doc) {
    const std::string call = std::string(name) + "(" + parameters + ")";
    const std::string text = call + " -> " + returns + "\n\n" + doc;
#if VXN_PY3
    return call + "\n--\n\n" + text;
#else
    return text;
#endif
}

// A new module without functions; a new reference, null with a Python
// exception set.
inline PyObject* create_module(const char* name, const char* doc) {
#if VXN_PY3
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT, name, doc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return PyModule_Create(&definition);
#else
    PyObject* module = Py_InitModule3(name, nullptr, const_cast<char*>(doc));  // borrowed
    Py_XINCREF(module);
    return module;
#endif
}

}  // namespace vxnpy::compat

// The module's entry point for the interpreter: PyInit_NAME returning the
// module (Python 3), or initNAME (Python 2), which leaves it in sys.modules.
// `make` returns a new reference, null with a Python exception set.
#if VXN_PY3
#define VXN_PYTHON_MODULE_ENTRY(name, make) \
    PyMODINIT_FUNC PyInit_##name(void) {    \
        return make();                      \
    }
#else
#define VXN_PYTHON_MODULE_ENTRY(name, make)                                   \
    extern "C" __attribute__((visibility("default"))) void init##name(void) { \
        Py_XDECREF(make());                                                   \
    }
#endif
