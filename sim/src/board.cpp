/*
 * Models one board's register file and what writing it sets off: parameter commits, acquisition
 * start and stop, network configuration words and flash commands. ChainModel builds one Board per
 * position in the chain and calls read and write, and write reports any start or stop command back
 * to it.
 */
#include "vxnsim/board.h"

namespace vxnsim {

// Every board but the last reports both neighbours present and calibrated. The last reports its
// left neighbour only when it is not the only board, and, when another chain's master follows,
// also reports the right one, flagged as master.
uint32_t link_status_for(unsigned index, unsigned boards, bool last_followed_by_master) {
    if (index + 1 < boards) {
        return reg::LINK_DRR_CALIB_DONE | reg::LINK_SX_BOARD_PRESENT | reg::LINK_DX_BOARD_PRESENT |
               reg::LINK_SERDES_CALIB_DONE_SX | reg::LINK_SERDES_CALIB_DONE_DX;
    }
    uint32_t s = reg::LINK_DRR_CALIB_DONE | (index > 0 ? reg::LINK_SX_BOARD_PRESENT : 0);
    if (last_followed_by_master) {
        // The next board is the master of another chain: present and
        // calibrated, but flagged so that discovery stops here.
        s |= reg::LINK_DX_BOARD_PRESENT | reg::LINK_SERDES_CALIB_DONE_SX |
             reg::LINK_DX_BOARD_IS_MASTER;
    }
    return s;
}

Board::Board(uint32_t fw_release, uint32_t link_status, uint32_t flash_size) : flash_(flash_size) {
    regs_[reg::FW_RELEASE] = fw_release;
    regs_[reg::LINK_STATUS] = link_status;
    regs_[reg::FLASH_DATA] = flash_.data_register();
}

// Out-of-range addresses read 0; the running bit comes from running_, not from the stored value.
uint32_t Board::read(unsigned address) const {
    if (address >= reg::count) {
        return 0;
    }
    if (address == reg::ACQ_CONTROL) {
        return (regs_[address] & ~reg::ACQ_RUNNING_BIT) | (running_ ? reg::ACQ_RUNNING_BIT : 0);
    }
    return regs_[address];
}

// Words go to consecutive registers from address and stop at the end of the register file. Writing
// the strobe commits the parameter index and value already in their registers, both to the commit
// list and to the parameter table.
Board::Command Board::write(unsigned address, const std::vector<uint32_t>& words) {
    Command command = Command::none;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const unsigned a = address + static_cast<unsigned>(k);
        if (a >= reg::count) {
            break;
        }
        const uint32_t v = words[k];
        switch (a) {
            case reg::FW_RELEASE:
            case reg::LINK_STATUS:
            case reg::FLASH_DATA:
                break;  // read-only
            case reg::DPP_PARAM_STROBE:
                regs_[a] = v;
                param_commits_.push_back(
                    {regs_[reg::DPP_PARAM_INDEX], regs_[reg::DPP_PARAM_VALUE]});
                params_[regs_[reg::DPP_PARAM_INDEX]] = regs_[reg::DPP_PARAM_VALUE];
                break;
            case reg::ACQ_CONTROL:
                // The running bit is the board's own; a host only writes commands.
                regs_[a] = v & ~reg::ACQ_RUNNING_BIT;
                if ((v & reg::ACQ_COMMAND_MASK) == reg::ACQ_START_COMMAND) {
                    command = Command::start;
                } else if ((v & reg::ACQ_COMMAND_MASK) == reg::ACQ_STOP_COMMAND) {
                    command = Command::stop;
                }
                break;
            case reg::NET_CONFIG_STROBE:
                regs_[a] = v;
                net_words_.push_back(regs_[reg::NET_CONFIG_DATA]);
                break;
            case reg::FLASH_COMMAND:
                regs_[a] = v;
                // The words after FLASH_COMMAND are its arguments, so the write ends here; a
                // refused command is counted, and the data register is refreshed either way.
                if (!flash_.execute(v, words.data() + k + 1, words.size() - k - 1)) {
                    ++refused_flash_commands_;
                }
                regs_[reg::FLASH_DATA] = flash_.data_register();
                return command;
            default:
                regs_[a] = v;
                break;
        }
    }
    return command;
}

}  // namespace vxnsim
