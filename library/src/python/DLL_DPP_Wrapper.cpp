// The Python module VXN_DPP. One source for both interpreters: compiled
// against Python 2.7 it becomes part of libVXN_DPP.so.1 (init function
// initVXN_DPP); compiled against Python 3 it is a separate extension module
// with its own copy of the library core (PyInit_VXN_DPP).
//
// Every function calls the same int_ bodies as the C interface, with the
// interpreter lock released: a command function waits for the previous
// command's task, and that task may be waiting for the interpreter lock to
// hand its answer to a Python callback. Holding the lock across the call
// would deadlock the two.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "AsyncTask.h"
#include "Boost_Log.h"
#include "DLL_DPP.h"
#include "acquisition_modes.h"
#include "globals.h"
#include "interruption.h"
#include "last_error.h"
#include "vxn/configuration_fields.h"
#include "vxn/configuration_limits.h"
#include "vxn/default_configuration.h"
#include "vxn/thread_safety.h"

#if PY_MAJOR_VERSION >= 3
#define VXN_PY3 1
#else
#define VXN_PY3 0
#endif

namespace {

// ============================================================================
// Errors
// ============================================================================

// Thrown once a Python exception is set; the function entry returns NULL.
struct python_error {};

[[noreturn]] void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw python_error();
}

template <class T>
T* checked(T* object) {
    if (object == nullptr)
        throw python_error();
    return object;
}

// An owned reference.
class ref {
  public:
    ref() = default;
    explicit ref(PyObject* object) : object_(object) {}
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ~ref() { Py_XDECREF(object_); }
    PyObject* get() const { return object_; }
    void reset(PyObject* object) {
        Py_XDECREF(object_);
        object_ = object;
    }
    PyObject* release() {
        PyObject* o = object_;
        object_ = nullptr;
        return o;
    }

  private:
    PyObject* object_ = nullptr;
};

const char* type_name(PyObject* o) {
    return Py_TYPE(o)->tp_name;
}

// ============================================================================
// Conversions of Python values
// ============================================================================

const char* const positive_overflow = "bad numeric conversion: positive overflow";
const char* const negative_overflow = "bad numeric conversion: negative overflow";

bool is_integer(PyObject* o) {
    // Integers, booleans and whatever converts losslessly to an index
    // (numpy's integer scalars); floats and texts do not.
    return PyIndex_Check(o) != 0;
}

// A Python integer as T, refused with the overflow texts when it does not
// fit and with TypeError when it is no integer.
template <class T>
T to_unsigned(PyObject* o, const std::string& what) {
    static_assert(std::is_unsigned<T>::value, "unsigned types only");
    if (!is_integer(o))
        raise(PyExc_TypeError, what + " must be an integer, not " + type_name(o));
    ref index(checked(PyNumber_Index(o)));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred())
        throw python_error();
    if (overflow < 0 || (overflow == 0 && value < 0))
        raise(PyExc_OverflowError, negative_overflow);
    if (overflow == 0) {
        if (static_cast<unsigned long long>(value) > std::numeric_limits<T>::max())
            raise(PyExc_OverflowError, positive_overflow);
        return static_cast<T>(value);
    }
    // Above the signed 64-bit range: only a 64-bit type can still hold it.
    const unsigned long long big = PyLong_AsUnsignedLongLong(index.get());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_OverflowError, positive_overflow);
    }
    if (big > std::numeric_limits<T>::max())
        raise(PyExc_OverflowError, positive_overflow);
    return static_cast<T>(big);
}

double to_double(PyObject* o, const std::string& what) {
    if (!PyFloat_Check(o) && !is_integer(o))
        raise(PyExc_TypeError, what + " must be a number, not " + type_name(o));
    const double value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred())
        throw python_error();
    return value;
}

bool to_bool(PyObject* o, const std::string& what) {
    if (!PyBool_Check(o) && !is_integer(o))
        raise(PyExc_TypeError, what + " must be a bool, not " + type_name(o));
    const int value = PyObject_IsTrue(o);
    if (value < 0)
        throw python_error();
    return value != 0;
}

std::string to_text(PyObject* o, const std::string& what) {
    const char* data = nullptr;
    Py_ssize_t length = 0;
    ref encoded;
#if VXN_PY3
    if (PyUnicode_Check(o)) {
        data = checked(PyUnicode_AsUTF8AndSize(o, &length));
    } else if (PyBytes_Check(o)) {
        data = PyBytes_AS_STRING(o);
        length = PyBytes_GET_SIZE(o);
    }
#else
    if (PyString_Check(o)) {
        data = PyString_AS_STRING(o);
        length = PyString_GET_SIZE(o);
    } else if (PyUnicode_Check(o)) {
        encoded.reset(checked(PyUnicode_AsUTF8String(o)));
        data = PyString_AS_STRING(encoded.get());
        length = PyString_GET_SIZE(encoded.get());
    }
#endif
    if (data == nullptr)
        raise(PyExc_TypeError, what + " must be a text, not " + type_name(o));
    std::string text(data, static_cast<size_t>(length));
    // The library reads a C text: a zero inside would silently cut it, and
    // name another chain or file than the one meant.
    if (text.find('\0') != std::string::npos)
        raise(PyExc_ValueError, what + " contains a zero character");
    return text;
}

// ============================================================================
// Python values of C values
// ============================================================================

PyObject* from_bool(bool value) {
    return PyBool_FromLong(value ? 1 : 0);
}

PyObject* from_unsigned(unsigned long long value) {
#if VXN_PY3
    return PyLong_FromUnsignedLongLong(value);
#else
    if (value <= static_cast<unsigned long long>(LONG_MAX))
        return PyInt_FromLong(static_cast<long>(value));
    return PyLong_FromUnsignedLongLong(value);
#endif
}

PyObject* from_double(double value) {
    return PyFloat_FromDouble(value);
}

PyObject* from_text(const char* text) {
#if VXN_PY3
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
#else
    return PyString_FromString(text);
#endif
}

// The characters of a Python text object (str).
std::string text_of(PyObject* o) {
#if VXN_PY3
    const char* s = PyUnicode_AsUTF8(o);
#else
    const char* s = PyString_AsString(o);
#endif
    if (s == nullptr)
        throw python_error();
    return s;
}

// A tuple of new references; on any null it releases the others.
PyObject* tuple(std::initializer_list<PyObject*> items) {
    bool complete = true;
    for (PyObject* item : items) complete = complete && item != nullptr;
    PyObject* result = complete ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
    Py_ssize_t k = 0;
    for (PyObject* item : items) {
        if (result != nullptr)
            PyTuple_SET_ITEM(result, k++, item);
        else
            Py_XDECREF(item);
    }
    if (result == nullptr)
        throw python_error();
    return result;
}

// The give-up test of the calls made from Python (see interruption.h): a
// signal handler that raised, KeyboardInterrupt for Ctrl-C, ends the wait.
// The handlers run only on the main thread, and only with the interpreter
// lock, which the waiting call does not hold: it is taken for the check.
// The exception stays set on the calling thread for the call to return.
bool python_signal_raised() {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() < 0;
    PyGILState_Release(state);
    return raised;
}

// Runs `call` with the interpreter lock released.
template <class Call>
auto without_interpreter_lock(Call&& call) -> decltype(call()) {
    struct relock {
        PyThreadState* state;
        ~relock() { PyEval_RestoreThread(state); }
    } guard{PyEval_SaveThread()};
    return call();
}

// Runs `call`, a call of the library, with the interpreter lock released; the
// arguments it uses must already be C values. The thread's error code is
// cleared first, so that _call_error() tells what this call set. A call that
// a signal ended raises the signal handler's exception instead of returning.
template <class Call>
auto unlocked(Call&& call) -> decltype(call()) {
    vxn::clear_thread_error();
    const vxn::give_up_scope interruptible(python_signal_raised);
    auto result = without_interpreter_lock(call);
    if (interruptible.given_up())
        throw python_error();
    return result;
}

// ============================================================================
// Vector classes
// ============================================================================

// A static type object before its slots are filled in.
PyTypeObject blank_type() {
    PyTypeObject t;
    std::memset(static_cast<void*>(&t), 0, sizeof t);
#if VXN_PY3
    t.ob_base.ob_base.ob_refcnt = 1;
#else
    t.ob_refcnt = 1;
#endif
    return t;
}

template <class T>
struct element;
template <>
struct element<unsigned short> {
    static constexpr const char* format = "H";
    static PyObject* to_python(unsigned short v) { return from_unsigned(v); }
    static unsigned short from_python(PyObject* o) {
        return to_unsigned<unsigned short>(o, "an element");
    }
};
template <>
struct element<unsigned int> {
    static constexpr const char* format = "I";
    static PyObject* to_python(unsigned int v) { return from_unsigned(v); }
    static unsigned int from_python(PyObject* o) {
        return to_unsigned<unsigned int>(o, "an element");
    }
};
template <>
struct element<unsigned long> {
    static_assert(sizeof(unsigned long) == sizeof(unsigned long long), "64-bit longs");
    static constexpr const char* format = "Q";
    static PyObject* to_python(unsigned long v) { return from_unsigned(v); }
    static unsigned long from_python(PyObject* o) {
        return to_unsigned<unsigned long>(o, "an element");
    }
};
template <>
struct element<double> {
    static constexpr const char* format = "d";
    static PyObject* to_python(double v) { return from_double(v); }
    static double from_python(PyObject* o) { return to_double(o, "an element"); }
};

template <class T>
struct vector_object {
    PyObject base;  // the object header
    std::vector<T> items;
    Py_ssize_t exports;  // buffers handed out: the storage must not move meanwhile
    Py_ssize_t shape;
    Py_ssize_t stride;
};

template <class T>
struct vector_class {
    using object = vector_object<T>;
    static PyTypeObject type;
    static PySequenceMethods sequence;
    static PyMappingMethods mapping;
    static PyBufferProcs buffer;
    static PyMethodDef methods[3];

    static object* cast(PyObject* self) { return reinterpret_cast<object*>(self); }
    static std::vector<T>& items(PyObject* self) { return cast(self)->items; }

    // A new instance holding `values`.
    static PyObject* make(std::vector<T> values) {
        PyObject* self = checked(type.tp_alloc(&type, 0));
        new (&cast(self)->items) std::vector<T>(std::move(values));
        return self;
    }
    static PyObject* make_zeros(size_t n) { return make(std::vector<T>(n)); }

    static PyObject* tp_new(PyTypeObject* t, PyObject*, PyObject*) {
        PyObject* self = t->tp_alloc(t, 0);
        if (self != nullptr)
            new (&cast(self)->items) std::vector<T>();
        return self;
    }

    static void tp_dealloc(PyObject* self) {
        cast(self)->items.~vector();
        Py_TYPE(self)->tp_free(self);
    }

    static std::vector<T> values_of(PyObject* iterable) {
        if (PyObject_TypeCheck(iterable, &type))
            return items(iterable);
        ref iterator(PyObject_GetIter(iterable));
        if (iterator.get() == nullptr) {
            PyErr_Clear();
            raise(PyExc_TypeError,
                  std::string("expected an iterable of numbers, not ") + type_name(iterable));
        }
        std::vector<T> values;
        while (PyObject* next = PyIter_Next(iterator.get())) {
            ref item(next);
            values.push_back(element<T>::from_python(item.get()));
        }
        if (PyErr_Occurred())
            throw python_error();
        return values;
    }

    static void check_resizable(PyObject* self) {
        if (cast(self)->exports > 0)
            raise(PyExc_BufferError, "Existing exports of data: object cannot be re-sized");
    }

