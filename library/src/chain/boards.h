// The chain interface: what the registry, the background threads and the
// exported functions know of a chain of boards. The one implementation is
// vxn_ctrl_brd_dpp_chain.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VXN_DPP.h"
#include "acquisition_modes.h"
#include "byte_view.h"
#include "exceptions.h"
#include "spectrum.h"
#include "update_outcome.h"

class comm_port;

class boards {
  public:
    // The operations of a chain (acquisition control, pulse-processing
    // parameters, firmware and network settings) are refused with
    // fw_unsupported unless the implementation has them: a new operation
    // needs no stand-in in every other implementation.

    // The failures of a chain's exchanges (exceptions.h).
    using comm_error = ::comm_error;
    using conn_error = ::conn_error;
    using slave_comm_error = ::slave_comm_error;

    // Comm protocol of a chain.
    static constexpr bool TCPIP = true;
    static constexpr bool USB = false;
    // Result kinds of chain operations and answers, as the application's
    // callback receives them.
    static constexpr unsigned short ERR = 0;
    static constexpr unsigned short READ = 1;
    static constexpr unsigned short WRITE = 2;

    // Acquisition modes (MODE_CONFIG bits 0-2), as the data part numbers them.
    static constexpr unsigned short NORMAL_MODE = acquisition_mode::NORMAL_MODE;
    static constexpr unsigned short MAP_NORMAL_MODE = acquisition_mode::MAP_NORMAL_MODE;
    static constexpr unsigned short MAP_TRIGGER_MODE = acquisition_mode::MAP_TRIGGER_MODE;
    static constexpr unsigned short ANALOG_MODE = acquisition_mode::ANALOG_MODE;
    static constexpr unsigned short LIST_MODE = acquisition_mode::LIST_MODE;
    static constexpr unsigned short DIGITAL_MODE = acquisition_mode::DIGITAL_MODE;
    static constexpr unsigned short LIST_WAVE_MODE = acquisition_mode::LIST_WAVE_MODE;

    // Time-outs in milliseconds.
    static constexpr unsigned int read_timeout = 5000;
    static constexpr unsigned int idle_read_timeout = 2000;
    static constexpr unsigned int write_timeout = 4000;

    // (kind, words): kind is ERR, READ or WRITE.
    using result = std::pair<unsigned short, std::vector<unsigned int>>;

    boards(std::string identifier, bool comm_protocol);
    virtual ~boards();
    boards(const boards&) = delete;
    boards& operator=(const boards&) = delete;

    std::string get_serial() const { return identifier_; }

    // Number of boards of the chain, master included.
    virtual unsigned int boards_in_chain() = 0;

    // --- Acquisition control ----------------------------------------------
    // Each refuses with fw_unsupported while the chain has no accepted
    // master; board indexes not in the chain give std::out_of_range.
    // (READ, {1}) while the board acquires, else (READ, {0}).
    virtual result is_running(unsigned short board);
    virtual result disableBoard(unsigned short board, bool disable);
    // Sets every board's mode, depth, map points and the acquisition times.
    virtual result config_MCA(unsigned short mode, unsigned int time, unsigned int map_points,
                              unsigned int time_per_spectrum, unsigned short spect_depth);
    // Empties the boards' stores and sets the master's run bit.
    virtual result start();
    // Writes the stop command to the master.
    virtual result stop();
    virtual void clear_chain();
    virtual void clear_board(unsigned short board);
    virtual void set_waveform(unsigned short& dec_ratio, unsigned int& trig_mask,
                              unsigned int& trig_level, unsigned short& length);
    virtual void set_list_waveform(unsigned short& dec_ratio, unsigned int& trig_mask,
                                   unsigned int& trig_level, unsigned short& length,
                                   unsigned short& wave_extra);

