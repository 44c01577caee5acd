// The module's functions. Most are a C function of the library taken as it
// is: `plain_function` makes them from the C signature alone. The others have
// a shape of their own and are written out: the data functions (arrays sized
// from the request), the text buffers, the names of the modes, the settings
// helpers and the callback.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "VXN_DPP.h"
#include "last_error.h"
#include "py_arguments.h"
#include "py_types.h"

namespace vxnpy {

// ============================================================================
// Plain functions
// ============================================================================

// How a plain function's C result is handed to Python.
enum class result_as {
    value,          // as it is: a bool, a number (a call id), a text
    flag,           // a number that is 0 on failure, as a bool
    checked_value,  // (whether the call set no error code, the value)
};

namespace plain {

inline PyObject* to_python(bool v) {
    return from_bool(v);
}
inline PyObject* to_python(unsigned short v) {
    return from_unsigned(v);
}
inline PyObject* to_python(unsigned int v) {
    return from_unsigned(v);
}
inline PyObject* to_python(double v) {
    return from_double(v);
}
inline PyObject* to_python(const char* v) {
    return from_text(v);
}

// A parameter of the C function: an in-parameter takes the next Python
// argument, an out-parameter (a pointer) is returned after the result.
template <class P>
struct param;

template <class T>
struct in_param {
    static constexpr bool in = true;
    T value{};
    T pass() const { return value; }
};
template <>
struct param<const char*> : in_param<std::string> {
    void take(const arguments& a, size_t k) { value = a.text(k); }
    const char* pass() const { return value.c_str(); }
};
template <>
struct param<unsigned short> : in_param<unsigned short> {
    void take(const arguments& a, size_t k) { value = a.number<unsigned short>(k); }
};
template <>
struct param<unsigned int> : in_param<unsigned int> {
    void take(const arguments& a, size_t k) { value = a.number<unsigned int>(k); }
};
template <>
struct param<bool> : in_param<bool> {
    void take(const arguments& a, size_t k) { value = a.flag(k); }
};
template <>
struct param<double> : in_param<double> {
    void take(const arguments& a, size_t k) { value = a.real(k); }
};
template <>
struct param<configuration> : in_param<configuration> {
    void take(const arguments& a, size_t k) {
        value = py_record<configuration>::of(a.object(k), a.what(k));
    }
};
template <>
struct param<configuration_offset> : in_param<configuration_offset> {
    void take(const arguments& a, size_t k) {
        value = py_record<configuration_offset>::of(a.object(k), a.what(k));
    }
};
template <class T>
struct param<T*> {
    static constexpr bool in = false;
    T value{};
    T* pass() { return &value; }
    PyObject* python() const { return to_python(value); }
};

template <class P>
void take(P& p, const arguments& a, size_t& k) {
    if constexpr (P::in)
        p.take(a, k++);
}

template <class P>
void add_out(std::vector<PyObject*>& items, const P& p) {
    if constexpr (!P::in)
        items.push_back(p.python());
}

}  // namespace plain

// The module function of the C function `Function`: its in-parameters are
// the Python arguments, in order; the result comes back alone, or first in
// a tuple with the out-parameters' values.
template <auto Function, result_as Shape = result_as::value>
struct plain_function;

template <class R, class... P, R (*Function)(P...), result_as Shape>
struct plain_function<Function, Shape> {
    // The Python arguments it takes.
    static constexpr size_t inputs = (size_t{0} + ... + (plain::param<P>::in ? 1 : 0));

    static PyObject* call(const arguments& a) {
        std::tuple<plain::param<P>...> params;
        size_t k = 0;
        std::apply([&](auto&... p) { (plain::take(p, a, k), ...); }, params);
        const R result = unlocked(
            [&] { return std::apply([](auto&... p) { return Function(p.pass()...); }, params); });
        std::vector<PyObject*> items;
        if constexpr (Shape == result_as::checked_value)
            items.push_back(from_bool(vxn::thread_error() == EC_NONE));
        if constexpr (Shape == result_as::flag)
            items.push_back(from_bool(result != 0));
        else
            items.push_back(plain::to_python(result));
        std::apply([&](const auto&... p) { (plain::add_out(items, p), ...); }, params);
        if (items.size() == 1)
            return checked(items.front());
        return tuple(items);
    }
};

// ============================================================================
// Functions of their own shape
// ============================================================================

// Names of the modes, as the names of the C enumerations.
struct named_value {
    const char* text;
    int value;
};
inline constexpr named_value gating_modes[] = {
    {"FreeRunning", FreeRunning},       {"TriggerRising", TriggerRising},
    {"TriggerFalling", TriggerFalling}, {"TriggerBoth", TriggerBoth},
    {"GatedHigh", GatedHigh},           {"GatedLow", GatedLow},
};
inline constexpr named_value input_modes[] = {
    {"DC_RinHighImp", DC_RinHighImp},
    {"DC_RinLowImp", DC_RinLowImp},
    {"AC_Slow", AC_Slow},
    {"AC_Fast", AC_Fast},
};

// Text buffers: pylibVersion(size), pyget_ids(index, size).
PyObject* lib_version(const arguments& a);
PyObject* get_ids(const arguments& a);

// Modes by name: pyconfigure_gating(identifier, mode, board),
// pyconfigure_inputmode(identifier, board, mode), and by number or name:
// pyconfigure_input(identifier, board, mode).
PyObject* configure_gating(const arguments& a);
PyObject* configure_inputmode(const arguments& a);
PyObject* configure_input(const arguments& a);

// _call_error().
PyObject* call_error(const arguments& a);

// check_configuration(cfg), default_configuration().
PyObject* check_configuration(const arguments& a);
PyObject* default_configuration(const arguments& a);

// The data functions: pygetData, pygetLiveDataMap, pygetListWaveData,
// pygetWaveData, pygetAllData (identifier, board, size[, count]).
PyObject* get_data(const arguments& a);
PyObject* get_live_data_map(const arguments& a);
PyObject* get_list_wave_data(const arguments& a);
PyObject* get_wave_data(const arguments& a);
PyObject* get_all_data(const arguments& a);

}  // namespace vxnpy
