// A chain of DPP boards behind one master reached over TCP/IP: its
// connection, its board objects, register access and discovery.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boards.h"
#include "chain_stores.h"
#include "comm_port.h"
#include "register_access.h"
#include "vxn/thread_safety.h"

class vxn_ctrl_brd_dpp;

class vxn_ctrl_brd_dpp_chain : public boards, public register_access {
  public:
    // last_unicast_address: see register_access.
    // The board index of the API that names every board.
    static constexpr unsigned short all_boards = 255;

    // What a chain reports to and waits on, given by its owner.
    struct links {
        port_links port;  // for the connection; port.answers is required
        // Firmware programming progress, 0 .. 1.
        std::function<void(double)> progress;
    };

    // Connects the master (TCP/IP chains); throws what the connection throws
    // (conn_error, std::system_error). The boards keep their data in
    // `stores`, those of the address (new ones when none are given).
    vxn_ctrl_brd_dpp_chain(std::string identifier, bool comm_protocol, links chain_links,
                           std::shared_ptr<chain_stores> stores = nullptr);
    ~vxn_ctrl_brd_dpp_chain() override;

    // --- boards -------------------------------------------------------------
    unsigned int boards_in_chain() override;
    result is_running(unsigned short board) override;
    result disableBoard(unsigned short board, bool disable) override;
    result config_MCA(unsigned short mode, unsigned int time, unsigned int map_points,
                      unsigned int time_per_spectrum, unsigned short spect_depth) override;
    result start() override;
    result stop() override;
    void clear_chain() override;
    void clear_board(unsigned short board) override;
    void set_waveform(unsigned short& dec_ratio, unsigned int& trig_mask, unsigned int& trig_level,
                      unsigned short& length) override;
    void set_list_waveform(unsigned short& dec_ratio, unsigned int& trig_mask,
                           unsigned int& trig_level, unsigned short& length,
                           unsigned short& wave_extra) override;
    result config_DPP(unsigned short board, unsigned short param, unsigned int value) override;
    unsigned int read_DPP(unsigned short board, unsigned short address) override;
    result configure(unsigned short board, configuration cfg) override;
    result configure_gating(unsigned short board, GatingMode mode) override;
    result configure_input(unsigned short board, InputMode mode) override;
    result configure_emulator(unsigned short board, bool on) override;
    result configure_offset(unsigned short board, configuration_offset offset) override;
    result configure_timestamp_delay(unsigned short board, unsigned short delay,
                                     unsigned short second) override;
    void set_dpp_int_param(unsigned int edge_peaking_time, unsigned int edge_flat_top,
                           unsigned int reset_recovery_time) override;
    void get_dpp_int_param(unsigned int& edge_peaking_time, unsigned int& edge_flat_top,
                           unsigned int& reset_recovery_time) override;
    result get_fw_release(unsigned short board) override;
    bool initialized_while_running() override { return false; }
    void read_all() override;
    void run_async_tasks() override;
    void UpdateChain() override;
    void RemoveSlaves(unsigned short keep) override;
    bool discovery_complete() override { return discovery_complete_; }
    void wait_data(unsigned short board, unsigned int packet_id,
                   std::vector<unsigned int>& out) override;
    update_outcome UpdateSingleSpectData(unsigned short board, byte_view bytes) override;
    update_outcome UpdateMapData(unsigned short board, byte_view bytes) override;
    update_outcome UpdateWaveData(unsigned short board, byte_view bytes) override;
    update_outcome UpdateListData(unsigned short board, byte_view bytes) override;
    update_outcome UpdateListWaveData(unsigned short board, byte_view bytes) override;
    result load_firmware(bool flag, std::string path, unsigned short board) override;
    result flash_firmware(std::string path, unsigned short board) override;
    result write_IP_configuration(std::vector<unsigned char> ip, std::vector<unsigned char> mask,
                                  std::vector<unsigned char> gateway,
                                  std::vector<unsigned char> mac) override;
    bool getCommProtocol() override { return comm_protocol_; }
    result global_reset() override;
    void CloseCommPort() override;
    unsigned short get_spect_depth() override { return stores_->spect_depth(); }

