// The bytes that mark and name the frames between a host and a chain's master
// board, and the opcodes of the boards' serial flash: written once for the
// two sides that speak them, the library's transport (frames.h, register_map.h)
// and the board simulator (vxnsim/wire.h, vxnsim/nor_flash.h). Constants only:
// each side builds and parses frames with code of its own, so the simulator
// stays the library's independent peer in everything but these numbers.
#pragma once

#include <cstdint>

namespace vxn {
namespace wire {

// A request frame (host to board) is byte-stuffed between two markers.
constexpr uint8_t DTE_CMD = 0xDD;   // escape: starts a start or stop marker; doubled in a body
constexpr uint8_t DTE_STRT = 0xAA;  // DTE_CMD DTE_STRT starts a frame
constexpr uint8_t DTE_STOP = 0x55;  // DTE_CMD DTE_STOP ends a frame
constexpr uint8_t RESET = 0xEE;     // DD 55 DD EE resets the whole chain; not answered

// Every frame, either way, begins with these two bytes and its code.
constexpr uint8_t PKT_START_HIGH_BYTE = 0xAA;
constexpr uint8_t PKT_START_LOW_BYTE = 0xEE;
constexpr uint8_t CMD_READ = 0xD0;   // a register read, and its answer
constexpr uint8_t CMD_WRITE = 0xD1;  // a register write, and its acknowledgement

// Codes of the frames a board sends on its own during an acquisition.
constexpr uint8_t DATA_SPECTRUM = 0xD2;
constexpr uint8_t DATA_WAVEFORM = 0xD3;
constexpr uint8_t DATA_LIST = 0xD4;
constexpr uint8_t DATA_LIST_WAVE = 0xD5;
constexpr uint8_t DATA_MAP = 0xD6;

// Opcodes of the serial flash, in bits 24-31 of a FLASH_COMMAND word (the
// byte address, for the commands that take one, below them).
enum class flash_opcode : uint8_t {
    write_enable = 0x06,
    write_disable = 0x04,
    sector_erase = 0xD8,
    page_program = 0x02,
    read_word = 0x03,
};

}  // namespace wire
}  // namespace vxn
