/*
 * Keeps the last error code twice: once in an atomic shared by all threads, which last_error
 * reads, and once in a thread_local per thread, which clear_thread_error resets to EC_NONE.
 */
#include "last_error.h"

#include <atomic>

#include "Boost_Log.h"

namespace vxn {

namespace {
std::atomic<error_code> stored{EC_NONE};
thread_local error_code stored_by_this_thread = EC_NONE;
}  // namespace

void set_last_error(error_code code) {
    VXN_LOG("Global", WAR) << "Set last error to: " << static_cast<int>(code);
    stored = code;
    stored_by_this_thread = code;
}

error_code last_error() {
    return stored.load();
}

error_code thread_error() {
    return stored_by_this_thread;
}

void clear_thread_error() {
    stored_by_this_thread = EC_NONE;
}

}  // namespace vxn
