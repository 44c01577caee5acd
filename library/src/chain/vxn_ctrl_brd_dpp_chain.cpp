/*
 * Implements a chain of DPP boards. It opens the connection, keeps the list of board objects,
 * reads and writes registers with each request matched to its answer, discovers the boards along
 * the chain and routes acquired data to each board's store. A read or write sends a command
 * through connection_, and wait_data then blocks on the answer registry for that packet id until
 * the answer comes or read_timeout passes. UpdateChain walks on from the last known board, adding
 * each board that answers its firmware read and following the link status word to the next board.
 * Discovery, RemoveSlaves and lookups all share board_list_, so each access in this file holds
 * boards_mutex_, and lookups hand out shared_ptr copies.
 */
#include "vxn_ctrl_brd_dpp_chain.h"

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Boost_Log.h"
#include "TCPIP_Port.h"
#include "answer_registry.h"
#include "console.h"
#include "exceptions.h"
#include "firmware_file.h"
#include "register_map.h"
#include "vxn_ctrl_brd_dpp.h"

vxn_ctrl_brd_dpp_chain::vxn_ctrl_brd_dpp_chain(std::string identifier, bool comm_protocol,
                                               links chain_links,
                                               std::shared_ptr<chain_stores> stores)
    : boards(identifier, comm_protocol),
      fw_passphrase_first_(vxn::firmware::builtin_first_half),
      fw_passphrase_second_(vxn::firmware::builtin_second_half),
      comm_protocol_(comm_protocol),
      links_(std::move(chain_links)),
      stores_(stores ? std::move(stores) : std::make_shared<chain_stores>()) {
    // Stays false for USB: no connection is made here for a USB chain, so the 200 ms wait always
    // applies to it.
    bool board_ready = false;
    if (comm_protocol != boards::USB) {
        auto port = std::make_shared<TCPIP_Port>(identifier, links_.port);
        board_ready = port->all_connected();
        connection_ = std::move(port);
    }
    // Gives the board time to set up its side of the four connections before
    // the first request. When it has accepted all four, it is set up already.
    if (!board_ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    running_ = false;
}

vxn_ctrl_brd_dpp_chain::~vxn_ctrl_brd_dpp_chain() {
    // The boards refer to the chain: they go first, then the connection.
    vxn::LockGuard<vxn::SharedMutex> lock(boards_mutex_);
    // The exclusive lock waits for any reader that still holds boards_mutex_ before the board
    // objects are released.
    board_list_.clear();
}

// --- Board list ------------------------------------------------------------------

unsigned int vxn_ctrl_brd_dpp_chain::boards_in_chain() {
    vxn::SharedLock<vxn::SharedMutex> lock(boards_mutex_);
    return static_cast<unsigned int>(board_list_.size());
}

std::shared_ptr<vxn_ctrl_brd_dpp> vxn_ctrl_brd_dpp_chain::board_at(unsigned short index,
                                                                   const char* what) {
    // The caller gets a shared_ptr copy, so the board outlives a RemoveSlaves that trims it after
    // the lock is released.
    vxn::SharedLock<vxn::SharedMutex> lock(boards_mutex_);
    if (index >= board_list_.size())
        throw std::out_of_range(what);
    return board_list_[index];
}

std::vector<std::shared_ptr<vxn_ctrl_brd_dpp>> vxn_ctrl_brd_dpp_chain::boards_snapshot() {
    // Copies the list so that callers can go over the boards and make register accesses without
    // holding the leaf lock.
    vxn::SharedLock<vxn::SharedMutex> lock(boards_mutex_);
    return board_list_;
}

void vxn_ctrl_brd_dpp_chain::RemoveSlaves(unsigned short keep) {
    // `keep` is the number of boards left: 1 keeps only the master. A `keep` at or above the size
    // changes nothing, but discovery is still marked incomplete.
    vxn::LockGuard<vxn::SharedMutex> lock(boards_mutex_);
    discovery_complete_ = false;  // the boards dropped are to be found again
    while (board_list_.size() > keep) board_list_.pop_back();
}

// --- Register access ---------------------------------------------------------------

bool vxn_ctrl_brd_dpp_chain::is_supported_daisy_chain(unsigned short board) {
    // An index outside the list throws std::out_of_range from board_at. Major 4 and above count as
    // supported, so release 4.0.0 passes and 3.9.9 does not.
    const auto b = board_at(board, "is_supported_daisy_chain: Board");
    unsigned int major = 0, minor = 0, patch = 0, type = 0;
    b->get_fw_release(major, minor, patch, type);
    return major > 3;
}

std::vector<unsigned int> vxn_ctrl_brd_dpp_chain::read(unsigned short address, unsigned short board,
                                                       unsigned short count, bool skip_checks) {
    // The firmware read of discovery skips these checks, because the board it asks about is not in
    // the list yet.
    if (!skip_checks) {
        if (board != 0 && !is_supported_daisy_chain(0))
            throw std::out_of_range("dpp_chain::write: chain unsupported");
        // With 3 boards, index 3 and above is refused, unlike write, which lets index 3 through.
        if (board >= boards_in_chain())
            throw std::out_of_range("dpp_chain::write: Board");
    }
    const unsigned int packet_id = connection_->read_cmd(board, address, count);
    std::vector<unsigned int> words;
    wait_data(board, packet_id, words);
    // Words missing from a read answer are not zeros: the caller would take
    // a board that did not say so for idle, or a firmware release of 0.0.0.
    if (words.size() < count) {
        VXN_LOG("Functions", ::ERR)
            << "Functions. Comunication error. Read answer too short. "
               "Board: "
            << board << ". Address: " << address << ". Words asked: " << count
            << ". Words received: " << words.size() << ".";
        throw comm_error(board, packet_id);
    }
    return words;
}

std::vector<unsigned int> vxn_ctrl_brd_dpp_chain::write(unsigned short address,
                                                        unsigned short board,
                                                        const std::vector<unsigned int>& words,
                                                        bool skip_checks) {
    VXN_LOG("Functions", DBG) << "About to send write command1";
    if (!skip_checks) {
        if (board != 0 && !is_supported_daisy_chain(0))
            throw std::out_of_range("dpp_chain::write: chain unsupported");
        // With 3 boards, indexes 0 to 3 pass, 4 up to last_unicast_address are refused, and
        // anything above it passes as a broadcast.
        if (board > boards_in_chain() && board <= last_unicast_address)
            throw std::out_of_range("dpp_chain::write: Board");
    }
    VXN_LOG("Functions", DBG) << "About to send write command2";
    const unsigned int packet_id = connection_->write_cmd(board, address, words);
    VXN_LOG("Functions", DBG) << "Write command sent";
    std::vector<unsigned int> answer;
    wait_data(board, packet_id, answer);
    VXN_LOG("Functions", DBG) << "Write command answer received";
    return answer;
}

void vxn_ctrl_brd_dpp_chain::wait_data(unsigned short board, unsigned int packet_id,
                                       std::vector<unsigned int>& out) {
    // The wait always lasts read_timeout; a failure names the time-out of the
    // state the chain was in when the wait began.
    const unsigned int nominal = running_ ? read_timeout : idle_read_timeout;
    const char* status = nullptr;
    // Only an answered packet returns, with `out` filled. A packet id the registry does not know,
    // or a time-out, both end in comm_error carrying the board and packet id.
    switch (answers().wait(packet_id, std::chrono::milliseconds(read_timeout), out)) {
        case answer_registry::wait_end::answered:
            return;
        case answer_registry::wait_end::not_registered:
            status = "current_future not valid";
            break;
        case answer_registry::wait_end::timeout:
            status = "timeout";
            break;
    }
    VXN_LOG("Functions", ::ERR) << "Functions. Comunication error. Future status: " << status
                                << ". Timeout: " << nominal;
    throw comm_error(board, packet_id);
}

// --- Discovery ----------------------------------------------------------------------

boards::result vxn_ctrl_brd_dpp_chain::get_fw_release(unsigned short board) {
    // Skips the checks, since discovery reads a board before it is added to the list.
    const auto words = read(reg::FW_RELEASE, board, 1, true);
    const unsigned int v = words.empty() ? 0 : words[0];
    // Word layout: type in bits 31-24, major in 23-16, minor in 15-8, patch in 7-0. For example,
    // 0x02040103 gives {4, 1, 3, 2}, meaning release 4.1.3 of type 2.
    return {boards::READ, {(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, v >> 24}};
}

void vxn_ctrl_brd_dpp_chain::add_board(unsigned short index) {
    VXN_LOG("Global", INF) << "Getting firmware release: " << index;
    result release;
    try {
        release = get_fw_release(index);
    } catch (const comm_error&) {
        // A slave that does not answer becomes slave_comm_error, which tells its caller the chain
        // ends before this position.
        if (index > 0) {
            VXN_LOG("Global", INF) << "Comm error with a slave." << index;
            throw slave_comm_error();
        }
        // A silent master is the master's failure, not a slave's: reported as
        // such, it gets the chain marked disconnected and rebuilt once the
        // master answers again, instead of being rediscovered for ever.
        VXN_LOG("Global", INF) << "Comm error with the master." << 0;
        throw;
    }
    const unsigned int major = release.second[0], minor = release.second[1],
                       patch = release.second[2], type = release.second[3];
    VXN_LOG("Global", INF) << "Firmware release retrieved." << index;
    VXN_LOG("Global", INF) << "Board: #" << index + 1 << " -> Detected firmware: " << major << "."
                           << minor << "." << patch << ", type " << type;
    // The same limit as is_supported_daisy_chain. Only a refused master marks the stores as
    // refused; a refused slave just stops discovery with the runtime_error.
    if (major <= 3) {
        VXN_LOG("Global", INF) << "Unsupported firmware.";
        if (index == 0)
            stores_->set_refused(true);
        throw std::runtime_error("[DPP] - This library does not support one board's firmware.");
    }
    if (index == 0) {
        initialized_ = true;
        stores_->set_refused(false);
    }
    VXN_LOG("Global", INF) << "About to add the object.";
    auto board = std::make_shared<vxn_ctrl_brd_dpp>(this, index, major, minor, patch, type,
                                                    stores_->attach(index));
    {
        // Appended under the exclusive lock so that its list index equals `index`. init() runs
        // after the lock is released, because it reads a register and boards_mutex_ must not be
        // held across register access.
        vxn::LockGuard<vxn::SharedMutex> lock(boards_mutex_);
        board_list_.push_back(board);
    }
    VXN_LOG("Global", INF) << "Initialization." << index;
    board->init();
    VXN_LOG("Global", INF) << "Init end." << index;
}

void vxn_ctrl_brd_dpp_chain::UpdateChain() {
    scan_boards();
    // Set only when the walk returns normally. An exception from add_board leaves it false, as
    // RemoveSlaves left it, so discovery is retried.
    discovery_complete_ = true;
}

void vxn_ctrl_brd_dpp_chain::scan_boards() {
    VXN_LOG("Global", INF) << "Starting slave scanning";
    const unsigned int known = boards_in_chain();
    // Starts at the last known board to check its link again, not at the next position. With 2
    // boards known, i is 1: board 1 is not added again, its link word is read, and if a slave is
    // ready, board 2 is added on the next pass.
    unsigned short i = static_cast<unsigned short>(known == 0 ? 0 : known - 1);
    VXN_LOG("Global", INF) << "Last slave is: " << i;
    for (;;) {
        // Adds board i only when the list is shorter than i + 1, so a board already known is not
        // added twice.
        if (boards_in_chain() < i + 1u)
            add_board(i);

        VXN_LOG("Global", INF) << "Get calibration status with the slave.";
        const unsigned int s =
            board_at(i, "UpdateChain: Board")->get_slave_conn_complete().second.at(0);
        std::ostringstream line;
        // Link status bits: 0 DRR calibration done, 1 and 2 a board present on the SX and DX side,
        // 3 and 4 SERDES calibration done on each side, 6 the DX board is a master.
        line << "board: " << i << " - DRR_calib_done: " << (s & 1)
             << " - SX_board_present: " << ((s >> 1) & 1)
             << " - DX_board_present: " << ((s >> 2) & 1)
             << " - SERDES_calib_done_SX: " << ((s >> 3) & 1)
             << " - SERDES_calib_done_DX: " << ((s >> 4) & 1)
             << " - DX_board_is_Korvane: " << ((s >> 6) & 1);
        vxn::console_line("Global", line.str());
        VXN_LOG("Global", INF) << "Ho controllato la parola 14 della scheda slave: " << i;

        if (!is_supported_daisy_chain(0)) {
            VXN_LOG("Global", INF) << "Daisy chain unsupported.";
            return;
        }
        // Every bit of LINK_SLAVE_READY must be set; a partly ready link ends the walk at board i.
        if ((s & reg::LINK_SLAVE_READY) != reg::LINK_SLAVE_READY) {
            VXN_LOG("Global", INF) << "No slave connected.. "
                                   << "parola in pos 14: " << s;
            return;
        }
        VXN_LOG("Global", INF) << "Slave connected and calibrated..";
        // A board beyond this one that is itself a master belongs to another chain, so the walk
        // does not take it as a slave.
        if (s & reg::LINK_DX_BOARD_IS_MASTER) {
            VXN_LOG("Global", INF) << "Slave Connected but is a master. End loop.. "
                                   << "parola in pos 14: " << s;
            return;
        }
        VXN_LOG("Global", INF) << "Slave connected and not a master.."
                               << "parola in pos 14: " << s;
        if (i >= last_unicast_address) {
            // Positions past 159 cannot be addressed: the chain is used as far
            // as it can be reached.
            VXN_LOG("Global", ::ERR) << "Chain longer than the board address space. Boards after "
                                     << last_unicast_address << " are not used.";
            return;
        }
        ++i;
    }
}

// --- Connection ----------------------------------------------------------------------

void vxn_ctrl_brd_dpp_chain::read_all() {
    connection_->read_all();
}
void vxn_ctrl_brd_dpp_chain::run_async_tasks() {
    connection_->run_async_tasks();
}
boards::result vxn_ctrl_brd_dpp_chain::global_reset() {
    connection_->global_reset();
    // The acknowledgement is made here, not read from a board: global_reset waits for no answer.
    return {boards::WRITE, {1}};
}

void vxn_ctrl_brd_dpp_chain::CloseCommPort() {
    // connection_ is null for a USB chain built by this constructor.
    if (connection_)
        connection_->close_port();
}

// --- Acquired data ------------------------------------------------------------------

update_outcome vxn_ctrl_brd_dpp_chain::UpdateSingleSpectData(unsigned short board,
                                                             byte_view bytes) {
    // The board is looked up first, so an unknown index throws std::out_of_range even when no
    // bytes came. Empty bytes give a default update_outcome and leave the store untouched.
    auto b = board_at(board, "UpdateData: Board");
    if (bytes.empty())
        return {};
    return b->data().UpdateSingleSpectData(bytes);
}

update_outcome vxn_ctrl_brd_dpp_chain::UpdateMapData(unsigned short board, byte_view bytes) {
    auto b = board_at(board, "UpdateData: Board");
    if (bytes.empty())
        return {};
    return b->data().UpdateMapData(bytes);
}

update_outcome vxn_ctrl_brd_dpp_chain::UpdateWaveData(unsigned short board, byte_view bytes) {
    auto b = board_at(board, "UpdateData: Board");
    if (bytes.empty())
        return {};
    return b->data().UpdateWaveData(bytes);
}

update_outcome vxn_ctrl_brd_dpp_chain::UpdateListData(unsigned short board, byte_view bytes) {
    auto b = board_at(board, "UpdateData: Board");
    if (bytes.empty())
        return {};
    return b->data().UpdateListData(bytes);
}

// Same steps as the other Update methods: board lookup, then the empty check, then the board's
// store.
update_outcome vxn_ctrl_brd_dpp_chain::UpdateListWaveData(unsigned short board, byte_view bytes) {
    auto b = board_at(board, "UpdateData: Board");
    if (bytes.empty())
        return {};
    return b->data().UpdateListWaveData(bytes);
}
