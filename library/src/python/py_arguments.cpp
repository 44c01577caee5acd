/*
 * Converts Python call values to checked C values and C results back to Python objects, binds one
 * call's positional and keyword arguments to the names of a comma-separated parameter list, and
 * tests for a raised signal handler. Every failure goes through raise() or a null check: a Python
 * exception is set, then python_error is thrown for the function's entry to return NULL. An
 * arguments object parses its function's parameters once, keeps borrowed values by position, and
 * its accessors convert one value by index, naming it with what(k) in any refused-value message.
 */
#include "py_arguments.h"

#include <cstring>

#include "py_compat.h"

namespace vxnpy {

// Never returns: the exception is set before the throw, so whoever catches python_error only has
// to return NULL.
void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw python_error();
}

const char* type_name(PyObject* o) {
    return Py_TYPE(o)->tp_name;
}

// ============================================================================
// Python values to C values
// ============================================================================

const char* const positive_overflow = "bad numeric conversion: positive overflow";
const char* const negative_overflow = "bad numeric conversion: negative overflow";

bool is_integer(PyObject* o) {
    return PyIndex_Check(o) != 0;
}

// Reads the index as a signed 64-bit value first and falls back to the unsigned reading only above
// that range. For example, with largest 255, 300 is refused as a positive overflow, -1 as a
// negative one, and 2**64-1 reaches the unsigned path and is then refused against 255.
unsigned long long to_unsigned_within(PyObject* o, unsigned long long largest,
                                      const std::string& what) {
    if (!is_integer(o))
        raise(PyExc_TypeError, what + " must be an integer, not " + type_name(o));
    ref index(checked(PyNumber_Index(o)));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is also a valid result; only the set exception tells a failure from it.
    if (value == -1 && PyErr_Occurred())
        throw python_error();
    if (overflow < 0 || (overflow == 0 && value < 0))
        raise(PyExc_OverflowError, negative_overflow);
    if (overflow == 0) {
        if (static_cast<unsigned long long>(value) > largest)
            raise(PyExc_OverflowError, positive_overflow);
        return static_cast<unsigned long long>(value);
    }
    // Above the signed 64-bit range: only a 64-bit type can still hold it.
    const unsigned long long big = PyLong_AsUnsignedLongLong(index.get());
    // Past 2**64-1 the interpreter's own OverflowError is replaced by the module's text.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_OverflowError, positive_overflow);
    }
    if (big > largest)
        raise(PyExc_OverflowError, positive_overflow);
    return big;
}

// Integers are accepted and converted by PyFloat_AsDouble; a conversion failure leaves its
// exception set and is rethrown here.
double to_double(PyObject* o, const std::string& what) {
    if (!PyFloat_Check(o) && !is_integer(o))
        raise(PyExc_TypeError, what + " must be a number, not " + type_name(o));
    const double value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred())
        throw python_error();
    return value;
}

// Any integer is accepted, so 2 gives true and 0 false; floats and texts are refused even though
// they have a truth value.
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
    PyObject* encoded = nullptr;
    if (!compat::text_bytes(o, &data, &length, &encoded))
        raise(PyExc_TypeError, what + " must be a text, not " + type_name(o));
    // Owns the UTF-8 copy made for a Python 2 unicode, so `data` stays valid until it is copied
    // below; null for the other kinds.
    const ref keep(encoded);
    // Recognized as a text but not encodable: the exception is already set.
    if (data == nullptr)
        throw python_error();
    std::string text(data, static_cast<size_t>(length));
    // The library reads a C text: a zero inside would silently cut it, and
    // name another chain or file than the one meant.
    if (text.find('\0') != std::string::npos)
        raise(PyExc_ValueError, what + " contains a zero character");
    return text;
}

// ============================================================================
// C values to Python values
// ============================================================================

PyObject* from_bool(bool value) {
    return PyBool_FromLong(value ? 1 : 0);
}

PyObject* from_unsigned(unsigned long long value) {
    return compat::from_unsigned(value);
}

PyObject* from_double(double value) {
    return PyFloat_FromDouble(value);
}

PyObject* from_text(const char* text) {
    return compat::text_from_utf8(text, static_cast<Py_ssize_t>(std::strlen(text)));
}

