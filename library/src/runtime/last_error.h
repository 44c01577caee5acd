// The code of the last failure, which getLastError reports. Written by the
// exported functions' frame, the asynchronous tasks and the two background
// threads (the dispatcher for what the boards' data showed, the LAN resolver
// for what happened to a chain); the parts below them report their failures
// to their callers instead. An atomic: any thread, no lock.
#pragma once

#include "VXN_DPP.h"

namespace vxn {

// Logs "Set last error to: <code>" and stores the code.
void set_last_error(error_code code);
error_code last_error();

}  // namespace vxn
