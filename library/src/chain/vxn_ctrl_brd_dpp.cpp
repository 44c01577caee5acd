/*
 * Drives one board of a chain through the chain's register_access, addressing its own index for
 * ordinary reads and writes. Most setters read the register first and write it back with only
 * their own bits replaced, so the fields they do not own survive. The shared board_data is told
 * the mode, spectrum depth, waveform sizes and the start of acquisition, so the data side follows
 * what the board was set to. running_ caches the last acquisition state, refreshed from
 * ACQ_CONTROL by is_running and init. Flash and network writes go to the chain directly, to a
 * broadcast address or to board 0.
 */
#include "vxn_ctrl_brd_dpp.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "answer_registry.h"
#include "ip_configuration.h"
#include "register_access.h"
#include "register_map.h"
#include "vxn/configuration_limits.h"

// The firmware release is taken as given and kept; no register is read here.
vxn_ctrl_brd_dpp::vxn_ctrl_brd_dpp(register_access* chain, unsigned short index, unsigned int major,
                                   unsigned int minor, unsigned int patch, unsigned int type,
                                   std::shared_ptr<board_data> data)
    : chain_(chain),
      index_(index),
      fw_major_(major),
      fw_minor_(minor),
      fw_patch_(patch),
      fw_type_(type),
      data_(std::move(data)) {}

vxn_ctrl_brd_dpp::~vxn_ctrl_brd_dpp() = default;

// Returns the values stored at construction, without asking the board.
void vxn_ctrl_brd_dpp::get_fw_release(unsigned int& major, unsigned int& minor, unsigned int& patch,
                                      unsigned int& type) {
    major = fw_major_;
    minor = fw_minor_;
    patch = fw_patch_;
    type = fw_type_;
}

std::vector<unsigned int> vxn_ctrl_brd_dpp::read(unsigned short address, unsigned short count) {
    return chain_->read(address, index_, count, false);
}

std::vector<unsigned int> vxn_ctrl_brd_dpp::write(unsigned short address,
                                                  const std::vector<unsigned int>& words) {
    return chain_->write(address, index_, words, false);
}

boards::result vxn_ctrl_brd_dpp::is_running() {
    const auto words = read(reg::ACQ_CONTROL);
    // An empty answer counts as not running instead of failing.
    const unsigned int running = !words.empty() && (words[0] & reg::ACQ_RUNNING_BIT) ? 1 : 0;
    running_ = running != 0;
    return {boards::READ, {running}};
}

void vxn_ctrl_brd_dpp::init() {
    is_running();
}

// The raw LINK_STATUS word; reg::LINK_SLAVE_READY names the bits that show a calibrated next
// board.
boards::result vxn_ctrl_brd_dpp::get_slave_conn_complete() {
    return {boards::READ, read(reg::LINK_STATUS)};
}

// --- Acquisition control --------------------------------------------------------

unsigned int vxn_ctrl_brd_dpp::read_register(unsigned short address) {
    const auto words = read(address);
    // With no word there is nothing to merge, so the read-modify-write setters stop here before
    // writing anything.
    if (words.empty())
        throw boards::comm_error(index_, 0);
    return words[0];
}

void vxn_ctrl_brd_dpp::write_checked(unsigned short address,
                                     const std::vector<unsigned int>& words) {
    check_answer(write(address, words));
}

boards::result vxn_ctrl_brd_dpp::disableBoard(bool disable) {
    const unsigned int old = read_register(reg::MAP_GATING);
    // Only bit 31 changes; the map points, gating and code bits go back as they were read.
    const auto answer = write(reg::MAP_GATING, {(old & ~reg::BOARD_DISABLED_BIT) |
                                                (disable ? reg::BOARD_DISABLED_BIT : 0)});
    return {boards::WRITE, answer};
}

boards::result vxn_ctrl_brd_dpp::select_mode(unsigned short mode) {
    if (mode > boards::LIST_WAVE_MODE)
        throw std::out_of_range("select_mode: mode");
    const unsigned int old = read_register(reg::MODE_CONFIG);
    data_->select_mode(mode);
    // The mode replaces bits 0-2; decimation, trigger, depth and level bits are kept.
    const auto answer = write(reg::MODE_CONFIG, {mode | (old & ~reg::MODE_MASK)});
    check_answer(answer);
    return {boards::WRITE, answer};
}

