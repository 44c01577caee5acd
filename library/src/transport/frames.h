// Request frames sent to a chain's master, and the constants of the frames it
// sends back.
#pragma once

#include <cstdint>
#include <vector>

#include "vxn/wire.h"

// The markers and codes of the frames, which the simulator speaks too.
namespace commands = vxn::wire;

// Builds a register read request: `count` registers of `board` from
// `address`. Board, address and count are cut to their low 8 bits, as the
// frame carries one byte for each.
std::vector<uint8_t> build_read_frame(unsigned short board, unsigned short address,
                                      unsigned short count, uint8_t packet_id);

// Builds a register write request of `words` to `board` from `address`.
std::vector<uint8_t> build_write_frame(unsigned short board, unsigned short address,
                                       const std::vector<unsigned int>& words, uint8_t packet_id);

// The global reset sequence: closes any frame the board may be decoding, then
// resets the whole chain. Not answered.
std::vector<uint8_t> build_reset_frame();
