// Board registers and DPP parameter numbers. Every register is 32 bits wide;
// a write of k words at address a fills registers a .. a+k-1.
#pragma once

#include <cstdint>

#include "vxn/wire.h"

namespace reg {

constexpr unsigned short FW_RELEASE = 0;          // 16-23 major, 8-15 minor, 0-7 patch, 24-31 type
constexpr unsigned short DPP_PARAM_INDEX = 1;     // first word of the parameter window
constexpr unsigned short DPP_PARAM_VALUE = 2;     // second word
constexpr unsigned short DPP_PARAM_STROBE = 3;    // 1 commits index and value
constexpr unsigned short ACQ_CONTROL = 4;         // 0-1 command; 2 (read) acquiring
constexpr unsigned short ACQ_TIME = 5;            // acquisition time, ms
constexpr unsigned short MODE_CONFIG = 7;         // mode, decimation, trigger, depth, level
constexpr unsigned short WAVE_LENGTH = 8;         // 0-10 length - 1; 11-21 list-wave extra
constexpr unsigned short MAP_GATING = 9;          // 0-23 points; 24 gating; 25-27 code; 31 off
constexpr unsigned short TIME_PER_SPECTRUM = 10;  // ms per spectrum or map point
constexpr unsigned short NET_CONFIG_DATA = 11;    // one word of the network block
constexpr unsigned short NET_CONFIG_STROBE = 13;  // 1 commits the word
constexpr unsigned short LINK_STATUS = 14;        // chain link bits, see below
constexpr unsigned short POSITION_LIMIT = 15;     // 28-31 other_param
constexpr unsigned short TIMESTAMP_CONFIG = 16;   // offsets and time-stamp delay
constexpr unsigned short INPUT_CONFIG = 17;       // input coupling; bit 2 emulator
constexpr unsigned short FLASH_COMMAND = 18;      // opcode << 24 | byte address
constexpr unsigned short FLASH_DATA = 19;         // word fetched by the last read

// ACQ_CONTROL
constexpr unsigned int ACQ_RUNNING_BIT = 1u << 2;
constexpr unsigned int ACQ_STOP_COMMAND = 2;

// LINK_STATUS
constexpr unsigned int LINK_DRR_CALIB_DONE = 1u << 0;
constexpr unsigned int LINK_SX_BOARD_PRESENT = 1u << 1;
constexpr unsigned int LINK_DX_BOARD_PRESENT = 1u << 2;
constexpr unsigned int LINK_SERDES_CALIB_DONE_SX = 1u << 3;
constexpr unsigned int LINK_SERDES_CALIB_DONE_DX = 1u << 4;
constexpr unsigned int LINK_DX_BOARD_IS_MASTER = 1u << 6;
// A next board is present and its link calibrated.
constexpr unsigned int LINK_SLAVE_READY = LINK_DX_BOARD_PRESENT | LINK_SERDES_CALIB_DONE_SX;

// MODE_CONFIG
constexpr unsigned int MODE_MASK = 0x7;
constexpr unsigned int DEPTH_2048_BIT = 1u << 11;
constexpr unsigned int DEPTH_1024_BIT = 1u << 12;

// MAP_GATING
constexpr unsigned int MAP_POINTS_MASK = 0x00FFFFFF;
constexpr unsigned int GATING_ENABLE_BIT = 1u << 24;
constexpr unsigned int BOARD_DISABLED_BIT = 1u << 31;

// FLASH_COMMAND: a flash opcode in bits 24-31; the commands that take a byte
// address have it added.
constexpr unsigned int flash_command(vxn::wire::flash_opcode opcode) {
    return unsigned{static_cast<uint8_t>(opcode)} << 24;
}
constexpr unsigned int FLASH_WRITE_ENABLE = flash_command(vxn::wire::flash_opcode::write_enable);
constexpr unsigned int FLASH_SECTOR_ERASE = flash_command(vxn::wire::flash_opcode::sector_erase);
constexpr unsigned int FLASH_PAGE_PROGRAM = flash_command(vxn::wire::flash_opcode::page_program);
constexpr unsigned int FLASH_READ = flash_command(vxn::wire::flash_opcode::read_word);

// Value of dpp_param::CONFIGURED once a configuration was written completely.
constexpr unsigned int CONFIGURED_MARK = 0x028757B2;

}  // namespace reg