    template <class Body>
    static auto guarded(Body&& body, decltype(body()) failure) -> decltype(body()) {
        try {
            return body();
        } catch (const python_error&) {
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
        return failure;
    }

    static int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
        return guarded(
            [&] {
                if (kwargs != nullptr && PyDict_Size(kwargs) != 0)
                    raise(PyExc_TypeError,
                          std::string(type.tp_name) + "() takes no keyword arguments");
                const Py_ssize_t n = PyTuple_GET_SIZE(args);
                if (n > 1)
                    raise(PyExc_TypeError,
                          std::string(type.tp_name) + "() takes at most 1 argument");
                if (n == 1) {
                    std::vector<T> values = values_of(PyTuple_GET_ITEM(args, 0));
                    check_resizable(self);
                    items(self) = std::move(values);
                }
                return 0;
            },
            -1);
    }

    static Py_ssize_t length(PyObject* self) { return static_cast<Py_ssize_t>(items(self).size()); }

    static Py_ssize_t position(PyObject* self, PyObject* key) {
        const Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred())
            throw python_error();
        const Py_ssize_t n = length(self);
        const Py_ssize_t k = i < 0 ? i + n : i;
        if (k < 0 || k >= n)
            raise(PyExc_IndexError, "Index out of range");
        return k;
    }

    static void slice_of(PyObject* self, PyObject* key, Py_ssize_t& start, Py_ssize_t& stop,
                         Py_ssize_t& step, Py_ssize_t& count) {
#if VXN_PY3
        PyObject* slice = key;
#else
        PySliceObject* slice = reinterpret_cast<PySliceObject*>(key);
#endif
        if (PySlice_GetIndicesEx(slice, length(self), &start, &stop, &step, &count) < 0)
            throw python_error();
    }

    static PyObject* item(PyObject* self, Py_ssize_t i) {
        return guarded(
            [&]() -> PyObject* {
                if (i < 0 || i >= length(self))
                    raise(PyExc_IndexError, "Index out of range");
                return element<T>::to_python(items(self)[static_cast<size_t>(i)]);
            },
            nullptr);
    }

    static PyObject* subscript(PyObject* self, PyObject* key) {
        return guarded(
            [&]() -> PyObject* {
                if (PySlice_Check(key)) {
                    Py_ssize_t start, stop, step, count;
                    slice_of(self, key, start, stop, step, count);
                    std::vector<T> part;
                    part.reserve(static_cast<size_t>(count));
                    for (Py_ssize_t k = 0, i = start; k < count; ++k, i += step)
                        part.push_back(items(self)[static_cast<size_t>(i)]);
                    return make(std::move(part));
                }
                if (!is_integer(key))
                    raise(PyExc_TypeError,
                          std::string("indices must be integers or slices, not ") + type_name(key));
                return element<T>::to_python(items(self)[static_cast<size_t>(position(self, key))]);
            },
            nullptr);
    }

    static int assign_subscript(PyObject* self, PyObject* key, PyObject* value) {
        return guarded(
            [&] {
                std::vector<T>& v = items(self);
                if (PySlice_Check(key)) {
                    Py_ssize_t start, stop, step, count;
                    slice_of(self, key, start, stop, step, count);
                    if (value == nullptr) {
                        if (count == 0)
                            return 0;
                        check_resizable(self);
                        if (step < 0) {  // the same elements, walked upwards
                            start = start + step * (count - 1);
                            step = -step;
                        }
                        std::vector<T> kept;
                        kept.reserve(v.size() - static_cast<size_t>(count));
                        for (Py_ssize_t i = 0; i < length(self); ++i) {
                            const bool removed =
                                i >= start && (i - start) % step == 0 && (i - start) / step < count;
                            if (!removed)
                                kept.push_back(v[static_cast<size_t>(i)]);
                        }
                        v.swap(kept);
                        return 0;
                    }
                    std::vector<T> values = values_of(value);
                    if (step == 1) {
                        if (stop < start)
                            stop = start;
                        if (static_cast<Py_ssize_t>(values.size()) != stop - start)
                            check_resizable(self);
                        v.erase(v.begin() + start, v.begin() + stop);
                        v.insert(v.begin() + start, values.begin(), values.end());
                        return 0;
                    }
                    if (static_cast<Py_ssize_t>(values.size()) != count)
                        raise(PyExc_ValueError, "attempt to assign sequence of size " +
                                                    std::to_string(values.size()) +
                                                    " to extended slice of size " +
                                                    std::to_string(count));
                    for (Py_ssize_t k = 0, i = start; k < count; ++k, i += step)
                        v[static_cast<size_t>(i)] = values[static_cast<size_t>(k)];
                    return 0;
                }
                if (!is_integer(key))
                    raise(PyExc_TypeError,
                          std::string("indices must be integers or slices, not ") + type_name(key));
                const Py_ssize_t i = position(self, key);
                if (value == nullptr) {
                    check_resizable(self);
                    v.erase(v.begin() + i);
                } else {
                    v[static_cast<size_t>(i)] = element<T>::from_python(value);
                }
                return 0;
            },
            -1);
    }

    static int contains(PyObject* self, PyObject* value) {
        T wanted;
        try {
            wanted = element<T>::from_python(value);
        } catch (const python_error&) {
            // A value the element type cannot hold is simply not there.
            PyErr_Clear();
            return 0;
        }
        for (const T& x : items(self))
            if (x == wanted)
                return 1;
        return 0;
    }

    static PyObject* append(PyObject* self, PyObject* value) {
        return guarded(
            [&]() -> PyObject* {
                const T x = element<T>::from_python(value);
                check_resizable(self);
                items(self).push_back(x);
                Py_RETURN_NONE;
            },
            nullptr);
    }

    static PyObject* extend(PyObject* self, PyObject* iterable) {
        return guarded(
            [&]() -> PyObject* {
                std::vector<T> values = values_of(iterable);
                if (!values.empty())
                    check_resizable(self);
                items(self).insert(items(self).end(), values.begin(), values.end());
                Py_RETURN_NONE;
            },
            nullptr);
    }

    static PyObject* repr(PyObject* self) {
        return guarded(
            [&]() -> PyObject* {
                std::string text = std::string(type.tp_name) + "([";
                bool first = true;
                for (const T& x : items(self)) {
                    ref value(checked(element<T>::to_python(x)));
                    ref shown(checked(PyObject_Repr(value.get())));
#if VXN_PY3
                    const char* s = checked(PyUnicode_AsUTF8(shown.get()));
#else
                    const char* s = PyString_AsString(shown.get());
#endif
                    if (!first)
                        text += ", ";
                    text += s;
                    first = false;
                }
                text += "])";
                return from_text(text.c_str());
            },
            nullptr);
    }

    static PyObject* compare(PyObject* self, PyObject* other, int op) {
        if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &type)) {
            Py_INCREF(Py_NotImplemented);
            return Py_NotImplemented;
        }
        const bool equal = items(self) == items(other);
        return from_bool(op == Py_EQ ? equal : !equal);
    }

    // The elements as one contiguous array of the element type, writable,
    // without copying (numpy.asarray, memoryview).
    static int get_buffer(PyObject* self, Py_buffer* view, int flags) {
        object* o = cast(self);
        static T empty_storage[1];
        view->obj = self;
        Py_INCREF(self);
        view->buf = o->items.empty() ? static_cast<void*>(empty_storage)
                                     : static_cast<void*>(o->items.data());
        view->len = static_cast<Py_ssize_t>(o->items.size() * sizeof(T));
        view->readonly = 0;
        view->itemsize = sizeof(T);
        view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(element<T>::format) : nullptr;
        view->ndim = 1;
        o->shape = static_cast<Py_ssize_t>(o->items.size());
        o->stride = sizeof(T);
        view->shape = (flags & PyBUF_ND) ? &o->shape : nullptr;
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &o->stride : nullptr;
        view->suboffsets = nullptr;
        view->internal = nullptr;
        ++o->exports;
        return 0;
    }

    static void release_buffer(PyObject* self, Py_buffer*) {
        --cast(self)->exports;
    }

    static void ready(PyObject* module, const char* name, const char* doc) {
        type.tp_name = name;  // the module comes from __module__ below
        type.tp_basicsize = sizeof(object);
        type.tp_flags = Py_TPFLAGS_DEFAULT;
#if !VXN_PY3
        type.tp_flags |= Py_TPFLAGS_HAVE_NEWBUFFER;
#endif
        type.tp_doc = doc;
        type.tp_new = tp_new;
        type.tp_init = tp_init;
        type.tp_dealloc = tp_dealloc;
        type.tp_repr = repr;
        type.tp_richcompare = compare;
        type.tp_iter = PySeqIter_New;
        sequence.sq_length = length;
        sequence.sq_item = item;
        sequence.sq_contains = contains;
        type.tp_as_sequence = &sequence;
        mapping.mp_length = length;
        mapping.mp_subscript = subscript;
        mapping.mp_ass_subscript = assign_subscript;
        type.tp_as_mapping = &mapping;
        buffer.bf_getbuffer = get_buffer;
        buffer.bf_releasebuffer = release_buffer;
        type.tp_as_buffer = &buffer;
        methods[0] = {"append", append, METH_O, "Appends one element."};
        methods[1] = {"extend", extend, METH_O, "Appends the elements of an iterable."};
        methods[2] = {nullptr, nullptr, 0, nullptr};
        type.tp_methods = methods;
        if (PyType_Ready(&type) < 0)
            throw python_error();
        ref module_name(checked(from_text("VXN_DPP")));
        if (PyDict_SetItemString(type.tp_dict, "__module__", module_name.get()) < 0)
            throw python_error();
        Py_INCREF(&type);
        if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(&type)) < 0)
            throw python_error();
    }
};

template <class T>
PyTypeObject vector_class<T>::type = blank_type();
template <class T>
PySequenceMethods vector_class<T>::sequence = {};
template <class T>
PyMappingMethods vector_class<T>::mapping = {};
template <class T>
PyBufferProcs vector_class<T>::buffer = {};
template <class T>
PyMethodDef vector_class<T>::methods[3] = {};

using u16_vector = vector_class<unsigned short>;
using u32_vector = vector_class<unsigned int>;
using u64_vector = vector_class<unsigned long>;
using double_vector = vector_class<double>;

// ============================================================================
// Record classes
// ============================================================================

enum class kind { u32, u64, real, boolean };

struct field {
    const char* name;
    kind type;
    size_t offset;
    const char* unit;   // "" for a plain number
    const char* range;  // "" when the type's range is all there is to say
    const char* doc;
};

#define VXN_FIELD(record, name, type, unit, range, doc)             \
    field {                                                         \
#name, kind::type, offsetof(record, name), unit, range, doc \
    }

// The fields of vxn/configuration_fields.h that the Python class has, with
// their units, ranges and meanings from there.
#define VXN_PYTHON_FIELD_yes(name, type, unit, range, doc) \
    VXN_FIELD(configuration, name, type, unit, range, doc),
#define VXN_PYTHON_FIELD_no(name, type, unit, range, doc)
#define VXN_PYTHON_FIELD(name, type, unit, range, python, doc) \
    VXN_PYTHON_FIELD_##python(name, type, unit, range, doc)
const field configuration_fields[] = {VXN_CONFIGURATION_FIELDS(VXN_PYTHON_FIELD)};
#undef VXN_PYTHON_FIELD
#undef VXN_PYTHON_FIELD_no
#undef VXN_PYTHON_FIELD_yes

const field offset_fields[] = {
    VXN_FIELD(configuration_offset, offset_val1, u32, "", "0 to 255",
              "first input offset of the analog front end"),
    VXN_FIELD(configuration_offset, offset_val2, u32, "", "0 to 255",
              "second input offset of the analog front end"),
};