boards::result vxn_ctrl_brd_dpp::set_spect_depth(unsigned short depth) {
    unsigned int depth_bits = 0;
    // 4096 is the setting with neither depth bit: 1024 sets bit 12, 2048 bit 11, and both are
    // cleared first.
    switch (depth) {
        case 1024:
            depth_bits = reg::DEPTH_1024_BIT;
            break;
        case 2048:
            depth_bits = reg::DEPTH_2048_BIT;
            break;
        case 4096:
            break;
        default:
            throw std::out_of_range("set_spect_depth: depth");
    }
    const unsigned int old = read_register(reg::MODE_CONFIG);
    const auto answer = write(reg::MODE_CONFIG,
                              {(old & ~(reg::DEPTH_1024_BIT | reg::DEPTH_2048_BIT)) | depth_bits});
    check_answer(answer);
    // board_data takes the new depth only after the board's answer was checked.
    data_->set_spect_depth(depth);
    return {boards::WRITE, answer};
}

boards::result vxn_ctrl_brd_dpp::setMapPoints(unsigned int map_points) {
    // More points would spill into the gating and disable bits.
    if (map_points > reg::MAP_POINTS_MASK)
        throw std::out_of_range("setMapPoints: map_points");
    const unsigned int old = read_register(reg::MAP_GATING);
    const auto answer = write(reg::MAP_GATING, {(old & ~reg::MAP_POINTS_MASK) | map_points});
    check_answer(answer);
    return {boards::WRITE, answer};
}

boards::result vxn_ctrl_brd_dpp::run() {
    const unsigned int old = read_register(reg::ACQ_CONTROL);
    // Bits 0-1 hold the command; with old 0x6 the word written is 0x5, higher bits kept.
    const auto answer = write(reg::ACQ_CONTROL, {(old & ~3u) | 1u});
    running_ = true;
    data_->start_flags();
    return {boards::WRITE, answer};
}

boards::result vxn_ctrl_brd_dpp::stop() {
    boards::result result{boards::WRITE, {1}};
    // Only board 0 is sent the stop command; any other board returns {1} and only clears running_.
    if (index_ == 0)
        result.second = write(reg::ACQ_CONTROL, {reg::ACQ_STOP_COMMAND});
    running_ = false;
    return result;
}

void vxn_ctrl_brd_dpp::check_waveform(unsigned short dec_ratio, unsigned int trig_level,
                                      bool list_wave, unsigned short length) {
    namespace limit = vxn::acquisition_limits;
    // list_wave picks which setter's name the exception carries.
    if (dec_ratio > limit::decimation_max)
        throw std::out_of_range(list_wave ? "set_listwaveform: dec_ratio"
                                          : "set_waveform: dec_ratio");
    if (trig_level > limit::trigger_level_max)
        throw std::out_of_range(list_wave ? "set_listwaveform: trig_level"
                                          : "set_waveform: trig_level");
    // A list waveform length must also be a whole number of steps within its range.
    if (list_wave && (length < limit::listwave_length_min || length > limit::listwave_length_max ||
                      length % limit::listwave_length_step != 0))
        throw std::out_of_range("set_listwaveform: length");
    if (!list_wave && (length < limit::waveform_length_min || length > limit::waveform_length_max))
        throw std::out_of_range("set_waveform: length");
}

namespace {

// MODE_CONFIG with the waveform settings: keeps the mode bits, clears the
// depth bits.
unsigned int waveform_mode_word(unsigned int old, unsigned short dec_ratio, unsigned int trig_mask,
                                unsigned int trig_level) {
    // With dec_ratio 4, trig_mask 1, trig_level 100 and mode 2 in old, this gives 0x18 + 0x100 + 2
    // + 0x640000 = 0x0064011A.
    return ((static_cast<unsigned int>(dec_ratio - 1) * 8) & 0xF8) + ((trig_mask * 256) & 0x700) +
           (old & reg::MODE_MASK) + (trig_level << 16);
}

}  // namespace

