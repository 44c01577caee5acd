/*
 * Checks the options a chain is started with and formats a firmware release word for display.
 */
#include "vxnsim/chain_options.h"

#include <arpa/inet.h>

#include <cmath>
#include <stdexcept>

namespace vxnsim {

// True only for a dotted IPv4 address whose first byte is 127; anything inet_pton rejects gives
// false.
bool is_loopback_address(const std::string& ip) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
        return false;
    }
    return (ntohl(a.s_addr) >> 24) == 127;
}

void validate(const ChainOptions& o) {
    if (!is_loopback_address(o.ip)) {
        throw std::invalid_argument("address " + o.ip +
                                    " is not a loopback address (127.0.0.0/8); the simulator "
                                    "serves loopback addresses only");
    }
    if (o.boards < 1 || o.boards > max_boards) {
        throw std::invalid_argument("a chain has 1 to 160 boards");
    }
    // An infinite rate passes this check.
    if (!(o.count_rate > 0) || std::isnan(o.count_rate)) {
        throw std::invalid_argument("the count rate must be positive");
    }
    if (o.aux_period_ms == 0 || o.aux_period_ms > 3600000) {
        throw std::invalid_argument("the auxiliary input period must be 1 ms to 1 h");
    }
}

// Bits 16 to 23, 8 to 15 and 0 to 7 form the release and the top byte its type: 0x01020304 reads
// 2.3.4 type 1.
std::string describe_release(uint32_t v) {
    return std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
           std::to_string(v & 0xFF) + " type " + std::to_string(v >> 24);
}

}  // namespace vxnsim
