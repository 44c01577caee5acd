// The code of the last failure, which getLastError reports. Written by the
// exported functions' frame, the asynchronous tasks and the two background
// threads (the dispatcher for what the boards' data showed, the LAN resolver
// for what happened to a chain); the parts below them report their failures
// to their callers instead. An atomic: any thread, no lock.
//
// Each thread also keeps the code it set last, apart from the others: the
// process-wide code of a call may be overwritten by another thread (a task's
// failure, the dispatcher) before its caller reads it. The Python module
// clears it before each call and reads it after, so that a script learns
// what that one call set, and nothing older.
#pragma once

#include "VXN_DPP.h"

namespace vxn {

// Logs "Set last error to: <code>" and stores the code, process-wide and as
// the calling thread's code.
void set_last_error(error_code code);
error_code last_error();

// The code the calling thread set last since it last cleared it; EC_NONE
// when it set none.
error_code thread_error();
void clear_thread_error();

}  // namespace vxn