// DPP parameter numbers: written through DPP_PARAM_INDEX, DPP_PARAM_VALUE and
// DPP_PARAM_STROBE. Times are in 8 ns samples, thresholds in ADC units. Some
// numbers carry two settings: the fast filter's plain, the energy filter's (or
// a second one) with bit 28 set. configure writes each FIXED_ one the same
// value every time; the library gives them no other meaning.
namespace dpp_param {

constexpr unsigned short CONFIGURED = 16;        // reg::CONFIGURED_MARK, written last
constexpr unsigned short TAIL_COEFFICIENT = 98;  // ballistic correction, 2^-18 steps, signed
constexpr unsigned short RESET_THRESHOLD = 127;  // preamplifier reset detection, ADC units
// Bit 24 for negative-going pulses; the same value + 4, then + 1, closes a
// configuration.
constexpr unsigned short POLARITY = 128;
constexpr unsigned short ZERO_PEAK_PERIOD = 142;  // zero-energy events, 8 us units; bit 31 on
constexpr unsigned short FIXED_148 = 148;         // always 3
constexpr unsigned short PEAKING_TIME = 149;      // energy filter, samples, bit 28 set
constexpr unsigned short FLAT_TOP = 150;          // fast filter's; with bit 28 the energy filter's
constexpr unsigned short FAST_THRESHOLD = 152;    // fast threshold / gain x fast peaking time
constexpr unsigned short ENERGY_WINDOW = 153;     // 2 x (flat top + peaking time), bit 28 set
constexpr unsigned short FAST_FLAT_TOP_HALF = 154;  // half the fast flat top rounded up; 0 for 1
constexpr unsigned short FAST_PEAKING_TIME = 156;   // samples
// The energy filter's peaking time instead of PEAKING_TIME when a maximum is
// set; bit 28 set.
constexpr unsigned short PEAKING_TIME_UNDER_MAX = 157;
constexpr unsigned short MAX_PEAKING_TIME = 158;     // samples, 0 for none; bit 28 set
constexpr unsigned short RESET_RECOVERY_TIME = 162;  // samples
// Energy threshold / gain x peaking time x 4; with bit 28 the second
// threshold (the peaking time cut to 20).
constexpr unsigned short ENERGY_THRESHOLD = 165;
constexpr unsigned short FIXED_175 = 175;  // always 1
constexpr unsigned short FIXED_181 = 181;  // always 0
// 2^24 x gain / peaking time (2^16 x gain with a maximum peaking time),
// plus 2^28.
constexpr unsigned short GAIN = 184;
constexpr unsigned short FIXED_185 = 185;        // always 0
constexpr unsigned short BASE_OFFSET = 205;      // ADC units + 2^16 with decay correction, else 0
constexpr unsigned short RISE_TIME_LIMIT = 207;  // dpp_math::rise_time_figure; 0xFFFFFF none
constexpr unsigned short DECAY_FACTOR = 209;     // decay per sample x 2^25; 0 off
constexpr unsigned short OVERFLOW_RECOVERY_TIME = 210;  // samples
// The baseline filter runs up to eight stages k (0-7) of their own lengths.
constexpr unsigned short BASELINE_FIRST_LENGTH = 211;  // length of the first stage in use
constexpr unsigned short BASELINE_LAST_LENGTH = 212;   // length of the last stage in use
// The line-fit weights of stage k at these + 4 k (dpp_math::baseline_weights):
// the high and low words of X, then of Y.
constexpr unsigned short BASELINE_X_HIGH = 213;
constexpr unsigned short BASELINE_X_LOW = 214;
constexpr unsigned short BASELINE_Y_HIGH = 215;
constexpr unsigned short BASELINE_Y_LOW = 216;
constexpr unsigned short BASELINE_STAGE_LENGTH = 245;  // + k: samples, 0 unused
constexpr unsigned short BASELINE_ENABLE = 253;      // 1 uses the stages; 0 while they are written
constexpr unsigned short BASELINE_STROBE = 254;      // 1 then 0: the board takes the stages
constexpr unsigned short BASELINE_LAST_STAGE = 255;  // k of the last stage in use

}  // namespace dpp_param
