// The chain operations that change what the boards keep: their firmware and
// the master's network settings.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Boost_Log.h"
#include "exceptions.h"
#include "firmware_file.h"
#include "vxn_ctrl_brd_dpp.h"
#include "vxn_ctrl_brd_dpp_chain.h"

namespace {

// The erased area: fifteen 64 KiB sectors.
constexpr unsigned int sector_bytes = 0x10000;
constexpr unsigned int erased_bytes = vxn::firmware::erased_bytes;
constexpr unsigned int page_bytes = 256;
// Programming runs on while p < E + 10: a page whose first bytes are still
// inside the image, and then some.
constexpr unsigned int page_margin = 10;

}  // namespace

void vxn_ctrl_brd_dpp_chain::set_progress(float value) {
    // The values are single precision on purpose: applications compare them
    // with what they have always been shown.
    if (links_.progress)
        links_.progress(static_cast<double>(value));
}

boards::result vxn_ctrl_brd_dpp_chain::load_firmware(bool, std::string, unsigned short) {
    // Bitstreams are loaded directly only over a link this library does not
    // drive; over TCP/IP new firmware goes through the flash.
    throw fw_unsupported();
}

boards::result vxn_ctrl_brd_dpp_chain::flash_firmware(std::string path, unsigned short board) {
    const vxn::firmware::word_image image = vxn::firmware::read_file(
        path, vxn::firmware::passphrase(fw_passphrase_first_, fw_passphrase_second_));
    const unsigned long long end = static_cast<unsigned long long>(image.length) + page_margin;
    set_progress(0.03f);

    // Everything is refused before the first flash command: a half-erased
    // flash leaves a board that no longer starts.
    std::shared_ptr<vxn_ctrl_brd_dpp> target;
    unsigned int n = 0;
    if (board == all_boards) {
        target = board_at(0, "flash_firmware: Board");
        n = boards_in_chain();
        if (!has_broadcast_address())
            throw std::out_of_range("flash_firmware: no broadcast address");
    } else {
        target = board_at(board, "flash_firmware: Board");
    }
    if (end > erased_bytes)
        throw std::out_of_range("flash_firmware: image larger than the erased area");

    for (unsigned int a = 0; a < erased_bytes; a += sector_bytes) {
        target->EraseFlashSector(a, n);
        set_progress(static_cast<float>(a + 1) * 0.35f / 983040.0f + 0.03f);
    }
    for (unsigned int p = 0; p < end; p += page_bytes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        target->WriteFlashPage(p, image.words.data() + p / 4, n);
        set_progress(static_cast<float>(p) * 0.42f / static_cast<float>(end) + 0.38f);
    }
    // Just below 1: the flash is written, but the board runs the new firmware
    // only after it is restarted.
    set_progress(0.99999994f);
    return {boards::WRITE, {0}};
}

boards::result vxn_ctrl_brd_dpp_chain::write_IP_configuration(std::vector<unsigned char> ip,
                                                              std::vector<unsigned char> mask,
                                                              std::vector<unsigned char> gateway,
                                                              std::vector<unsigned char> mac) {
    if (!initialized_)
        throw fw_unsupported();
    if (is_running(0).second.at(0) == 1)
        throw running_error();
    board_at(0, "write_IP_configuration: Board")->write_IP_config(ip, mask, gateway, mac);
    return {boards::WRITE, {1}};
}
