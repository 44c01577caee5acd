// The module's values at the border: Python objects to C values and back,
// the arguments of a function by position or keyword, and the call of the
// library with the interpreter lock released.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "interruption.h"
#include "last_error.h"

namespace vxnpy {

// ============================================================================
// Errors and references
// ============================================================================

// Thrown once a Python exception is set; the function's entry returns NULL.
struct python_error {};

[[noreturn]] void raise(PyObject* type, const std::string& text);

// `object`, or python_error when it is null (a Python exception is set).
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

const char* type_name(PyObject* o);

// ============================================================================
// Python values to C values
// ============================================================================

// Refused conversions of integers, with the texts scripts may look for.
extern const char* const positive_overflow;
extern const char* const negative_overflow;

// Integers, booleans and whatever converts losslessly to an index (numpy's
// integer scalars); floats and texts are not.
bool is_integer(PyObject* o);

// A Python integer as T (unsigned, up to 64 bits): OverflowError when it
// does not fit, TypeError when it is no integer. `what` names the value.
unsigned long long to_unsigned_within(PyObject* o, unsigned long long largest,
                                      const std::string& what);
template <class T>
T to_unsigned(PyObject* o, const std::string& what) {
    static_assert(std::is_unsigned<T>::value, "unsigned types only");
    return static_cast<T>(to_unsigned_within(o, std::numeric_limits<T>::max(), what));
}

double to_double(PyObject* o, const std::string& what);
bool to_bool(PyObject* o, const std::string& what);
// A text (str, bytes or unicode) without a zero character.
std::string to_text(PyObject* o, const std::string& what);

// ============================================================================
// C values to Python values (new references; null with an exception set)
// ============================================================================

PyObject* from_bool(bool value);
PyObject* from_unsigned(unsigned long long value);
PyObject* from_double(double value);
PyObject* from_text(const char* text);
// The characters of a str.
std::string text_of(PyObject* text);
// A tuple of new references; on any null it releases the others and throws.
PyObject* tuple(std::initializer_list<PyObject*> items);
PyObject* tuple(const std::vector<PyObject*>& items);

// ============================================================================
// The arguments of a module function
// ============================================================================

// A module function as the table describes it: its parameters (the C
// header's names, comma-separated; "name=default" for an optional one, the
// last ones only), what it returns, and what it does. Its docstring is made
// of them: "name(parameters) -> returns", a blank line, then `doc`.
struct function_info {
    const char* name;
    const char* parameters;
    const char* returns;
    const char* doc;
};

// The arguments of one call, by position or by keyword.
class arguments {
  public:
    arguments(const function_info& function, PyObject* args, PyObject* kwargs);

    size_t count() const { return names_.size(); }
    // Whether an optional argument was given.
    bool given(size_t k) const { return values_[k] != nullptr; }
    PyObject* object(size_t k) const { return values_[k]; }
    std::string text(size_t k) const { return to_text(object(k), what(k)); }
    template <class T>
    T number(size_t k) const {
        return to_unsigned<T>(object(k), what(k));
    }
    double real(size_t k) const { return to_double(object(k), what(k)); }
    bool flag(size_t k) const { return to_bool(object(k), what(k)); }
    // "f() argument 2 (board)", for the messages of refused values.
    std::string what(size_t k) const;

  private:
    std::string unexpected_keyword(PyObject* kwargs) const;

    const char* function_;
    std::vector<std::string> names_;
    std::vector<PyObject*> values_;  // borrowed; null: not given
};

// The names of a parameter list and how many of them must be given.
struct parameter_list {
    std::vector<std::string> names;
    size_t required = 0;
};
parameter_list parse_parameters(const char* parameters);

// ============================================================================
// Calls of the library
// ============================================================================

// The give-up test of the calls made from Python: a signal handler that
// raised (KeyboardInterrupt for Ctrl-C) ends the wait; see interruption.h.
bool python_signal_raised();

// Runs `call` with the interpreter lock released.
template <class Call>
auto without_interpreter_lock(Call&& call) -> decltype(call()) {
    struct relock {
        PyThreadState* state;
        ~relock() { PyEval_RestoreThread(state); }
    } guard{PyEval_SaveThread()};
    return call();
}

// Runs `call`, a call of the library, with the interpreter lock released:
// a command function waits for the previous command's task, and that task
// may be waiting for the lock to hand its answer to a Python callback.
// Holding it across the call would deadlock the two. The arguments the call
// uses must already be C values. The thread's error code is cleared first,
// so that _call_error() tells what this call set. A call that a signal ended
// raises the signal handler's exception instead of returning.
template <class Call>
auto unlocked(Call&& call) -> decltype(call()) {
    vxn::clear_thread_error();
    const vxn::give_up_scope interruptible(python_signal_raised);
    auto result = without_interpreter_lock(call);
    if (interruptible.given_up())
        throw python_error();
    return result;
}

}  // namespace vxnpy