boards::result vxn_ctrl_brd_dpp::set_waveform(unsigned short dec_ratio, unsigned int trig_mask,
                                              unsigned int trig_level, unsigned short length) {
    check_waveform(dec_ratio, trig_level, false, length);
    const unsigned int old = read_register(reg::MODE_CONFIG);
    // The data buffer grows by 16384 per length unit: a length of 2 reserves 32768.
    data_->resize_waveform(size_t(length) * 16384);
    // Two words from MODE_CONFIG: the second fills WAVE_LENGTH with length - 1 in bits 0-10.
    const auto answer =
        write(reg::MODE_CONFIG, {waveform_mode_word(old, dec_ratio, trig_mask, trig_level),
                                 (static_cast<unsigned int>(length) - 1) & 0x7FF});
    check_answer(answer);
    return {boards::WRITE, answer};
}

boards::result vxn_ctrl_brd_dpp::set_list_waveform(unsigned short dec_ratio, unsigned int trig_mask,
                                                   unsigned int trig_level, unsigned short length,
                                                   unsigned short wave_extra) {
    check_waveform(dec_ratio, trig_level, true, length);
    const unsigned int old = read_register(reg::MODE_CONFIG);
    data_->set_list_wave_length(length);
    const auto answer =
        write(reg::MODE_CONFIG, {waveform_mode_word(old, dec_ratio, trig_mask, trig_level),
                                 ((static_cast<unsigned int>(length) - 1) & 0x7FF) |
                                     ((unsigned(wave_extra) << 11) & 0x3FF800)});
    check_answer(answer);
    return {boards::WRITE, answer};
}

// --- Flash and network settings ------------------------------------------------------

namespace {
unsigned short flash_target(unsigned short own, unsigned int n) {
    // For n boards the address is 159 + n, so one command reaches the whole chain; n = 4 gives
    // 163.
    return static_cast<unsigned short>(n != 0 ? register_access::last_unicast_address + n : own);
}
}  // namespace

unsigned int vxn_ctrl_brd_dpp::EraseFlashSector(unsigned int address, unsigned int n) {
    const unsigned short target = flash_target(index_, n);
    // Each erase and each page program is preceded by its own write-enable command.
    chain_->write(reg::FLASH_COMMAND, target, {reg::FLASH_WRITE_ENABLE}, false);
    // The byte address is added into bits 0-23, below the opcode.
    chain_->write(reg::FLASH_COMMAND, target, {reg::FLASH_SECTOR_ERASE + address}, false);
    // The flash takes up to a second per sector and cannot be asked whether
    // it is done. Closing the library ends the wait (and the programming).
    if (!chain_->answers().pause_unless_closed(std::chrono::seconds(1)))
        throw boards::comm_error(index_, 0);
    return 0;
}

unsigned int vxn_ctrl_brd_dpp::WriteFlashPage(unsigned int address, const unsigned int* words,
                                              unsigned int n) {
    const unsigned short target = flash_target(index_, n);
    chain_->write(reg::FLASH_COMMAND, target, {reg::FLASH_WRITE_ENABLE}, false);
    std::vector<unsigned int> program{reg::FLASH_PAGE_PROGRAM + address};
    // Exactly 64 words, one 256-byte page, are copied, so `words` must hold at least that many.
    program.insert(program.end(), words, words + 64);
    chain_->write(reg::FLASH_COMMAND, target, program, false);
    return 0;
}

void vxn_ctrl_brd_dpp::write_IP_config(const std::vector<unsigned char>& ip,
                                       const std::vector<unsigned char>& mask,
                                       const std::vector<unsigned char>& gateway,
                                       const std::vector<unsigned char>& mac) {
    // block throws std::out_of_range for a wrongly sized vector before any word is written.
    for (const uint32_t word : vxn::ip_configuration::block(ip, mask, gateway, mac)) {
        // Every word goes to board 0 whatever index_ is, and is committed with a 1 in
        // NET_CONFIG_STROBE before the next word, so the board receives the nine words in block
        // order.
        check_answer(chain_->write(reg::NET_CONFIG_DATA, 0, {word}, false));
        check_answer(chain_->write(reg::NET_CONFIG_STROBE, 0, {1}, false));
        read(reg::NET_CONFIG_STROBE);
    }
}
