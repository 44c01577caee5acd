/*
 * Sets the last error from the exception in flight; call only inside a catch block.
 */
#include "api_frame.h"

namespace vxn {

void set_error_from_current_exception(const frame_options& options) {
    set_last_error(code_of_current_exception(options));
}

}  // namespace vxn
