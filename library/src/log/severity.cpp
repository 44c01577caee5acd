/*
 * Writes a severity level to a stream as its three-letter label, or as its plain number when it
 * has none.
 */
#include "severity.h"

#include <iterator>

std::ostream& operator<<(std::ostream& os, severity_level level) {
    static const char* const labels[] = {"VRB", "TRC", "DBG", "INF", "WAR", "ERR"};
    const int value = static_cast<int>(level);
    if (value >= 0 && value < static_cast<int>(std::size(labels))) {
        return os << labels[value];
    }
    return os << value;
}
