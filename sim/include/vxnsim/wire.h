// Bytes on the wire between a host and a chain's master board: the request
// frames a host sends (with their byte stuffing) and the unstuffed frames a
// board sends back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vxn/wire.h"

namespace vxnsim {
namespace wire {

// The frames' markers and codes (DTE_CMD, CMD_READ, DATA_MAP, ...), which
// the library speaks too.
using namespace vxn::wire;

constexpr std::size_t header_size = 8;
constexpr std::size_t block_size = 1460;
constexpr std::size_t stripe_size = 2 * block_size;
constexpr unsigned port_count = 4;
constexpr uint16_t first_port = 8000;
// Largest payload a 24-bit word count can announce.
constexpr uint32_t max_payload_words = 0xFFFFFF;

inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint32_t get_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Writes the 8-byte header of a board frame. Throws std::length_error when
// the word count does not fit the 24-bit length field.
void encode_header(uint8_t* out, uint8_t code, uint8_t board, uint8_t packet_id,
                   uint32_t payload_words);

// A whole board frame: header plus the words, most significant byte first.
std::vector<uint8_t> make_frame(uint8_t code, uint8_t board, uint8_t packet_id,
                                const std::vector<uint32_t>& words);

// A whole board frame around a payload given as bytes (a multiple of 4;
// std::invalid_argument otherwise).
std::vector<uint8_t> make_frame_bytes(uint8_t code, uint8_t board, uint8_t packet_id,
                                      const std::vector<uint8_t>& payload);

// True when the three bytes at p are a board frame header start.
inline bool is_header_at(const uint8_t* p) {
    return p[0] == PKT_START_HIGH_BYTE && p[1] == PKT_START_LOW_BYTE && (p[2] & 0xF0) == 0xD0;
}

}  // namespace wire
}  // namespace vxnsim