    // --- Pulse-processing parameters --------------------------------------
    // Board index 255 means every board where an operation allows it.
    virtual result config_DPP(unsigned short board, unsigned short param, unsigned int value);
    virtual unsigned int read_DPP(unsigned short board, unsigned short address);
    virtual result configure(unsigned short board, configuration cfg);
    virtual result configure_gating(unsigned short board, GatingMode mode);
    virtual result configure_input(unsigned short board, InputMode mode);
    virtual result configure_emulator(unsigned short board, bool on);
    virtual result configure_offset(unsigned short board, configuration_offset offset);
    virtual result configure_timestamp_delay(unsigned short board, unsigned short delay,
                                             unsigned short second);
    virtual void set_dpp_int_param(unsigned int edge_peaking_time, unsigned int edge_flat_top,
                                   unsigned int reset_recovery_time) = 0;
    virtual void get_dpp_int_param(unsigned int& edge_peaking_time, unsigned int& edge_flat_top,
                                   unsigned int& reset_recovery_time) = 0;
    // (READ, {major, minor, patch, type}) read from the board's FW_RELEASE,
    // which need not be in the board list yet.
    virtual result get_fw_release(unsigned short board) = 0;
    // Always false: no chain is initialised while it acquires.
    virtual bool initialized_while_running() = 0;
    // Forward to the connection.
    virtual void read_all() = 0;
    virtual void run_async_tasks() = 0;

    // Discovery: reads the boards behind the last known one and appends them.
    // Throws boards::slave_comm_error when a new slave does not report its
    // release (boards::comm_error for board 0 when the master does not), std::runtime_error for an
    // unsupported release, boards::comm_error when a link status is not answered.
    virtual void UpdateChain() = 0;
    // Drops board objects from the end until at most `keep` remain.
    virtual void RemoveSlaves(unsigned short keep) = 0;
    // Whether a discovery ran to its end since the chain was made or last
    // lost boards: data for a board the chain still lacks then belongs to no
    // board that will come.
    virtual bool discovery_complete() { return false; }

    // Waits up to read_timeout for the answer registered under `packet_id`
    // and moves its words into `out`. Throws boards::comm_error(board,
    // packet_id) when none comes; the registration is removed on every
    // outcome.
    virtual void wait_data(unsigned short board, unsigned int packet_id,
                           std::vector<unsigned int>& out) = 0;

    // Acquisition data for board `board`, on the dispatcher thread, into the
    // board's store (chain_stores.h, where the data reads go too). Return what
    // the store found wrong with the payload, for the caller to set as the
    // last error. Throw std::out_of_range "UpdateData: Board" for a board not
    // in the chain; do nothing for empty bytes.
    virtual update_outcome UpdateSingleSpectData(unsigned short board, byte_view bytes) = 0;
    virtual update_outcome UpdateMapData(unsigned short board, byte_view bytes) = 0;
    virtual update_outcome UpdateWaveData(unsigned short board, byte_view bytes) = 0;
    virtual update_outcome UpdateListData(unsigned short board, byte_view bytes) = 0;
    virtual update_outcome UpdateListWaveData(unsigned short board, byte_view bytes) = 0;

    // --- Firmware and network settings (worker threads) ---------------------
    // Direct bitstream loading. Chains reached over TCP/IP cannot do it:
    // throws fw_unsupported.
    virtual result load_firmware(bool flag, std::string path, unsigned short board);
    // Programs the firmware file at `path` into the flash of board `board`,
    // or of every board (255); the caller keeps discovery out meanwhile.
    // (WRITE, {0}) once every flash command was sent. Throws what reading the
    // file throws (file_not_found, bit_error, firmware_unreadable) and
    // std::out_of_range for a board not in the chain or an image larger than
    // the erased area, all before any flash command; boards::comm_error when
    // a board stops answering.
    virtual result flash_firmware(std::string path, unsigned short board);
    // Writes the master's network block; (WRITE, {1}). fw_unsupported
    // without an accepted master, running_error while it acquires,
    // boards::comm_error for a write not acknowledged.
    virtual result write_IP_configuration(std::vector<unsigned char> ip,
                                          std::vector<unsigned char> mask,
                                          std::vector<unsigned char> gateway,
                                          std::vector<unsigned char> mac);

    // boards::TCPIP or boards::USB.
    virtual bool getCommProtocol() = 0;
    // Sends the chain reset; (WRITE, {1}).
    virtual result global_reset() = 0;
    // Closes the chain's connection; a second call does nothing.
    virtual void CloseCommPort() = 0;
    // The spectrum depth of the last acquisition set-up; sizes the spectrum
    // records of the chain's stream.
    virtual unsigned short get_spect_depth() = 0;

  protected:
    const std::string identifier_;
    std::shared_ptr<comm_port> connection_;
};
