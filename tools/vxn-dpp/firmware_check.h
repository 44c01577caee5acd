// The firmware container vxn-dpp is to flash, opened before any chain is
// connected: the library only finds out on the task that programs the
// flash, and then tells every fault by one code.
#pragma once

#include <string>

namespace vxntool {

struct FirmwareFault {
    // What keeps the container from being programmed, as the rest of a
    // sentence that begins with its name ("is empty", "has been altered
    // ..."); empty when the library would program it.
    std::string text;
    // The code the library's programming task would answer with.
    unsigned short code = 0;
};

// Opens the container at `path` as the library does before it programs the
// flash, with the passphrase the library would use.
FirmwareFault firmware_fault(const std::string& path);

}  // namespace vxntool