// As VXN_DPP.h describes them. The counters are cumulative since the start
// of the acquisition (of the point, in a map) and wrap at 2^32.
const field statistics_fields[] = {
    VXN_FIELD(statistics, real_time, u64, "us", "",
              "elapsed time of the data (map: the point's length)"),
    VXN_FIELD(statistics, live_time, u64, "us", "", "real_time less 4 x filt1_dt"),
    VXN_FIELD(statistics, ICR, real, "kcps", "", "input count rate: measured / live_time x 1000"),
    VXN_FIELD(statistics, OCR, real, "kcps", "", "output count rate: measured / real_time x 1000"),
    VXN_FIELD(statistics, last_timestamp, u64, "us", "", "the board's time counter at the data"),
    VXN_FIELD(statistics, detected, u32, "", "wraps at 2^32", "pulses seen by the fast filter"),
    VXN_FIELD(statistics, measured, u32, "", "wraps at 2^32",
              "pulses measured: the counts in the spectrum"),
    VXN_FIELD(statistics, edge_dt, u32, "4 us units", "", "fast filter dead time"),
    VXN_FIELD(statistics, filt1_dt, u32, "4 us units", "", "energy filter dead time"),
    VXN_FIELD(statistics, zerocounts, u32, "", "wraps at 2^32",
              "zero-energy (baseline) events taken"),
    VXN_FIELD(statistics, baselines_value, u32, "ADC units", "",
              "current baseline level (a level, not a count)"),
    VXN_FIELD(statistics, pup_value, u32, "", "wraps at 2^32", "pulses rejected as pile-up"),
    VXN_FIELD(statistics, pup_f1_value, u32, "", "wraps at 2^32",
              "pile-up seen by the fast filter"),
    VXN_FIELD(statistics, pup_notf1_value, u32, "", "wraps at 2^32",
              "pile-up not seen by the fast filter"),
    VXN_FIELD(statistics, reset_counter_value, u32, "", "wraps at 2^32", "preamplifier resets"),
};

#undef VXN_FIELD

// The docstring of a field: what it is, its unit and its range. Kept for the
// life of the process, as the type objects that point to them.
const char* field_doc(const field& f) {
    static std::vector<std::unique_ptr<std::string>> docs;
    std::string text = f.doc;
    if (*f.unit != '\0')
        text += "; unit: " + std::string(f.unit);
    if (*f.range != '\0')
        text += "; range: " + std::string(f.range);
    docs.push_back(std::make_unique<std::string>(text));
    return docs.back()->c_str();
}

template <class R>
struct record_object {
    PyObject base;  // the object header
    R value;
};

template <class R, const field* Fields, size_t Count>
struct record_class {
    using object = record_object<R>;
    static PyTypeObject type;
    static PyGetSetDef getset[Count + 1];

    static R& value(PyObject* self) { return reinterpret_cast<object*>(self)->value; }

    static PyObject* make(const R& v) {
        PyObject* self = checked(type.tp_alloc(&type, 0));
        value(self) = v;
        return self;
    }

    static char* address(PyObject* self, const field& f) {
        return reinterpret_cast<char*>(&value(self)) + f.offset;
    }

    static PyObject* get(PyObject* self, void* closure) {
        const field& f = *static_cast<const field*>(closure);
        const char* at = address(self, f);
        switch (f.type) {
            case kind::u32:
                return from_unsigned(*reinterpret_cast<const uint32_t*>(at));
            case kind::u64:
                return from_unsigned(*reinterpret_cast<const uint64_t*>(at));
            case kind::real:
                return from_double(*reinterpret_cast<const double*>(at));
            case kind::boolean:
                return from_bool(*reinterpret_cast<const bool*>(at));
        }
        return nullptr;
    }

    static int set(PyObject* self, PyObject* v, void* closure) {
        const field& f = *static_cast<const field*>(closure);
        try {
            if (v == nullptr)
                raise(PyExc_TypeError, std::string("cannot delete attribute ") + f.name);
            char* at = address(self, f);
            switch (f.type) {
                case kind::u32:
                    *reinterpret_cast<uint32_t*>(at) = to_unsigned<uint32_t>(v, f.name);
                    break;
                case kind::u64:
                    *reinterpret_cast<uint64_t*>(at) = to_unsigned<uint64_t>(v, f.name);
                    break;
                case kind::real:
                    *reinterpret_cast<double*>(at) = to_double(v, f.name);
                    break;
                case kind::boolean:
                    *reinterpret_cast<bool*>(at) = to_bool(v, f.name);
                    break;
            }
            return 0;
        } catch (const python_error&) {
            return -1;
        }
    }

    // Every field starts at zero; keyword arguments set fields by name.
    static int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
        if (PyTuple_GET_SIZE(args) != 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes keyword arguments only", type.tp_name);
            return -1;
        }
        if (kwargs == nullptr)
            return 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &item)) {
            bool known = false;
            for (size_t k = 0; k < Count; ++k) {
                ref name(from_text(Fields[k].name));
                if (name.get() == nullptr)
                    return -1;
                const int same = PyObject_RichCompareBool(key, name.get(), Py_EQ);
                if (same < 0)
                    return -1;
                if (same) {
                    known = true;
                    if (set(self, item, const_cast<field*>(&Fields[k])) < 0)
                        return -1;
                }
            }
            if (!known) {
                ref shown(PyObject_Repr(key));
                PyErr_Format(PyExc_TypeError, "%s has no attribute %s", type.tp_name,
#if VXN_PY3
                             shown.get() ? PyUnicode_AsUTF8(shown.get()) : "?"
#else
                             shown.get() ? PyString_AsString(shown.get()) : "?"
#endif
                );
                return -1;
            }
        }
        return 0;
    }

    static PyObject* repr(PyObject* self) {
        std::string text = std::string(type.tp_name) + "(";
        for (size_t k = 0; k < Count; ++k) {
            ref v(get(self, const_cast<field*>(&Fields[k])));
            ref shown(v.get() ? PyObject_Repr(v.get()) : nullptr);
            if (shown.get() == nullptr)
                return nullptr;
#if VXN_PY3
            const char* s = PyUnicode_AsUTF8(shown.get());
#else
            const char* s = PyString_AsString(shown.get());
#endif
            if (s == nullptr)
                return nullptr;
            text += (k ? ", " : "") + std::string(Fields[k].name) + "=" + s;
        }
        text += ")";
        return from_text(text.c_str());
    }

    static void ready(PyObject* module, const char* name, const char* doc) {
        for (size_t k = 0; k < Count; ++k)
            getset[k] = {const_cast<char*>(Fields[k].name), get, set,
                         const_cast<char*>(field_doc(Fields[k])), const_cast<field*>(&Fields[k])};
        getset[Count] = {nullptr, nullptr, nullptr, nullptr, nullptr};
        type.tp_name = name;
        type.tp_basicsize = sizeof(object);
        type.tp_flags = Py_TPFLAGS_DEFAULT;
        type.tp_doc = doc;
        type.tp_new = PyType_GenericNew;  // zero-filled: every field 0
        type.tp_init = tp_init;
        type.tp_repr = repr;
        type.tp_getset = getset;
        if (PyType_Ready(&type) < 0)
            throw python_error();
        ref module_name(checked(from_text("VXN_DPP")));
        if (PyDict_SetItemString(type.tp_dict, "__module__", module_name.get()) < 0)
            throw python_error();
        Py_INCREF(&type);
        if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(&type)) < 0)
            throw python_error();
    }
};

template <class R, const field* Fields, size_t Count>
PyTypeObject record_class<R, Fields, Count>::type = blank_type();
template <class R, const field* Fields, size_t Count>
PyGetSetDef record_class<R, Fields, Count>::getset[Count + 1] = {};

using configuration_class =
    record_class<configuration, configuration_fields, std::size(configuration_fields)>;
using offset_class = record_class<configuration_offset, offset_fields, std::size(offset_fields)>;
using statistics_class = record_class<statistics, statistics_fields, std::size(statistics_fields)>;

// ============================================================================
// Arguments of the module's functions
// ============================================================================

// The arguments of a module function, by position or by keyword (the names
// are the C header's parameter names). The last ones may be optional.
class arguments {
  public:
    static constexpr size_t all = static_cast<size_t>(-1);

    // `names` in order; the first `required` must be given, all by default.
    arguments(const char* function, PyObject* args, PyObject* kwargs,
              std::initializer_list<const char*> names, size_t required = all)
        : function_(function), names_(names), values_(names_.size(), nullptr) {
        const size_t count = names_.size();
        if (required == all)
            required = count;
        const size_t given = static_cast<size_t>(PyTuple_GET_SIZE(args));
        const bool keywords = kwargs != nullptr && PyDict_Size(kwargs) != 0;
        if (given > count || (!keywords && given < required))
            raise(PyExc_TypeError, std::string(function) + "() takes " +
                                       (required == count ? "exactly " : "at most ") +
                                       std::to_string(given < required ? required : count) +
                                       " argument" + (count == 1 ? "" : "s") + " (" +
                                       std::to_string(given) + " given)");
        for (size_t k = 0; k < given; ++k)
            values_[k] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(k));
        if (keywords) {
            Py_ssize_t matched = 0;
            for (size_t k = 0; k < count; ++k) {
                PyObject* value = PyDict_GetItemString(kwargs, names_[k]);  // borrowed
                if (value == nullptr)
                    continue;
                ++matched;
                if (values_[k] != nullptr)
                    raise(PyExc_TypeError, std::string(function) +
                                               "() got multiple values for argument '" + names_[k] +
                                               "'");
                values_[k] = value;
            }
            if (matched != PyDict_Size(kwargs))
                raise(PyExc_TypeError, std::string(function) +
                                           "() got an unexpected keyword argument " +
                                           unexpected_keyword(kwargs));
        }
        for (size_t k = 0; k < required; ++k)
            if (values_[k] == nullptr)
                raise(PyExc_TypeError, std::string(function) + "() missing argument '" + names_[k] +
                                           "' (position " + std::to_string(k + 1) + ")");
    }

    // Whether an optional argument was given.
    bool given(size_t k) const { return values_[k] != nullptr; }
    std::string text(size_t k) const { return to_text(at(k), what(k)); }
    template <class T>
    T number(size_t k) const {
        return to_unsigned<T>(at(k), what(k));
    }
    double real(size_t k) const { return to_double(at(k), what(k)); }
    bool flag(size_t k) const { return to_bool(at(k), what(k)); }
    template <class Class>
    auto record(size_t k) const -> decltype(Class::value(nullptr)) {
        PyObject* o = at(k);
        if (!PyObject_TypeCheck(o, &Class::type))
            raise(PyExc_TypeError,
                  what(k) + " must be a " + Class::type.tp_name + ", not " + type_name(o));
        return Class::value(o);
    }
    PyObject* object(size_t k) const { return at(k); }
    std::string what(size_t k) const {
        return std::string(function_) + "() argument " + std::to_string(k + 1) + " (" + names_[k] +
               ")";
    }

  private:
    PyObject* at(size_t k) const { return values_[k]; }

    // The repr of the first keyword that names no parameter.
    std::string unexpected_keyword(PyObject* kwargs) const {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            bool known = false;
            for (const char* name : names_) {
                ref text(checked(from_text(name)));
                const int same = PyObject_RichCompareBool(key, text.get(), Py_EQ);
                if (same < 0)
                    throw python_error();
                known = known || same != 0;
            }
            if (!known) {
                ref shown(checked(PyObject_Repr(key)));
                return text_of(shown.get());
            }
        }
        return "";
    }

    const char* function_;
    std::vector<const char*> names_;
    std::vector<PyObject*> values_;  // borrowed; null: not given
};

