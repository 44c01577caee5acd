// The module functions of their own shape, but the data functions
// (py_data.cpp).
#include "py_functions.h"

#include <algorithm>
#include <string>
#include <vector>

#include "DLL_DPP.h"
#include "vxn/configuration_limits.h"
#include "vxn/default_configuration.h"

namespace vxnpy {

namespace {

// Text buffers of the information functions: the library writes at most
// `size` bytes, and only what it needs; a larger request is not worth the
// memory.
constexpr unsigned int text_buffer_limit = 65536;

// Exact, case-sensitive match of the whole text; -1 when there is none.
template <size_t N>
int lookup(const named_value (&table)[N], const std::string& text) {
    for (const named_value& entry : table)
        if (text == entry.text)
            return entry.value;
    return -1;
}

// An input mode given as its number (InputMode) or as its name.
int input_mode_of(const arguments& a, size_t k) {
    const char* const expected =
        " must be 0 to 3 or one of 'DC_RinHighImp', 'DC_RinLowImp', "
        "'AC_Slow', 'AC_Fast'";
    if (is_integer(a.object(k))) {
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

}  // namespace

// ============================================================================
// Text buffers
// ============================================================================

PyObject* lib_version(const arguments& a) {
    unsigned int size = std::min(a.number<unsigned int>(0), text_buffer_limit);
    std::vector<char> buffer(size + 1, '\0');  // one more: always terminated
    const bool ok = unlocked([&] { return int_libVersion(buffer.data(), &size); });
    return tuple({from_bool(ok), from_text(ok ? buffer.data() : "")});
}

PyObject* get_ids(const arguments& a) {
    unsigned short index = a.number<unsigned short>(0);
    unsigned short size = a.number<unsigned short>(1);
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    const bool ok = unlocked([&] { return int_get_ids(buffer.data(), &index, &size); });
    return tuple({from_bool(ok), from_text(ok ? buffer.data() : "")});
}

// ============================================================================
// Modes by name
// ============================================================================

// An unknown name is no call: 0, and no error code.
PyObject* configure_gating(const arguments& a) {
    const std::string id = a.text(0);
    const std::string text = a.text(1);
    const auto board = a.number<unsigned short>(2);
    const int mode = lookup(gating_modes, text);
    if (mode < 0)
        return from_unsigned(0);
    return from_unsigned(unlocked([&] { return int_configure_gating(id.c_str(), mode, board); }));
}

PyObject* configure_inputmode(const arguments& a) {
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    const std::string text = a.text(2);
    const int mode = lookup(input_modes, text);
    if (mode < 0)
        return from_unsigned(0);
    return from_unsigned(unlocked([&] { return int_configure_input(id.c_str(), board, mode); }));
}

PyObject* configure_input(const arguments& a) {
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    const int mode = input_mode_of(a, 2);
    return from_unsigned(unlocked([&] { return int_configure_input(id.c_str(), board, mode); }));
}

// ============================================================================
// Errors and settings
// ============================================================================

// Registered without clearing the code first: it reads it.
PyObject* call_error(const arguments&) {
    return from_unsigned(vxn::thread_error());
}

PyObject* check_configuration(const arguments& a) {
    const configuration& cfg = py_record<configuration>::of(a.object(0), a.what(0));
    const auto fault = vxn::find_configuration_fault(cfg, vxn::limits_scope::documented);
    if (!fault)
        Py_RETURN_NONE;
    const std::string text = std::string(fault->field) + " must " + fault->must;
    return tuple({from_text(fault->field), from_text(text.c_str())});
}

PyObject* default_configuration(const arguments&) {
    return py_record<configuration>::make(vxn_default_configuration());
}

}  // namespace vxnpy