// Throws python_error when the characters cannot be had.
std::string text_of(PyObject* text) {
    return checked(compat::text_chars(text));
}

// Takes over every item's reference. If any item is null, or the tuple cannot be made, all
// non-null items are released before the throw, so the caller leaks nothing.
PyObject* tuple(const std::vector<PyObject*>& items) {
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

PyObject* tuple(std::initializer_list<PyObject*> items) {
    return tuple(std::vector<PyObject*>(items));
}

// ============================================================================
// Arguments
// ============================================================================

parameter_list parse_parameters(const char* parameters) {
    parameter_list list;
    bool optional_seen = false;
    std::string text = parameters;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = text.substr(start, end - start);
        piece.erase(0, piece.find_first_not_of(' '));
        const size_t equals = piece.find('=');
        const bool optional = equals != std::string::npos;
        list.names.push_back(piece.substr(0, equals));
        optional_seen = optional_seen || optional;
        if (!optional_seen)
            ++list.required;
        start = end + 1;
    }
    return list;
}

// Positional values fill the first slots, keywords fill the rest by name. Too few positionals is
// allowed when keywords are given, because they may fill the gap; the required slots are checked
// after both.
arguments::arguments(const function_info& function, PyObject* args, PyObject* kwargs)
    : function_(function.name) {
    parameter_list list = parse_parameters(function.parameters);
    names_ = std::move(list.names);
    values_.assign(names_.size(), nullptr);
    const size_t count = names_.size();
    const size_t required = list.required;
    const size_t given = static_cast<size_t>(PyTuple_GET_SIZE(args));
    const bool keywords = kwargs != nullptr && PyDict_Size(kwargs) != 0;
    // Example: 3 names, 1 required, 4 given reads "f() takes at most 3 arguments (4 given)"; with
    // 0 given and no keywords it reads "at most 1 argument".
    if (given > count || (!keywords && given < required))
        raise(PyExc_TypeError,
              std::string(function_) + "() takes " + (required == count ? "exactly " : "at most ") +
                  std::to_string(given < required ? required : count) + " argument" +
                  (count == 1 ? "" : "s") + " (" + std::to_string(given) + " given)");
    for (size_t k = 0; k < given; ++k)
        values_[k] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(k));
    if (keywords) {
        // Counts the keywords that name a parameter; a count below the dict's size means some
        // keyword named none.
        Py_ssize_t matched = 0;
        for (size_t k = 0; k < count; ++k) {
            PyObject* value = PyDict_GetItemString(kwargs, names_[k].c_str());  // borrowed
            if (value == nullptr)
                continue;
            ++matched;
            if (values_[k] != nullptr)
                raise(PyExc_TypeError, std::string(function_) +
                                           "() got multiple values for argument '" + names_[k] +
                                           "'");
            values_[k] = value;
        }
        if (matched != PyDict_Size(kwargs))
            raise(PyExc_TypeError, std::string(function_) +
                                       "() got an unexpected keyword argument " +
                                       unexpected_keyword(kwargs));
    }
    for (size_t k = 0; k < required; ++k)
        if (values_[k] == nullptr)
            raise(PyExc_TypeError, std::string(function_) + "() missing argument '" + names_[k] +
                                       "' (position " + std::to_string(k + 1) + ")");
}

// The 1-based position and the name, as in "f() argument 2 (board)".
std::string arguments::what(size_t k) const {
    return std::string(function_) + "() argument " + std::to_string(k + 1) + " (" + names_[k] + ")";
}

// The repr of the first keyword that names no parameter.
std::string arguments::unexpected_keyword(PyObject* kwargs) const {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // Keys are compared with Python equality, so a non-str key is compared too and only fails to
    // match.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        bool known = false;
        for (const std::string& name : names_) {
            ref text(checked(from_text(name.c_str())));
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

// ============================================================================
// Calls of the library
// ============================================================================

// The handlers run only on the main thread, and only with the interpreter
// lock, which the waiting call does not hold: it is taken for the check.
// The exception stays set on the calling thread for the call to return.
bool python_signal_raised() {
    // PyErr_CheckSignals runs the pending handlers; one that raised leaves its exception set and
    // makes this return true.
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() < 0;
    PyGILState_Release(state);
    return raised;
}

}  // namespace vxnpy
