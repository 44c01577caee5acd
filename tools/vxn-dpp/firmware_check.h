// The firmware container vxn-dpp is to flash, opened before any chain is
// connected: the library only finds out on the task that programs the
// flash, and then tells every fault by one code.
#pragma once

#include <string>

namespace vxntool {

// What keeps the container at `path` from being programmed, as the rest of a
// sentence that begins with its name ("is empty", "has been altered ..."), or
// "" when the library would program it. Opens it the way the library does,
// with the passphrase the library would use.
std::string firmware_fault(const std::string& path);

}  // namespace vxntool