// The entry of every module function: a C++ failure becomes the Python
// exception it stands for. The thread's error code is cleared first, also for
// the functions that end before they reach the library, so that _call_error()
// never tells of an earlier call.
template <PyObject* (*Body)(PyObject*, PyObject*), bool clears_error = true>
PyObject* entry(PyObject*, PyObject* args, PyObject* kwargs) {
    if (clears_error)
        vxn::clear_thread_error();
    try {
        return Body(args, kwargs);
    } catch (const python_error&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// Text buffers of the information functions: the library writes at most
// `size` bytes, and only what it needs; a larger request is not worth the
// memory.
constexpr unsigned int text_buffer_limit = 65536;

// ============================================================================
// Lifecycle and information
// ============================================================================

PyObject* pyInitLibrary(PyObject* args, PyObject* kwargs) {
    arguments a("pyInitLibrary", args, kwargs, {});
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Init Callback Library.";
    return from_bool(unlocked([] { return int_InitLibrary(); }));
}

PyObject* pyCloseLibrary(PyObject* args, PyObject* kwargs) {
    arguments a("pyCloseLibrary", args, kwargs, {});
    return from_bool(unlocked([] { return int_CloseLibrary(); }));
}

PyObject* pygetLastError(PyObject* args, PyObject* kwargs) {
    arguments a("pygetLastError", args, kwargs, {});
    unsigned short code = 0;
    const bool ok = unlocked([&] { return int_getLastError(&code); });
    return tuple({from_bool(ok), from_unsigned(code)});
}

PyObject* pyresetLastError(PyObject* args, PyObject* kwargs) {
    arguments a("pyresetLastError", args, kwargs, {});
    return from_bool(unlocked([] { return int_resetLastError(); }));
}

PyObject* pylibVersion(PyObject* args, PyObject* kwargs) {
    arguments a("pylibVersion", args, kwargs, {"size"});
    unsigned int size = std::min(a.number<unsigned int>(0), text_buffer_limit);
    std::vector<char> buffer(size + 1, '\0');  // one more: always terminated
    const bool ok = unlocked([&] { return int_libVersion(buffer.data(), &size); });
    return tuple({from_bool(ok), from_text(ok ? buffer.data() : "")});
}

PyObject* pyget_dev_number(PyObject* args, PyObject* kwargs) {
    arguments a("pyget_dev_number", args, kwargs, {});
    unsigned short count = 0;
    const bool ok = unlocked([&] { return int_get_dev_number(&count); });
    return tuple({from_bool(ok), from_unsigned(count)});
}

PyObject* pyget_boards_in_chain(PyObject* args, PyObject* kwargs) {
    arguments a("pyget_boards_in_chain", args, kwargs, {"identifier"});
    const std::string id = a.text(0);
    unsigned short boards = 0;
    const bool ok = unlocked([&] { return int_get_boards_in_chain(id.c_str(), &boards); });
    return tuple({from_bool(ok), from_unsigned(ok ? boards : 0)});
}

PyObject* pyautoScanSlaves(PyObject* args, PyObject* kwargs) {
    arguments a("pyautoScanSlaves", args, kwargs, {"enable"});
    const bool enable = a.flag(0);
    return from_bool(unlocked([&] { return int_autoScanSlaves(enable); }));
}

PyObject* pyget_ids(PyObject* args, PyObject* kwargs) {
    arguments a("pyget_ids", args, kwargs, {"index", "size"});
    unsigned short index = a.number<unsigned short>(0);
    unsigned short size = a.number<unsigned short>(1);
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    const bool ok = unlocked([&] { return int_get_ids(buffer.data(), &index, &size); });
    return tuple({from_bool(ok), from_text(ok ? buffer.data() : "")});
}

PyObject* pygetErrorText(PyObject* args, PyObject* kwargs) {
    arguments a("pygetErrorText", args, kwargs, {"code"});
    const auto code = a.number<unsigned short>(0);
    return from_text(getErrorText(code));
}

PyObject* pywait_chain_ready(PyObject* args, PyObject* kwargs) {
    arguments a("pywait_chain_ready", args, kwargs, {"identifier", "timeout_ms"});
    const std::string id = a.text(0);
    const auto timeout_ms = a.number<unsigned int>(1);
    unsigned short boards = 0;
    const bool ok = unlocked([&] { return int_wait_chain_ready(id.c_str(), timeout_ms, &boards); });
    return tuple({from_bool(ok), from_unsigned(ok ? boards : 0)});
}

// The code the last library call of this thread set; not cleared by itself.
PyObject* py_call_error(PyObject* args, PyObject* kwargs) {
    arguments a("_call_error", args, kwargs, {});
    return from_unsigned(vxn::thread_error());
}

// ============================================================================
// Commands
// ============================================================================

PyObject* call_id(unsigned int id) {
    return from_unsigned(id);
}

PyObject* pygetFirmware(PyObject* args, PyObject* kwargs) {
    arguments a("pygetFirmware", args, kwargs, {"identifier", "board"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    return call_id(unlocked([&] { return int_getFirmware(id.c_str(), board); }));
}

PyObject* pyisRunning_system(PyObject* args, PyObject* kwargs) {
    arguments a("pyisRunning_system", args, kwargs, {"identifier", "board"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    return call_id(unlocked([&] { return int_isRunning_system(id.c_str(), board); }));
}

PyObject* pyisTransmissionEnded(PyObject* args, PyObject* kwargs) {
    arguments a("pyisTransmissionEnded", args, kwargs, {"identifier", "board"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    bool ended = false;
    const bool ok = unlocked([&] { return int_isTransmissionEnded(id.c_str(), board, &ended); });
    return tuple({from_bool(ok), from_bool(ended)});
}

PyObject* pyisLastDataReceived(PyObject* args, PyObject* kwargs) {
    arguments a("pyisLastDataReceived", args, kwargs, {"identifier", "board"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    bool received = false;
    const bool ok = unlocked([&] { return int_isLastDataReceived(id.c_str(), board, &received); });
    return tuple({from_bool(ok), from_bool(received)});
}

PyObject* pydisableBoard(PyObject* args, PyObject* kwargs) {
    arguments a("pydisableBoard", args, kwargs, {"identifier", "board", "disable"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    const bool disable = a.flag(2);
    return call_id(unlocked([&] { return int_disableBoard(id.c_str(), board, disable); }));
}

PyObject* pystart(PyObject* args, PyObject* kwargs) {
    arguments a("pystart", args, kwargs, {"identifiers", "seconds", "spect_depth"});
    const std::string ids = a.text(0);
    const double seconds = a.real(1);
    const auto depth = a.number<unsigned short>(2);
    return call_id(unlocked([&] { return int_start(ids.c_str(), seconds, depth); }));
}

PyObject* pystart_map(PyObject* args, PyObject* kwargs) {
    arguments a("pystart_map", args, kwargs, {"identifiers", "sp_time", "points", "spect_depth"});
    const std::string ids = a.text(0);
    const auto sp_time = a.number<unsigned int>(1);
    const auto points = a.number<unsigned int>(2);
    const auto depth = a.number<unsigned short>(3);
    return call_id(unlocked([&] { return int_start_map(ids.c_str(), sp_time, points, depth); }));
}

PyObject* pystart_list(PyObject* args, PyObject* kwargs) {
    arguments a("pystart_list", args, kwargs, {"identifiers", "seconds"});
    const std::string ids = a.text(0);
    const double seconds = a.real(1);
    return call_id(unlocked([&] { return int_start_list(ids.c_str(), seconds); }));
}

PyObject* pystart_listwave(PyObject* args, PyObject* kwargs) {
    arguments a("pystart_listwave", args, kwargs,
                {"identifiers", "seconds", "dec_ratio", "length", "wave_extra"});
    const std::string ids = a.text(0);
    const double seconds = a.real(1);
    const auto dec_ratio = a.number<unsigned short>(2);
    const auto length = a.number<unsigned short>(3);
    const auto wave_extra = a.number<unsigned short>(4);
    return call_id(unlocked(
        [&] { return int_start_listwave(ids.c_str(), seconds, dec_ratio, length, wave_extra); }));
}

PyObject* pystop(PyObject* args, PyObject* kwargs) {
    arguments a("pystop", args, kwargs, {"identifiers"});
    const std::string ids = a.text(0);
    return call_id(unlocked([&] { return int_stop(ids.c_str()); }));
}

PyObject* pyclear_chain(PyObject* args, PyObject* kwargs) {
    arguments a("pyclear_chain", args, kwargs, {"identifier"});
    const std::string id = a.text(0);
    return from_bool(unlocked([&] { return int_clear_chain(id.c_str()); }));
}

PyObject* pyclear_board(PyObject* args, PyObject* kwargs) {
    arguments a("pyclear_board", args, kwargs, {"identifier", "board"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    return from_bool(unlocked([&] { return int_clear_board(id.c_str(), board); }));
}

PyObject* pystart_waveform(PyObject* args, PyObject* kwargs) {
    arguments a(
        "pystart_waveform", args, kwargs,
        {"identifiers", "mode", "dec_ratio", "trig_mask", "trig_level", "seconds", "length"});
    const std::string ids = a.text(0);
    const auto mode = a.number<unsigned short>(1);
    const auto dec_ratio = a.number<unsigned short>(2);
    const auto trig_mask = a.number<unsigned int>(3);
    const auto trig_level = a.number<unsigned int>(4);
    const double seconds = a.real(5);
    const auto length = a.number<unsigned short>(6);
    return call_id(unlocked([&] {
        return int_start_waveform(ids.c_str(), mode, dec_ratio, trig_mask, trig_level, seconds,
                                  length);
    }));
}

PyObject* pyconfigure(PyObject* args, PyObject* kwargs) {
    arguments a("pyconfigure", args, kwargs, {"identifier", "board", "cfg"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    const configuration cfg = a.record<configuration_class>(2);
    return call_id(unlocked([&] { return int_configure(id.c_str(), board, cfg); }));
}

struct named_value {
    const char* text;
    int value;
};

const named_value gating_modes[] = {
    {"FreeRunning", FreeRunning},       {"TriggerRising", TriggerRising},
    {"TriggerFalling", TriggerFalling}, {"TriggerBoth", TriggerBoth},
    {"GatedHigh", GatedHigh},           {"GatedLow", GatedLow},
};

const named_value input_modes[] = {
    {"DC_RinHighImp", DC_RinHighImp},
    {"DC_RinLowImp", DC_RinLowImp},
    {"AC_Slow", AC_Slow},
    {"AC_Fast", AC_Fast},
};

// Exact, case-sensitive match of the whole text; -1 when there is none.
template <size_t N>
int lookup(const named_value (&table)[N], const std::string& text) {
    for (const named_value& entry : table)
        if (text == entry.text)
            return entry.value;
    return -1;
}

PyObject* pyconfigure_gating(PyObject* args, PyObject* kwargs) {
    arguments a("pyconfigure_gating", args, kwargs, {"identifier", "mode", "board"});
    const std::string id = a.text(0);
    const std::string text = a.text(1);
    const auto board = a.number<unsigned short>(2);
    const int mode = lookup(gating_modes, text);
    if (mode < 0)
        return call_id(0);
    return call_id(unlocked(
        [&] { return int_configure_gating(id.c_str(), static_cast<GatingMode>(mode), board); }));
}

PyObject* pyconfigure_inputmode(PyObject* args, PyObject* kwargs) {
    arguments a("pyconfigure_inputmode", args, kwargs, {"identifier", "board", "mode"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    const std::string text = a.text(2);
    const int mode = lookup(input_modes, text);
    if (mode < 0)
        return call_id(0);
    return call_id(unlocked(
        [&] { return int_configure_input(id.c_str(), board, static_cast<InputMode>(mode)); }));
}

// An input mode given as its number (InputMode) or as its name.
int input_mode_of(const arguments& a, size_t k) {
    PyObject* o = a.object(k);
    const char* const expected =
        " must be 0 to 3 or one of 'DC_RinHighImp', 'DC_RinLowImp', "
        "'AC_Slow', 'AC_Fast'";
    if (is_integer(o)) {
        const auto mode = a.number<unsigned int>(k);
        if (mode > AC_Fast)
            raise(PyExc_ValueError, a.what(k) + expected);
        return static_cast<int>(mode);
    }
    const int mode = lookup(input_modes, a.text(k));
    if (mode < 0)
        raise(PyExc_ValueError, a.what(k) + expected);
    return mode;
}

PyObject* pyconfigure_input(PyObject* args, PyObject* kwargs) {
    arguments a("pyconfigure_input", args, kwargs, {"identifier", "board", "mode"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    const int mode = input_mode_of(a, 2);
    return call_id(unlocked([&] { return int_configure_input(id.c_str(), board, mode); }));
}

PyObject* pyadvanced_read(PyObject* args, PyObject* kwargs) {
    arguments a("pyadvanced_read", args, kwargs, {"identifier", "board", "address"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    const auto address = a.number<unsigned short>(2);
    const unsigned int value =
        unlocked([&] { return int_advanced_read(id.c_str(), board, address); });
    // A register may hold 0: the call failed only when it set an error.
    return tuple({from_bool(vxn::thread_error() == EC_NONE), from_unsigned(value)});
}

PyObject* pyconfigure_emulator(PyObject* args, PyObject* kwargs) {
    arguments a("pyconfigure_emulator", args, kwargs, {"identifier", "board", "on"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    const bool on = a.flag(2);
    return call_id(unlocked([&] { return int_configure_emulator(id.c_str(), board, on); }));
}

PyObject* pyadvanced_configure(PyObject* args, PyObject* kwargs) {
    arguments a("pyadvanced_configure", args, kwargs, {"identifier", "board", "address", "data"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    const auto address = a.number<unsigned short>(2);
    const auto data = a.number<unsigned int>(3);
    return call_id(
        unlocked([&] { return int_advanced_configure(id.c_str(), board, address, data); }));
}

PyObject* pyconfigure_offset(PyObject* args, PyObject* kwargs) {
    arguments a("pyconfigure_offset", args, kwargs, {"identifier", "board", "offset"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    const configuration_offset offset = a.record<offset_class>(2);
    return call_id(unlocked([&] { return int_configure_offset(id.c_str(), board, offset); }));
}

PyObject* pyconfigure_timestamp_delay(PyObject* args, PyObject* kwargs) {
    arguments a("pyconfigure_timestamp_delay", args, kwargs,
                {"identifier", "board", "delay", "second"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    const auto delay = a.number<unsigned short>(2);
    const auto second = a.number<unsigned short>(3);
    return call_id(
        unlocked([&] { return int_configure_timestamp_delay(id.c_str(), board, delay, second); }));
}

// ============================================================================
// Data
// ============================================================================

// The largest spectrum: getData always hands out this many bins.
constexpr unsigned int spectrum_entries = 4096;

// A waveform buffer has length x 16384 slots, the length 1 to 2048.
constexpr unsigned int waveform_slots_per_length = 16384;
constexpr unsigned int longest_waveform_length = 2048;

// ----------------------------------------------------------------------------
// Requests are checked before their arrays are allocated
// ----------------------------------------------------------------------------
//
// The arrays a data function hands to Python are sized from the caller's
// numbers and must exist before the C call can look at those numbers. A
// request the C call is bound to refuse must not cost that memory first
// (2^31 waveform samples are 4 GB, and seconds of zero-filling), so a request
// whose arrays would take more than unchecked_bytes is put to the C interface
// beforehand. A refused one returns the function's failure with the error
// code the C call would have set, and arrays that take nothing (pygetData
// still its 4096 bins).

// What a request may allocate without a check: the bins pygetData hands out
// whatever is asked. Smaller requests go to the C call alone, as before.
constexpr size_t unchecked_bytes = spectrum_entries * sizeof(unsigned long);

// `count` records of `each` bytes, or the largest size_t when that overflows
// (no check lets so much through).
size_t bytes_of(size_t count, size_t each) {
    if (each != 0 && count > std::numeric_limits<size_t>::max() / each)
        return std::numeric_limits<size_t>::max();
    return count * each;
}

struct data_request {
    const char* function;
    size_t bytes;  // what its arrays take
    // False when every board refuses the sizes whatever it holds: they are
    // not a depth or a waveform buffer's length the header allows.
    bool within_header_limits;
    // The entries the C call takes out of the board's store, for the calls
    // that refuse to take more than it holds (getAvailableData counts them).
    std::optional<unsigned int> from_store;
};

// Whether the arrays of `request` may be allocated and the C call made. When
// not, the last error is the code the C call would have set.
//
// `probe` makes the same C call asked for nothing: a size or a count of 0, with
// arrays of one entry, all it can then write. It fails as the real call would
// wherever the failure does not depend on the amount asked (library not
// initialised, identifier, firmware, board, acquisition mode), and also where
// the size must be the depth or the waveform buffer's length, since 0 is
// refused there with the code of any other wrong size. A failing probe sets
// the last error, which a request that then succeeded would leave behind, so
// the probe runs only for a request that is refused unless the board's store
// holds enough.
template <class Probe>
bool admitted(const std::string& id, unsigned short board, const data_request& request,
              Probe probe) {
    if (request.bytes <= unchecked_bytes)
        return true;
    // A waveform buffer's length is told only by a refusal of another length
    // (getAvailableData tells it once the waveform is complete, not before),
    // so a length the header allows is allocated: 64 MB at most.
    if (request.within_header_limits && !request.from_store)
        return true;
    if (!unlocked(probe))
        return false;
    if (request.within_header_limits) {
        unsigned int held = 0;
        if (!unlocked([&] { return int_getAvailableData(id.c_str(), board, &held); }))
            return false;
        if (*request.from_store <= held)
            return true;
    }
    vxn::set_last_error(EC_OUT_OF_RANGE);
    VXN_LOG("Functions", DBG) << "Functions. " << request.function << " " << id
                              << ", board: " << board << ": a request of " << request.bytes
                              << " bytes refused before allocation.";
    return false;
}

PyObject* pygetData(PyObject* args, PyObject* kwargs) {
    arguments a("pygetData", args, kwargs, {"identifier", "board", "size"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    unsigned int size = a.number<unsigned int>(2);
    // Past the largest spectrum only the list modes take a size, and no more
    // events than are waiting.
    const data_request request{"pygetData", bytes_of(size, sizeof(unsigned long)), true, size};
    const bool fits = admitted(id, board, request, [&] {
        unsigned long room[1];
        unsigned int nothing = 0;
        unsigned int probe_id = 0;
        statistics probe_stats{};
        return int_getData(id.c_str(), board, room, &probe_id, &probe_stats, &nothing);
    });
    // In list mode the library writes `size` events: the buffer must hold
    // them, even when that is more than the largest spectrum.
    ref data(u64_vector::make_zeros(fits ? std::max(spectrum_entries, size) : spectrum_entries));
    unsigned int spectrum_id = 0;
    statistics stats{};
    unsigned long* bins = u64_vector::items(data.get()).data();
    const bool ok = fits && unlocked([&] {
                        return int_getData(id.c_str(), board, bins, &spectrum_id, &stats, &size);
                    });
    return tuple(
        {from_bool(ok), data.release(), from_unsigned(spectrum_id), statistics_class::make(stats)});
}

PyObject* pygetLiveDataMap(PyObject* args, PyObject* kwargs) {
    arguments a("pygetLiveDataMap", args, kwargs, {"identifier", "board", "size"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    unsigned int size = a.number<unsigned int>(2);
    const data_request request{"pygetLiveDataMap", bytes_of(size, sizeof(unsigned short)),
                               size <= spectrum_entries, std::nullopt};
    const bool fits = admitted(id, board, request, [&] {
        unsigned short room[1];
        unsigned int nothing = 0;
        unsigned int probe_id = 0;
        statistics probe_stats{};
        return int_getLiveDataMap(id.c_str(), board, room, &probe_id, &probe_stats, &nothing);
    });
    ref data(u16_vector::make_zeros(fits ? size : 0));
    unsigned int spectrum_id = 0;
    statistics stats{};
    unsigned short* bins = u16_vector::items(data.get()).data();
    static unsigned short no_bins[1];
    if (bins == nullptr)
        bins = no_bins;
    const bool ok =
        fits && unlocked([&] {
            return int_getLiveDataMap(id.c_str(), board, bins, &spectrum_id, &stats, &size);
        });
    return tuple(
        {from_bool(ok), data.release(), from_unsigned(spectrum_id), statistics_class::make(stats)});
}

PyObject* pygetListWaveData(PyObject* args, PyObject* kwargs) {
    arguments a("pygetListWaveData", args, kwargs, {"identifier", "board", "size"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    unsigned int size = a.number<unsigned int>(2);
    unsigned long second[1] = {0};  // not written by the library; discarded
    const data_request request{"pygetListWaveData", bytes_of(size, sizeof(unsigned long)), true,
                               size};
    const bool fits = admitted(id, board, request, [&] {
        unsigned long room[1];
        unsigned int nothing = 0;
        unsigned int probe_id = 0;
        statistics probe_stats{};
        return int_getListWaveData(id.c_str(), board, room, second, &probe_id, &probe_stats,
                                   &nothing);
    });
    ref data(u64_vector::make_zeros(fits ? size : 0));
    unsigned int spectrum_id = 0;
    statistics stats{};
    unsigned long* values = u64_vector::items(data.get()).data();
    static unsigned long no_values[1];
    if (values == nullptr)
        values = no_values;
    const bool ok = fits && unlocked([&] {
                        return int_getListWaveData(id.c_str(), board, values, second, &spectrum_id,
                                                   &stats, &size);
                    });
    return tuple(
        {from_bool(ok), data.release(), from_unsigned(spectrum_id), statistics_class::make(stats)});
}

PyObject* pygetWaveData(PyObject* args, PyObject* kwargs) {
    arguments a("pygetWaveData", args, kwargs, {"identifier", "board", "size"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    unsigned int size = a.number<unsigned int>(2);
    const bool a_buffer_length = size % waveform_slots_per_length == 0 && size != 0 &&
                                 size / waveform_slots_per_length <= longest_waveform_length;
    const data_request request{"pygetWaveData", bytes_of(size, sizeof(unsigned short)),
                               a_buffer_length, std::nullopt};
    const bool fits = admitted(id, board, request, [&] {
        unsigned short room[1];
        unsigned int nothing = 0;
        return int_getWaveData(id.c_str(), board, room, &nothing);
    });
    ref data(u16_vector::make_zeros(fits ? size : 0));
    unsigned short* samples = u16_vector::items(data.get()).data();
    static unsigned short no_samples[1];
    if (samples == nullptr)
        samples = no_samples;
    const bool ok =
        fits && unlocked([&] { return int_getWaveData(id.c_str(), board, samples, &size); });
    return tuple({from_bool(ok), data.release()});
}

PyObject* pygetAvailableData(PyObject* args, PyObject* kwargs) {
    arguments a("pygetAvailableData", args, kwargs, {"identifier", "board"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    unsigned int count = 0;
    const bool ok = unlocked([&] { return int_getAvailableData(id.c_str(), board, &count); });
    return tuple({from_bool(ok), from_unsigned(count)});
}

// Counters per spectrum handed to Python; the library writes 22, one
// spectrum after the other, so the last 2 x count entries stay 0.
constexpr size_t counters_per_spectrum = 24;

PyObject* pygetAllData(PyObject* args, PyObject* kwargs) {
    arguments a("pygetAllData", args, kwargs, {"identifier", "board", "size", "count"});
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    unsigned int size = a.number<unsigned int>(2);
    unsigned int count = a.number<unsigned int>(3);
    static unsigned short no_data[1];
    static unsigned int no_ids[1];
    static double no_rates[1];
    static unsigned long no_counters[1];
    // Asked for no spectrum, the C call checks the mode and the depth and
    // writes nothing.
    const size_t per_spectrum = bytes_of(size, sizeof(unsigned short)) + sizeof(unsigned int) +
                                4 * sizeof(double) + counters_per_spectrum * sizeof(unsigned long);
    const data_request request{"pygetAllData", bytes_of(count, per_spectrum),
                               size <= spectrum_entries, count};
    const bool fits = admitted(id, board, request, [&] {
        unsigned int probe_size = size;
        unsigned int nothing = 0;
        return int_getAllData(id.c_str(), board, no_data, no_ids, no_rates, no_counters,
                              &probe_size, &nothing);
    });
    // Refused with more spectra than are complete, also where the C call,
    // with a store still empty, would hand out nothing and succeed: those
    // arrays would be allocated only to stay zero.
    const size_t n = fits ? count : 0;
    ref data(u16_vector::make_zeros(static_cast<size_t>(size) * n));
    ref ids(u32_vector::make_zeros(n));
    ref rates(double_vector::make_zeros(4 * n));
    ref counters(u64_vector::make_zeros(counters_per_spectrum * n));
    auto or_dummy = [](auto* p, auto* dummy) { return p != nullptr ? p : dummy; };
    unsigned short* d = or_dummy(u16_vector::items(data.get()).data(), no_data);
    unsigned int* i = or_dummy(u32_vector::items(ids.get()).data(), no_ids);
    double* r = or_dummy(double_vector::items(rates.get()).data(), no_rates);
    unsigned long* c = or_dummy(u64_vector::items(counters.get()).data(), no_counters);
    const bool ok = fits && unlocked([&] {
                        return int_getAllData(id.c_str(), board, d, i, r, c, &size, &count);
                    });
    return tuple(
        {from_bool(ok), data.release(), ids.release(), rates.release(), counters.release()});
}

// ============================================================================
// Address query
// ============================================================================

PyObject* pyadd_to_query(PyObject* args, PyObject* kwargs) {
    arguments a("pyadd_to_query", args, kwargs, {"address"});
    const std::string address = a.text(0);
    return from_bool(unlocked([&] { return int_add_to_query(address.c_str()); }));
}

PyObject* pyremove_from_query(PyObject* args, PyObject* kwargs) {
    arguments a("pyremove_from_query", args, kwargs, {"address"});
    const std::string address = a.text(0);
    return from_bool(unlocked([&] { return int_remove_from_query(address.c_str()); }));
}

PyObject* pyflush_local_eth_conn(PyObject* args, PyObject* kwargs) {
    arguments a("pyflush_local_eth_conn", args, kwargs, {"address"});
    const std::string address = a.text(0);
    return from_bool(unlocked([&] { return int_flush_local_eth_conn(address.c_str()); }));
}

PyObject* pyglobal_reset(PyObject* args, PyObject* kwargs) {
    arguments a("pyglobal_reset", args, kwargs, {"identifier"});
    const std::string id = a.text(0);
    return from_bool(unlocked([&] { return int_global_reset(id.c_str()); }) != 0);
}

// ============================================================================
// Maintenance
// ============================================================================

PyObject* pywrite_IP_configuration(PyObject* args, PyObject* kwargs) {
    arguments a("pywrite_IP_configuration", args, kwargs, {"identifier", "ip", "mask", "gateway"});
    const std::string id = a.text(0);
    const std::string ip = a.text(1);
    const std::string mask = a.text(2);
    const std::string gateway = a.text(3);
    return call_id(unlocked([&] {
        return int_write_IP_configuration(id.c_str(), ip.c_str(), mask.c_str(), gateway.c_str());
    }));
}

PyObject* pyload_firmware(PyObject* args, PyObject* kwargs) {
    arguments a("pyload_firmware", args, kwargs, {"identifier", "flag", "path", "board"});
    const std::string id = a.text(0);
    const bool flag = a.flag(1);
    const std::string path = a.text(2);
    const auto board = a.number<unsigned short>(3);
    return call_id(
        unlocked([&] { return int_load_firmware(id.c_str(), flag, path.c_str(), board); }));
}

PyObject* pyload_new_firmware(PyObject* args, PyObject* kwargs) {
    arguments a("pyload_new_firmware", args, kwargs, {"identifiers", "path", "board"});
    const std::string ids = a.text(0);
    const std::string path = a.text(1);
    const auto board = a.number<unsigned short>(2);
    return call_id(
        unlocked([&] { return int_load_new_firmware(ids.c_str(), path.c_str(), board); }));
}

PyObject* pyget_load_fw_progress(PyObject* args, PyObject* kwargs) {
    arguments a("pyget_load_fw_progress", args, kwargs, {});
    double progress = 0;
    const bool ok = unlocked([&] { return int_get_load_fw_progress(&progress); });
    return tuple({from_bool(ok), from_double(progress)});
}

// ============================================================================
// Settings
// ============================================================================

PyObject* check_configuration(PyObject* args, PyObject* kwargs) {
    arguments a("check_configuration", args, kwargs, {"cfg"});
    const configuration cfg = a.record<configuration_class>(0);
    const auto fault = vxn::find_configuration_fault(cfg, vxn::limits_scope::documented);
    if (!fault)
        Py_RETURN_NONE;
    const std::string text = std::string(fault->field) + " must " + fault->must;
    return tuple({from_text(fault->field), from_text(text.c_str())});
}

PyObject* default_configuration(PyObject* args, PyObject* kwargs) {
    arguments a("default_configuration", args, kwargs, {});
    return configuration_class::make(vxn_default_configuration());
}

// ============================================================================
// The Python callback
// ============================================================================

// The registered callable; read and replaced only with the interpreter lock
// held (task threads take it before they look). With `callback_with_error`
// it takes (type, call id, list of words, error code) instead of the classic
// (type, call id, length, uint32_t_vector).
PyObject* python_callback = nullptr;
bool callback_with_error = false;

// Deliveries in progress, and whether the interpreter is shutting down: once
// it is, no task thread may enter it again, and the exit waits for the ones
// inside.
vxn::Mutex delivery_mutex;
std::condition_variable delivery_done;
int deliveries_running GUARDED_BY(delivery_mutex) = 0;
bool interpreter_leaving GUARDED_BY(delivery_mutex) = false;

void deliver_to_python(unsigned short type, unsigned int call_id_value,
                       const std::vector<unsigned int>& words) {
    {
        vxn::LockGuard<vxn::Mutex> lock(delivery_mutex);
        if (interpreter_leaving)
            return;
        ++deliveries_running;
    }
    struct leave {
        ~leave() {
            vxn::LockGuard<vxn::Mutex> lock(delivery_mutex);
            --deliveries_running;
            delivery_done.notify_all();
        }
    } left;
    const PyGILState_STATE state = PyGILState_Ensure();
    PyObject* callback = python_callback;
    if (callback != nullptr) {
        Py_INCREF(callback);
        PyObject* result = nullptr;
        try {
            ref kind(checked(from_unsigned(type)));
            ref id(checked(from_unsigned(call_id_value)));
            if (callback_with_error) {
                ref list(checked(PyList_New(static_cast<Py_ssize_t>(words.size()))));
                for (size_t k = 0; k < words.size(); ++k)
                    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                                    checked(from_unsigned(words[k])));
                // The task sets the code of its failure on this thread right
                // before it hands over the error answer; no other thread's
                // code can have replaced it.
                const unsigned int code = type == VXN_ANSWER_ERR ? vxn::thread_error() : EC_NONE;
                ref error(checked(from_unsigned(code)));
                result = PyObject_CallFunctionObjArgs(callback, kind.get(), id.get(), list.get(),
                                                      error.get(), nullptr);
            } else {
                ref vector(u32_vector::make(words));
                ref length(checked(from_unsigned(words.size())));
                result = PyObject_CallFunctionObjArgs(callback, kind.get(), id.get(), length.get(),
                                                      vector.get(), nullptr);
            }
        } catch (const python_error&) {
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
        if (result == nullptr)
            PyErr_WriteUnraisable(callback);  // no one else could hear of it
        Py_XDECREF(result);
        Py_DECREF(callback);
    }
    PyGILState_Release(state);
}

PyObject* pyregister_callback(PyObject* args, PyObject* kwargs) {
    arguments a("pyregister_callback", args, kwargs, {"callback", "with_error"}, 1);
    PyObject* callback = a.object(0);
    const bool with_error = a.given(1) && a.flag(1);
    if (!PyCallable_Check(callback))
        raise(PyExc_TypeError, std::string("pyregister_callback() argument 1 (callback) must be "
                                           "callable, not ") +
                                   type_name(callback));
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Registering user callback.";
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Register callback function.";
    Py_INCREF(callback);
    PyObject* previous = python_callback;
    python_callback = callback;
    callback_with_error = with_error;
    Py_XDECREF(previous);
    globals::callback_registration_status = globals::PY_CALLBACK;
    VXN_LOG("Functions", DBG) << "Callback registerd.";
    return from_bool(true);
}

// Run by the interpreter's exit handlers, while it still works: a program
// may end while a command is still running, and that task must not enter an
// interpreter that is being torn down.
PyObject* at_exit(PyObject*, PyObject*) {
    // The lock is released while waiting: the deliveries inside need it.
    without_interpreter_lock([] {
        vxn::CvLock lock(delivery_mutex);
        interpreter_leaving = true;
        delivery_done.wait(lock.native(),
                           []() REQUIRES(delivery_mutex) { return deliveries_running == 0; });
    });
    Py_RETURN_NONE;
}

PyMethodDef at_exit_method = {"_VXN_DPP_at_exit", at_exit, METH_NOARGS, nullptr};

// ============================================================================
// The module
// ============================================================================

// Every function takes its arguments by position or by keyword.
template <PyObject* (*Body)(PyObject*, PyObject*), bool clears_error = true>
PyCFunction keyword_entry() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<Body, clears_error>));
}

#define VXN_FUNCTION(name, doc)                                           \
    PyMethodDef {                                                         \
#name, keyword_entry < name>(), METH_VARARGS | METH_KEYWORDS, doc \
    }

// What the command functions say about their answer and their errors.
#define VXN_COMMAND_RETURNS                                                                  \
    "\n\nReturns the call id (never 0) at once; the answer reaches the registered callback " \
    "with that id. Waits first for the previous command's work to end. Returns 0 when the "  \
    "command cannot be issued: EC_NOT_INITIALIZED, EC_UNKNOWN_IDENTIFIER, EC_OUT_OF_RANGE, " \
    "EC_RUNTIME."
#define VXN_ACQUISITION_NOTES                                                                   \
    "\n\n`identifiers` is one chain or several joined by '|'; each is set up, then started, "   \
    "the last as a command whose answer is the master's WRITE acknowledgement. Times in "       \
    "seconds are cut to whole milliseconds, 0.001 to 4294967 s; below 1 ms the boards acquire " \
    "until pystop(). Pauses the background rescan until pystop(). Returns the call id, 0 when " \
    "nothing was started (EC_OUT_OF_RANGE, EC_UNKNOWN_IDENTIFIER, EC_COMMUNICATION, "           \
    "EC_RUNTIME, EC_NOT_INITIALIZED)."
#define VXN_DATA_ERRORS                                                                        \
    "\n\nNo data yet is not a failure: True, with zeros. Errors (False): "                     \
    "EC_UNKNOWN_IDENTIFIER, EC_OUT_OF_RANGE (board not in the chain, or a size that does not " \
    "match), EC_WRONG_MODE, EC_DATA_LOCK, EC_FW_UNSUPPORTED, EC_COMMUNICATION (once after a "  \
    "lost connection)."

PyMethodDef module_functions[] = {
    // Lifecycle and information
    VXN_FUNCTION(pyInitLibrary,
                 "pyInitLibrary() -> bool\n\n"
                 "Starts the library's background threads and returns after the first pass "
                 "over the address query (at most 30 s).\n\n"
                 "Errors: EC_ALREADY_INITIALIZED; EC_FIRST_SCAN_TIMEOUT (the library counts as "
                 "initialised all the same). Ctrl-C ends the wait with KeyboardInterrupt, the "
                 "library initialised."),
    VXN_FUNCTION(pyCloseLibrary,
                 "pyCloseLibrary() -> bool\n\n"
                 "Stops the background threads, closes every chain and forgets the chains; the "
                 "address query, the last error and the callback stay. Returns within about a "
                 "second.\n\nErrors: EC_NOT_INITIALIZED, EC_CLOSE_FAILED."),
    VXN_FUNCTION(pygetLastError,
                 "pygetLastError() -> (bool, code)\n\n"
                 "The process-wide last error code (an EC_ value, see ERROR_CODES), which "
                 "success never clears. Works in every state."),
    VXN_FUNCTION(pyresetLastError,
                 "pyresetLastError() -> bool\n\nSets the last error code to EC_NONE (0)."),
    VXN_FUNCTION(pygetErrorText,
                 "pygetErrorText(code) -> str\n\n"
                 "The name and meaning of an error code, e.g. 'EC_UNKNOWN_IDENTIFIER: the "
                 "address names no chain of the registry'; 'unknown error code' for a number "
                 "that is none. Sets no error; works in every state."),
    {"_call_error", keyword_entry<py_call_error, false>(), METH_VARARGS | METH_KEYWORDS,
     "_call_error() -> code\n\n"
     "The error code the last library call made on this thread set, 0 when it set "
     "none. Unlike pygetLastError() it is never stale: every call clears it first, "
     "and no other thread (a command's task, the background threads) changes it."},
    VXN_FUNCTION(pylibVersion,
                 "pylibVersion(size) -> (bool, text)\n\n"
                 "The library version 'MAJOR.MINOR.MICRO.0' (see __version__). `size`: the "
                 "buffer in bytes; below the text's length plus 1 it fails with "
                 "EC_BUFFER_TOO_SMALL and returns (False, '')."),
    VXN_FUNCTION(pyget_dev_number,
                 "pyget_dev_number() -> (bool, count)\n\nThe number of connected chains."),
    VXN_FUNCTION(pyget_ids,
                 "pyget_ids(index, size) -> (bool, identifier)\n\n"
                 "The identifier of connected chain number `index` (0 to count - 1, in the "
                 "byte-wise order of the identifiers); `size` the buffer in bytes, 0 to 65535.\n\n"
                 "Errors: EC_BUFFER_TOO_SMALL (size below 16 or below the identifier's length "
                 "plus 1); EC_OUT_OF_RANGE (index not below the number of chains)."),
    VXN_FUNCTION(pyget_boards_in_chain,
                 "pyget_boards_in_chain(identifier) -> (bool, boards)\n\n"
                 "The number of boards of the chain, master included (0 on failure).\n\n"
                 "Errors: EC_UNKNOWN_IDENTIFIER, EC_FW_UNSUPPORTED."),
    VXN_FUNCTION(pywait_chain_ready,
                 "pywait_chain_ready(identifier, timeout_ms) -> (bool, boards)\n\n"
                 "Waits until the chain of `identifier` (an address given to pyadd_to_query) is "
                 "connected and discovered, then returns (True, boards), 1 to 160. Waits at most "
                 "`timeout_ms` milliseconds (0: only look); a first connection takes about 1 s, "
                 "allow 5 s or more. Other threads' calls go on meanwhile.\n\n"
                 "Errors (False, 0): EC_UNKNOWN_IDENTIFIER (never reached, or an address that is "
                 "not in the query), EC_COMMUNICATION (reached, discovery did not complete), "
                 "EC_NOT_INITIALIZED. Ctrl-C ends the wait with KeyboardInterrupt."),
    VXN_FUNCTION(pyautoScanSlaves,
                 "pyautoScanSlaves(enable) -> bool\n\n"
                 "Switches the periodic rescan of the chains on or off; the acquisitions pause "
                 "it until pystop()."),

    // Address query
    VXN_FUNCTION(pyadd_to_query,
                 "pyadd_to_query(address) -> bool\n\n"
                 "Adds a master's address (dotted IPv4, or IPv6 with an optional '%scope') to "
                 "the query; the background thread connects it within about a second, and "
                 "retries while it cannot."),
    VXN_FUNCTION(pyremove_from_query,
                 "pyremove_from_query(address) -> bool\n\n"
                 "Removes an address from the query; its chain is closed by the next cycle."),
    VXN_FUNCTION(pyflush_local_eth_conn,
                 "pyflush_local_eth_conn(address) -> bool\n\n"
                 "Opens and closes the four connections of the board at `address` once, so "
                 "that it drops connections a program left open.\n\n"
                 "Errors: EC_OUT_OF_RANGE (not an IP address)."),

    // Commands
    VXN_FUNCTION(pyregister_callback,
                 "pyregister_callback(callback, with_error=False) -> bool\n\n"
                 "Registers the callable that receives the commands' answers, on the command's "
                 "own thread, one at a time, in call-id order:\n"
                 "  callback(type, call_id, length, words), words a uint32_t_vector;\n"
                 "  with with_error=True: callback(type, call_id, words, error_code), words a "
                 "list and error_code the code of the failure for an ERR answer, 0 for READ and "
                 "WRITE.\n"
                 "type is one of ANSWER_TYPES: ERR 0 (one word, 0), READ 1, WRITE 2. The "
                 "callback must only record the answer: calling a command from it while another "
                 "thread issues one deadlocks both. An exception it raises is printed and "
                 "ignored."),
    VXN_FUNCTION(pygetFirmware,
                 "pygetFirmware(identifier, board) -> call id\n\n"
                 "Answer READ: the board's firmware release [major, minor, patch, "
                 "type]." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(pyisRunning_system,
                 "pyisRunning_system(identifier, board) -> call id\n\n"
                 "Answer READ: [1] while the board acquires, [0] otherwise." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(pydisableBoard,
                 "pydisableBoard(identifier, board, disable) -> call id\n\n"
                 "Excludes a board from acquisitions (disable True) or includes it again. "
                 "Answer WRITE." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(pyconfigure,
                 "pyconfigure(identifier, board, cfg) -> call id\n\n"
                 "Writes the pulse-processing settings `cfg` (a configuration) to one board or "
                 "to every board (255). Refused while the master acquires. Answer WRITE [1]; "
                 "error answer EC_OUT_OF_RANGE, nothing written, for a record configure() "
                 "cannot write (a gain of 0, a value past its register; see "
                 "check_configuration())." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(pyconfigure_gating,
                 "pyconfigure_gating(identifier, mode, board) -> call id\n\n"
                 "Sets how the auxiliary input gates map acquisitions (board or 255). `mode` is "
                 "a name of GATING_MODES ('FreeRunning', 'TriggerRising', 'TriggerFalling', "
                 "'TriggerBoth', 'GatedHigh', 'GatedLow'), exact; another text returns 0 and "
                 "sets no error. Answer WRITE [1]." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(pyconfigure_inputmode,
                 "pyconfigure_inputmode(identifier, board, mode) -> call id\n\n"
                 "Sets the input coupling (board or 255); `mode` is a name of INPUT_MODES "
                 "('DC_RinHighImp', 'DC_RinLowImp', 'AC_Slow', 'AC_Fast'), exact; another text "
                 "returns 0 and sets no error. See pyconfigure_input(). Answer WRITE "
                 "[1]." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(pyconfigure_input,
                 "pyconfigure_input(identifier, board, mode) -> call id\n\n"
                 "Sets the input coupling (board or 255). `mode` is a value of INPUT_MODES, 0 to "
                 "3, or its name; anything else raises ValueError. Refused while the master "
                 "acquires. Answer WRITE [1]." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(
        pyconfigure_emulator,
        "pyconfigure_emulator(identifier, board, on) -> call id\n\n"
        "Switches the board's waveform emulator on or off. Answer WRITE [1]." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(
        pyconfigure_offset,
        "pyconfigure_offset(identifier, board, offset) -> call id\n\n"
        "Sets the board's input offsets (a configuration_offset, each 0 to 255). One "
        "board only (255 is refused with EC_OUT_OF_RANGE). Answer WRITE [1]." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(pyconfigure_timestamp_delay,
                 "pyconfigure_timestamp_delay(identifier, board, delay, second) -> call id\n\n"
                 "Sets the board's time-stamp delay, 0 to 255, and its second value, 0 to 255. "
                 "One board only. Answer WRITE [1]." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(pyadvanced_configure,
                 "pyadvanced_configure(identifier, board, address, data) -> call id\n\n"
                 "Writes one raw DPP parameter `address` (0 to 65535) with `data` (32 bits), "
                 "board or 255, for support. Answer WRITE [1]." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(pyadvanced_read,
                 "pyadvanced_read(identifier, board, address) -> (bool, value)\n\n"
                 "Reads one register of a board (waits up to 5 s). The bool is True when the "
                 "call set no error, so a register that holds 0 reads as (True, 0).\n\n"
                 "Errors (False, 0): EC_UNKNOWN_IDENTIFIER, EC_OUT_OF_RANGE (board not in the "
                 "chain), EC_RUNTIME (the board does not answer)."),
    VXN_FUNCTION(pyglobal_reset,
                 "pyglobal_reset(identifier) -> bool\n\n"
                 "Resets every board of the chain; its acquisition stops. True when the command "
                 "was issued; its answer (WRITE [1]) reaches the callback."),

    // Acquisitions
    VXN_FUNCTION(
        pystart,
        "pystart(identifiers, seconds, spect_depth) -> call id\n\n"
        "One spectrum of `spect_depth` bins (1024, 2048 or 4096) per board, "
        "accumulated for `seconds`; pygetData() reads it at any time." VXN_ACQUISITION_NOTES),
    VXN_FUNCTION(
        pystart_map,
        "pystart_map(identifiers, sp_time, points, spect_depth) -> call id\n\n"
        "A map: `points` spectra per board (1 to 16777215), each `sp_time` "
        "milliseconds long (sp_time x points below 2^32); with sp_time 0 the "
        "auxiliary input advances the points (pyconfigure_gating())." VXN_ACQUISITION_NOTES),
    VXN_FUNCTION(pystart_list,
                 "pystart_list(identifiers, seconds) -> call id\n\n"
                 "List mode: one 64-bit event per pulse for `seconds` (layout at "
                 "pygetData())." VXN_ACQUISITION_NOTES),
    VXN_FUNCTION(pystart_listwave,
                 "pystart_listwave(identifiers, seconds, dec_ratio, length, wave_extra) -> call "
                 "id\n\n"
                 "List and waveform mode: each event is followed by `length` samples (8 to 1256, "
                 "a multiple of 4) taken every `dec_ratio` samples (1 to 32); `wave_extra` 0 to "
                 "2047. Every chain is started by the call itself: no answer is "
                 "delivered." VXN_ACQUISITION_NOTES),
    VXN_FUNCTION(pystart_waveform,
                 "pystart_waveform(identifiers, mode, dec_ratio, trig_mask, trig_level, seconds, "
                 "length) -> call id\n\n"
                 "Waveform: a buffer of `length` x 16384 samples per board (length 1 to 2048), "
                 "one every `dec_ratio` samples (1 to 32), triggered by the sources of "
                 "`trig_mask` (3 bits) at `trig_level` (ADC units, 0 to 65535). `mode` is only "
                 "logged." VXN_ACQUISITION_NOTES),
    VXN_FUNCTION(pystop,
                 "pystop(identifiers) -> call id\n\n"
                 "Stops the acquisition of each chain of the list (the last one as a command "
                 "whose answer is the last board's WRITE acknowledgement) and resumes the "
                 "background rescan while it is enabled. Call it after every acquisition."),
    VXN_FUNCTION(pyclear_chain,
                 "pyclear_chain(identifier) -> bool\n\n"
                 "Empties the data stores of every board of the chain.\n\n"
                 "Errors: EC_UNKNOWN_IDENTIFIER, EC_FW_UNSUPPORTED."),
    VXN_FUNCTION(pyclear_board,
                 "pyclear_board(identifier, board) -> bool\n\n"
                 "Empties the data stores of one board.\n\n"
                 "Errors: EC_UNKNOWN_IDENTIFIER, EC_FW_UNSUPPORTED, EC_OUT_OF_RANGE."),

    // Data
    VXN_FUNCTION(pygetData,
                 "pygetData(identifier, board, size) -> (bool, bins, spectrum_id, stats)\n\n"
                 "Single-spectrum mode: the spectrum so far (`size` its depth: 1024, 2048 or "
                 "4096) in a uint64_t_vector of 4096 entries, its id and its statistics. List "
                 "mode: takes the `size` oldest events (at most those waiting, see "
                 "pygetAvailableData()); an event holds the energy in bits 0-15 and the time "
                 "stamp in 10 ns ticks in bits 16-61." VXN_DATA_ERRORS),
    VXN_FUNCTION(pygetLiveDataMap,
                 "pygetLiveDataMap(identifier, board, size) -> (bool, bins, spectrum_id, "
                 "stats)\n\n"
                 "Map modes: a copy of the newest complete map spectrum of `size` bins (cut to "
                 "16 bits, a uint16_t_vector), without removing it." VXN_DATA_ERRORS),
    VXN_FUNCTION(pygetListWaveData,
                 "pygetListWaveData(identifier, board, size) -> (bool, units, spectrum_id, "
                 "stats)\n\n"
                 "List-wave mode: takes the `size` oldest 64-bit units (a uint64_t_vector): an "
                 "event (bit 62 clear, the list layout), then its samples (bit 62 set; value in "
                 "bits 0-15, index in bits 16-26)." VXN_DATA_ERRORS),
    VXN_FUNCTION(pygetWaveData,
                 "pygetWaveData(identifier, board, size) -> (bool, samples)\n\n"
                 "Waveform mode: `size` is the buffer's length x 16384; the samples (ADC "
                 "units) in a uint16_t_vector, the last slot never filled." VXN_DATA_ERRORS),
    VXN_FUNCTION(pygetAvailableData,
                 "pygetAvailableData(identifier, board) -> (bool, count)\n\n"
                 "How much can be read: waveform mode, the samples received plus 1; list and "
                 "list-wave modes, the events (units) waiting; map modes, the complete map "
                 "spectra waiting; single-spectrum mode, 0." VXN_DATA_ERRORS),
    VXN_FUNCTION(
        pygetAllData,
        "pygetAllData(identifier, board, size, count) -> (bool, bins, spectrum_ids, "
        "rates, counters)\n\n"
        "Map modes: takes the `count` oldest complete map spectra of `size` bins: "
        "count x size bins (uint16_t_vector), count ids, 4 x count rates (period, live "
        "time, ICR, OCR) and 24 x count counters (22 written per spectrum, one "
        "spectrum after the other; the last 2 x count stay 0). Asking for more spectra "
        "than are complete fails with EC_OUT_OF_RANGE and removes nothing." VXN_DATA_ERRORS),
    VXN_FUNCTION(pyisLastDataReceived,
                 "pyisLastDataReceived(identifier, board) -> (bool, received)\n\n"
                 "Whether the board has sent its last data of the acquisition: the end check of "
                 "single-spectrum, map and list acquisitions."),
    VXN_FUNCTION(pyisTransmissionEnded,
                 "pyisTransmissionEnded(identifier, board) -> (bool, ended)\n\n"
                 "Whether the board's newest spectrum record had both transmission bits clear. "
                 "Not an end check: use pyisLastDataReceived()."),

    // Firmware and network settings
    VXN_FUNCTION(pyload_firmware,
                 "pyload_firmware(identifier, flag, path, board) -> call id\n\n"
                 "Direct bitstream loading, which chains reached over TCP/IP cannot do: the "
                 "answer is always the error answer with EC_FW_UNSUPPORTED. `flag` and `board` "
                 "are not used. Use pyload_new_firmware()." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(pyload_new_firmware,
                 "pyload_new_firmware(identifiers, path, board) -> call id\n\n"
                 "Programs the firmware file `path` into the flash of board `board` (or every "
                 "board, 255) of each chain of `identifiers` ('|'-separated), one chain after "
                 "the other; returns the last call id once every chain but the last is done. "
                 "At least 15 s per chain. Answer WRITE [0]; error answers EC_OUT_OF_RANGE "
                 "(missing file, board), EC_RUNTIME (unreadable or wrong file), "
                 "EC_COMMUNICATION. Progress: pyget_load_fw_progress()." VXN_COMMAND_RETURNS),
    VXN_FUNCTION(pyget_load_fw_progress,
                 "pyget_load_fw_progress() -> (bool, progress)\n\n"
                 "The progress of the last firmware programming, 0 to 1."),
    VXN_FUNCTION(pywrite_IP_configuration,
                 "pywrite_IP_configuration(identifier, ip, mask, gateway) -> call id\n\n"
                 "Writes the network settings of the chain's master, each a dotted text of four "
                 "numbers; used after the board restarts. Answer WRITE [1]; error answers "
                 "EC_BOARD_RUNNING, EC_FW_UNSUPPORTED, EC_COMMUNICATION. Returns 0 with "
                 "EC_OUT_OF_RANGE for a text that is no address." VXN_COMMAND_RETURNS),

    // Settings
    VXN_FUNCTION(check_configuration,
                 "check_configuration(cfg) -> None or (field, text)\n\n"
                 "Checks a configuration against the documented range of every field and the "
                 "rules between fields (those vxn-dpp holds a settings file to; configure() "
                 "refuses only part of them). None when it keeps them all, else the first "
                 "field at fault and a sentence, e.g. ('gain', 'gain must be above 0')."),
    VXN_FUNCTION(default_configuration,
                 "default_configuration() -> configuration\n\n"
                 "The settings `vxn-dpp settings` prints: they suit the simulator and a "
                 "typical silicon drift detector."),
    {nullptr, nullptr, 0, nullptr},
};

#undef VXN_FUNCTION
#undef VXN_COMMAND_RETURNS
#undef VXN_ACQUISITION_NOTES
#undef VXN_DATA_ERRORS

const char* const module_doc =
    "Drives chains of digital pulse processor boards: the functions of libVXN_DPP "
    "with a 'py' prefix, out-parameters returned in tuples.\n\n"
    "Arguments go by position or by keyword, named as in VXN_DPP.h. A function that "
    "fails returns False, 0 or (False, ...) and sets an error code (ERROR_CODES): "
    "pygetLastError() reads the process-wide last code, which success never clears; "
    "_call_error() the code of this thread's last call, 0 after a call that set none. "
    "pygetErrorText() explains a code.\n\n"
    "Commands return a call id at once; their answer reaches the callable given to "
    "pyregister_callback() on a thread of the library.\n\n"
    "Ctrl-C (or any signal handler that raises) ends a call that waits, within about "
    "0.1 s, with the handler's exception (KeyboardInterrupt): a command waiting for the "
    "previous one, pyInitLibrary waiting for the first scan, pywait_chain_ready. The "
    "library stays usable and the work already running goes on.";

void add_to_module(PyObject* module, const char* name, PyObject* value) {
    ref owned(checked(value));
    if (PyModule_AddObject(module, name, owned.get()) < 0)  // takes the reference
        throw python_error();
    owned.release();
}

// A new dict of name -> number.
template <class Names>
PyObject* dict_of(const Names& names) {
    ref dict(checked(PyDict_New()));
    for (const auto& [name, number] : names) {
        ref value(checked(from_unsigned(static_cast<unsigned long long>(number))));
        if (PyDict_SetItemString(dict.get(), name, value.get()) < 0)
            throw python_error();
    }
    return dict.release();
}

// The module's constants: the version, and the numbers of the names the
// functions take or give.
void add_constants(PyObject* module) {
    add_to_module(module, "__version__", from_text(VXN_DPP_VERSION_STRING));
    // The error codes from the library's own table of their texts, each of
    // which starts with the code's name: no second list to keep in step.
    std::vector<std::pair<std::string, unsigned int>> codes;
    const std::string unknown = getErrorText(std::numeric_limits<unsigned short>::max());
    for (unsigned int code = 0; code <= std::numeric_limits<unsigned short>::max(); ++code) {
        const std::string text = getErrorText(static_cast<unsigned short>(code));
        if (text != unknown)
            codes.emplace_back(text.substr(0, text.find(':')), code);
    }
    std::vector<std::pair<const char*, unsigned int>> code_names;
    for (const auto& [name, code] : codes) code_names.emplace_back(name.c_str(), code);
    add_to_module(module, "ERROR_CODES", dict_of(code_names));
    std::vector<std::pair<const char*, int>> gating;
    for (const named_value& m : gating_modes) gating.emplace_back(m.text, m.value);
    add_to_module(module, "GATING_MODES", dict_of(gating));
    std::vector<std::pair<const char*, int>> inputs;
    for (const named_value& m : input_modes) inputs.emplace_back(m.text, m.value);
    add_to_module(module, "INPUT_MODES", dict_of(inputs));
    const std::pair<const char*, int> answers[] = {
        {"ERR", VXN_ANSWER_ERR}, {"READ", VXN_ANSWER_READ}, {"WRITE", VXN_ANSWER_WRITE}};
    add_to_module(module, "ANSWER_TYPES", dict_of(answers));
    using namespace acquisition_mode;
    const std::pair<const char*, unsigned short> modes[] = {
        {"NORMAL_MODE", NORMAL_MODE},
        {"MAP_NORMAL_MODE", MAP_NORMAL_MODE},
        {"MAP_TRIGGER_MODE", MAP_TRIGGER_MODE},
        {"ANALOG_MODE", ANALOG_MODE},
        {"LIST_MODE", LIST_MODE},
        {"DIGITAL_MODE", DIGITAL_MODE},
        {"LIST_WAVE_MODE", LIST_WAVE_MODE},
    };
    add_to_module(module, "ACQUISITION_MODES", dict_of(modes));
}

// Fills the module; false with a Python exception set.
bool fill_module(PyObject* module) {
    try {
        u32_vector::ready(module, "uint32_t_vector", "Vector of unsigned 32-bit integers.");
        u64_vector::ready(module, "uint64_t_vector", "Vector of unsigned 64-bit integers.");
        u16_vector::ready(module, "uint16_t_vector", "Vector of unsigned 16-bit integers.");
        double_vector::ready(module, "double_vector", "Vector of doubles.");
        configuration_class::ready(module, "configuration",
                                   "Pulse-processing settings of a board; every field 0.");
        offset_class::ready(module, "configuration_offset", "Input offsets of a board.");
        statistics_class::ready(module, "statistics", "Statistics of a spectrum or a list.");
        add_constants(module);

        // Task threads must be able to take the interpreter lock for the
        // callback, whatever the script did before.
#if !VXN_PY3
        PyEval_InitThreads();
#endif
        ref atexit_module(checked(PyImport_ImportModule("atexit")));
        ref hook(checked(PyCFunction_NewEx(&at_exit_method, nullptr, nullptr)));
        ref done(checked(PyObject_CallMethod(atexit_module.get(), const_cast<char*>("register"),
                                             const_cast<char*>("O"), hook.get())));
        set_python_answer_hook(deliver_to_python);
        return true;
    } catch (const python_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

}  // namespace

#if VXN_PY3

static PyModuleDef vxn_module = {
    PyModuleDef_HEAD_INIT,
    "VXN_DPP",
    module_doc,
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyMODINIT_FUNC PyInit_VXN_DPP(void) {
    PyObject* module = PyModule_Create(&vxn_module);
    if (module == nullptr)
        return nullptr;
    if (!fill_module(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

#else

extern "C" __attribute__((visibility("default"))) void initVXN_DPP(void) {
    PyObject* module =
        Py_InitModule3("VXN_DPP", module_functions, const_cast<char*>(module_doc));  // borrowed
    if (module == nullptr)
        return;
    fill_module(module);
}

#endif
