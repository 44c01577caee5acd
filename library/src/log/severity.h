// The severity of a log record: shared by the logging front end and the
// sinks that write the records out.
#pragma once

#include <ostream>

enum severity_level { VRB = 0, TRC = 1, DBG = 2, INF = 3, WAR = 4, ERR = 5 };

// Writes the label ("VRB" ... "ERR"), or the number for a value outside 0-5.
std::ostream& operator<<(std::ostream& os, severity_level level);
