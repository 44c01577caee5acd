// A chain object without boards or connection, for tests of the registry and
// the call frame that need chains in the map but no traffic. Its operations
// are those of the interface: refused with fw_unsupported.
#pragma once

#include <stdexcept>
#include <string>

#include "boards.h"
#include "exceptions.h"

class fake_chain : public boards {
  public:
    fake_chain(std::string identifier, unsigned int count, bool tcp = true)
        : boards(std::move(identifier), tcp), count_(count), tcp_(tcp) {}

    unsigned int boards_in_chain() override { return count_; }
    void set_dpp_int_param(unsigned int, unsigned int, unsigned int) override {}
    void get_dpp_int_param(unsigned int&, unsigned int&, unsigned int&) override {}
    result get_fw_release(unsigned short) override { return {2, {}}; }
    bool initialized_while_running() override { return false; }
    void read_all() override {}
    void run_async_tasks() override {}
    void UpdateChain() override {}
    void RemoveSlaves(unsigned short) override {}
    void wait_data(unsigned short board, unsigned int packet_id,
                   std::vector<unsigned int>&) override {
        throw comm_error(board, packet_id);
    }
    update_outcome UpdateSingleSpectData(unsigned short, byte_view) override { return {}; }
    update_outcome UpdateMapData(unsigned short, byte_view) override { return {}; }
    update_outcome UpdateWaveData(unsigned short, byte_view) override { return {}; }
    update_outcome UpdateListData(unsigned short, byte_view) override { return {}; }
    update_outcome UpdateListWaveData(unsigned short, byte_view) override { return {}; }
    bool getCommProtocol() override { return tcp_; }
    result global_reset() override { return {2, {1}}; }
    void CloseCommPort() override { ++closed; }
    unsigned short get_spect_depth() override { return 4096; }

    int closed = 0;

  private:
    unsigned int count_;
    bool tcp_;
};
