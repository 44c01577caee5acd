// The few lines the library prints on the host's standard output (chain
// discovery, unexpected command failures). A program that writes its own data
// to standard output (`prog > spectrum.csv`) silences them with the
// environment variable VXN_DPP_QUIET set to anything but "0"; the lines are
// always kept in the diagnostic log as well.
#pragma once

#include <string>

namespace vxn {

// True while VXN_DPP_QUIET is set to a value other than "0" (read at every
// call, so that a program may set it at any time before the lines come).
bool console_quiet();

// Writes `line` (without its line feed) to the diagnostic log on `channel`,
// then, unless quiet, the line and a line feed to standard output in one
// piece, flushed.
void console_line(const char* channel, const std::string& line);

}  // namespace vxn
