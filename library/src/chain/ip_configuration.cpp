/*
 * Turns an application's dotted network texts into bytes and packs them into the nine words a
 * master board takes. parse gives the address, mask and gateway bytes, mac_for derives the MAC
 * from the address's last byte, and block lays all of them out with the TCP ports.
 */
#include "ip_configuration.h"

#include <stdexcept>

#include "utilities.h"

namespace vxn::ip_configuration {

std::vector<unsigned char> parse(const std::string& text) {
    const std::vector<std::string> pieces = cutStrings(text, '.');
    if (pieces.size() < 4)
        throw std::out_of_range("IP configuration");
    std::vector<unsigned char> bytes;
    for (size_t k = 0; k < 4; ++k) {
        int value = 0;
        try {
            // Each piece is then cut to its low 8 bits, so "300" gives 44 and "-1" gives 255.
            value = std::stoi(pieces[k]);
        } catch (const std::logic_error&) {
            // Not a number, or not one an int holds: nothing may be sent.
            throw std::out_of_range("IP configuration");
        }
        bytes.push_back(static_cast<unsigned char>(value & 0xFF));
    }
    return bytes;
}

std::vector<unsigned char> mac_for(const std::vector<unsigned char>& ip) {
    // at() throws std::out_of_range when the address has fewer than four bytes.
    return {0x02, 'V', 'X', 0x00, 0x00, ip.at(3)};
}

std::array<uint32_t, block_words> block(const std::vector<unsigned char>& ip,
                                        const std::vector<unsigned char>& mask,
                                        const std::vector<unsigned char>& gateway,
                                        const std::vector<unsigned char>& mac) {
    if (ip.size() != 4 || mask.size() != 4 || gateway.size() != 4 || mac.size() != 6)
        throw std::out_of_range("IP configuration");
    std::array<unsigned char, 4 * block_words> bytes{};
    size_t at = 0;
    // The 18 address bytes and the 8 port bytes fill 26 of the 36, and the zero-initialised array
    // leaves the last ten zero.
    for (const auto* part : {&gateway, &mask, &mac, &ip})
        for (unsigned char b : *part) bytes[at++] = b;
    for (unsigned port = 8000; port <= 8003; ++port) {
        bytes[at++] = static_cast<unsigned char>(port >> 8);
        bytes[at++] = static_cast<unsigned char>(port & 0xFF);
    }
    std::array<uint32_t, block_words> words{};
    for (unsigned k = 0; k < block_words; ++k)
        words[k] = uint32_t(bytes[4 * k]) | uint32_t(bytes[4 * k + 1]) << 8 |
                   uint32_t(bytes[4 * k + 2]) << 16 | uint32_t(bytes[4 * k + 3]) << 24;
    return words;
}

}  // namespace vxn::ip_configuration
