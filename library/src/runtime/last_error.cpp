#include "last_error.h"

#include <atomic>

#include "Boost_Log.h"

namespace vxn {

namespace {
std::atomic<error_code> stored{EC_NONE};
}  // namespace

void set_last_error(error_code code) {
    VXN_LOG("Global", WAR) << "Set last error to: " << static_cast<int>(code);
    stored = code;
}

error_code last_error() {
    return stored.load();
}

}  // namespace vxn
