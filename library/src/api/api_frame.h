// The call frame shared by the exported functions: initialisation check, the
// API lock, the lookup of identifiers and the translation of exceptions into
// the last error code. Writing it once keeps each exported function a short
// body of its own work.
//
// No exception ever leaves an exported function: an exception that escaped a
// C function would terminate the host program.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "VXN_DPP.h"
#include "exceptions.h"
#include "globals.h"
#include "interruption.h"
#include "last_error.h"

namespace vxn {

// A required pointer argument was null.
class null_argument : public std::invalid_argument {
  public:
    explicit null_argument(const char* name) : std::invalid_argument(name) {}
};

template <class T>
T& require(T* pointer, const char* name) {
    if (pointer == nullptr)
        throw null_argument(name);
    return *pointer;
}

inline std::string require_text(const char* text, const char* name) {
    return std::string(&require(text, name));
}

// The failures each function translates with its own codes are named with
// the caught:: sets of exceptions.h, where the codes are; the others are
// caught at the interface all the same (nothing may leave a C function) and
// reported with the general codes.
using frame_options = error_mapping;

inline frame_options listing(unsigned listed, error_code runtime_code = EC_RUNTIME) {
    return frame_options{error_site::api, listed, runtime_code};
}

// The error code for the exception in flight (call only inside a catch
// block). A null or malformed argument is always 60.
inline error_code current_exception_code(const frame_options& options = {}) {
    return code_of_current_exception(options);
}

// True when the exception in flight is of a kind in `listed` (call only
// inside a catch block).
inline bool current_exception_listed(unsigned listed) {
    return (current_exception_kind() & listed) != 0;
}

template <class E>
bool current_exception_is() {
    try {
        throw;
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Sets the last error for the exception in flight; see above.
void set_error_from_current_exception(const frame_options& options = {});

// The common frame: returns `failure` with EC_NOT_INITIALIZED when the
// library is not initialised; otherwise runs `body` under the API lock and
// returns its result, or `failure` with the last error set when it throws.
// A call its caller gave up (call_interrupted) returns `failure` and sets no
// code: it did not fail, it was ended.
template <class R, class Body>
R api_call(R failure, Body&& body, const frame_options& options = {}) {
    globals* registry = globals::get();
    if (!registry->is_Initialized()) {
        set_last_error(EC_NOT_INITIALIZED);
        return failure;
    }
    try {
        vxn::LockGuard<vxn::Mutex> lock(registry->api_mutex);
        return std::forward<Body>(body)();
    } catch (const call_interrupted&) {
        return failure;
    } catch (...) {
        set_error_from_current_exception(options);
        return failure;
    }
}

// The same frame without the initialisation check, for the few functions
// that work in every state.
template <class R, class Body>
R api_call_any_state(R failure, Body&& body, const frame_options& options = {}) {
    try {
        vxn::LockGuard<vxn::Mutex> lock(globals::get()->api_mutex);
        return std::forward<Body>(body)();
    } catch (...) {
        set_error_from_current_exception(options);
        return failure;
    }
}

// Streams a pointed-to value for a request record, or "null".
template <class T>
struct shown {
    const T* pointer;
};
template <class T>
shown<T> show(const T* pointer) {
    return shown<T>{pointer};
}
template <class T>
std::ostream& operator<<(std::ostream& os, shown<T> value) {
    if (value.pointer == nullptr)
        return os << "null";
    return os << *value.pointer;
}
inline const char* show_text(const char* text) {
    return text != nullptr ? text : "null";
}

}  // namespace vxn
