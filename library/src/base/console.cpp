#include "console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Boost_Log.h"

namespace vxn {

bool console_quiet() {
    const char* value = std::getenv("VXN_DPP_QUIET");
    return value != nullptr && std::strcmp(value, "0") != 0;
}

void console_line(const char* channel, const std::string& line) {
    VXN_LOG(channel, INF) << line;
    if (console_quiet())
        return;
    // One write per line, so that lines of several threads never interleave
    // inside each other.
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

}  // namespace vxn
