// The network settings of a master board: the dotted texts an application
// gives, the MAC address derived from them, and the 36-byte block the board
// takes as nine words. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vxn::ip_configuration {

constexpr unsigned block_words = 9;

// The first four '.'-separated numbers of `text`, each cut to its low 8 bits
// (pieces after the fourth are ignored). Throws std::out_of_range "IP
// configuration" for fewer than four pieces or a piece that is not a number.
std::vector<unsigned char> parse(const std::string& text);

// 02:56:58:00:00 and the last byte of the address: a locally administered
// MAC that differs between the boards of one subnet.
std::vector<unsigned char> mac_for(const std::vector<unsigned char>& ip);

// Gateway, mask, MAC, address, the four TCP ports 8000-8003 (most
// significant byte first) and ten zero bytes; word k holds bytes 4k..4k+3,
// byte 4k least significant. Each vector must have its full length (4 bytes,
// 6 for the MAC): std::out_of_range otherwise.
std::array<uint32_t, block_words> block(const std::vector<unsigned char>& ip,
                                        const std::vector<unsigned char>& mask,
                                        const std::vector<unsigned char>& gateway,
                                        const std::vector<unsigned char>& mac);

}  // namespace vxn::ip_configuration