    // --- Register access ------------------------------------------------------
    // Reads `count` registers of `board` from `address`. Unless `skip_checks`:
    // std::out_of_range "dpp_chain::write: chain unsupported" for a slave of a
    // master without daisy-chain support, "dpp_chain::write: Board" for a
    // board not in the chain. boards::comm_error when no answer comes.
    std::vector<unsigned int> read(unsigned short address, unsigned short board,
                                   unsigned short count, bool skip_checks) override;
    // Writes `words` to `board` from `address` and returns the answer words
    // (a board acknowledges with {1}). The checks let the position just past
    // the last board and every broadcast address through.
    std::vector<unsigned int> write(unsigned short address, unsigned short board,
                                    const std::vector<unsigned int>& words,
                                    bool skip_checks) override;
    // True when the board's firmware major release is above 3.
    bool is_supported_daisy_chain(unsigned short board);

    // Writes `words` at `address` of every board: one write to the broadcast
    // address 159 + n, or, where the chain is too long for the one-byte board
    // field to hold that address, one write to each board in turn. Throws
    // boards::comm_error(0, 0) for an answer other than the acknowledgement.
    std::vector<unsigned int> write_all(unsigned short address,
                                        const std::vector<unsigned int>& words);
    // The broadcast address of the chain, if the board field can carry it.
    bool has_broadcast_address();

    // The board at `index`, kept alive for the caller; std::out_of_range
    // `what` when there is none.
    std::shared_ptr<vxn_ctrl_brd_dpp> board_at(unsigned short index, const char* what);
    // Master accepted by discovery.
    bool is_initialized() const { return initialized_; }
    // Where the boards' data goes and the data reads come from.
    const std::shared_ptr<chain_stores>& stores() const { return stores_; }
    bool is_running_flag() const { return running_; }

    // The registry this chain's requests are matched in.
    answer_registry& answers() const override { return *links_.port.answers; }

  private:
    std::vector<std::shared_ptr<vxn_ctrl_brd_dpp>> boards_snapshot();
    void set_progress(float value);
    // The boards of an accepted chain. None: fw_unsupported when the master's
    // firmware was refused, else boards::comm_error(0, 0) (the master has not
    // answered its discovery yet, or the boards are being discovered again).
    std::vector<std::shared_ptr<vxn_ctrl_brd_dpp>> working_boards();
    // fw_unsupported without boards; running_error while board 0 acquires.
    void require_idle_master();
    // The board an index names; 255 names the last board, for an operation
    // that then reaches every board. std::out_of_range `what` otherwise.
    std::shared_ptr<vxn_ctrl_brd_dpp> addressed_board(unsigned short board, bool all_allowed,
                                                      const char* what);
    // Writes to `board` alone, or to every board when `all`.
    void write_to(bool all, vxn_ctrl_brd_dpp& board, unsigned short address,
                  const std::vector<unsigned int>& words);
    // Discovery step for board `index`, which is not in the list yet.
    void add_board(unsigned short index);
    // The discovery walk of UpdateChain.
    void scan_boards();

    // The board objects; index = board address. Discovery appends and
    // RemoveSlaves trims while commands and the dispatcher look boards up, so
    // every access holds boards_mutex_ (a leaf lock: no register access is
    // made while holding it).
    mutable vxn::SharedMutex boards_mutex_;
    std::vector<std::shared_ptr<vxn_ctrl_brd_dpp>> board_list_ GUARDED_BY(boards_mutex_);

    // Joined into the passphrase of the firmware files at each use, so that
    // the whole passphrase is not one string in the library's data.
    const std::string fw_passphrase_first_;
    const std::string fw_passphrase_second_;

    std::atomic<bool> running_{false};
    std::atomic<bool> initialized_{false};
    std::atomic<bool> discovery_complete_{false};
    const bool comm_protocol_;
    const links links_;
    const std::shared_ptr<chain_stores> stores_;
    // edge_peaking_time, edge_flat_top, reset_recovery_time of the last
    // configure; the worker thread writes, anyone reads.
    std::atomic<unsigned int> dpp_int_params_[3] = {0, 0, 0};
};
