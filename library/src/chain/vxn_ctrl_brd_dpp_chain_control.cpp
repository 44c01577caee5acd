// Acquisition control and pulse-processing parameters of a chain.
#include <cmath>
#include <stdexcept>

#include "Boost_Log.h"
#include "dpp_math.h"
#include "exceptions.h"
#include "register_map.h"
#include "vxn_ctrl_brd_dpp.h"
#include "vxn_ctrl_brd_dpp_chain.h"

// --- Addressing ----------------------------------------------------------------------

std::vector<std::shared_ptr<vxn_ctrl_brd_dpp>> vxn_ctrl_brd_dpp_chain::working_boards() {
    // The snapshot is taken first and returned as it is, so callers work on their own copy of the
    // list. The refused test comes before the initialized test, so a refused master reports
    // fw_unsupported even when the chain is also uninitialized or empty.
    auto list = boards_snapshot();
    // A chain whose master was refused has nothing to work on; one whose
    // master has not answered (yet, or again after its boards were dropped)
    // has a communication problem, not a firmware one.
    if (stores_->refused())
        throw fw_unsupported();
    if (!initialized_ || list.empty())
        throw comm_error(0, 0);
    return list;
}

// Only the first board of the working list, the master, is asked. working_boards throws on an
// empty chain, so front() always has an element. A first answer word of 1 refuses the change with
// running_error.
void vxn_ctrl_brd_dpp_chain::require_idle_master() {
    auto list = working_boards();
    if (list.front()->is_running().second.at(0) == 1)
        throw running_error();
}

// Broadcast uses the address just past the last board's: with n boards it is last_unicast_address
// + n, and it exists only while that sum still fits in the one-byte field.
bool vxn_ctrl_brd_dpp_chain::has_broadcast_address() {
    // The board field of a request is one byte.
    return last_unicast_address + boards_in_chain() <= 0xFF;
}

// Sends the same words to every board: one broadcast request when the address exists, otherwise
// one unicast request per board, numbered 0 to n-1. Each answer goes through check_answer before
// the next board is written, so a throw stops the loop with the earlier boards already written.
// The answer returned is the broadcast's or the last board's.
std::vector<unsigned int> vxn_ctrl_brd_dpp_chain::write_all(
    unsigned short address, const std::vector<unsigned int>& words) {
    const unsigned int n = boards_in_chain();
    if (has_broadcast_address()) {
        auto answer =
            write(address, static_cast<unsigned short>(last_unicast_address + n), words, false);
        check_answer(answer);
        return answer;
    }
    std::vector<unsigned int> answer;
    for (unsigned short b = 0; b < n; ++b) {
        answer = write(address, b, words, false);
        check_answer(answer);
    }
    return answer;
}

// A number below the chain's size picks that board. all_boards, where allowed, picks the last
// board, whose registers then serve as the model for read-modify-write values sent to all.
// Anything else throws out_of_range with the given text, and so does all_boards on an empty chain
// or where it is not allowed.
std::shared_ptr<vxn_ctrl_brd_dpp> vxn_ctrl_brd_dpp_chain::addressed_board(unsigned short board,
                                                                          bool all_allowed,
                                                                          const char* what) {
    const auto list = boards_snapshot();
    if (board < list.size())
        return list[board];
    if (board == all_boards && all_allowed && !list.empty())
        return list.back();
    throw std::out_of_range(what);
}

// With all set, the board argument is not written to on its own: the words go to every board
// through write_all. Otherwise only that board gets them.
void vxn_ctrl_brd_dpp_chain::write_to(bool all, vxn_ctrl_brd_dpp& board, unsigned short address,
                                      const std::vector<unsigned int>& words) {
    if (all)
        write_all(address, words);
    else
        board.write_checked(address, words);
}

// --- Acquisition control ----------------------------------------------------------------

boards::result vxn_ctrl_brd_dpp_chain::is_running(unsigned short board) {
    // working_boards is called only for its checks; its list is dropped and the board is looked up
    // by board_at.
    working_boards();
    return board_at(board, "is_running: Board")->is_running();
}

boards::result vxn_ctrl_brd_dpp_chain::disableBoard(unsigned short board, bool disable) {
    working_boards();
    return board_at(board, "disableBoard: Board")->disableBoard(disable);
}

boards::result vxn_ctrl_brd_dpp_chain::config_MCA(unsigned short mode, unsigned int time,
                                                  unsigned int map_points,
                                                  unsigned int time_per_spectrum,
                                                  unsigned short spect_depth) {
    // map_points is checked before anything is written, so an out-of-range value changes no board.
    // The writes follow a fixed order: mode and spectrum depth per board, the depth also to the
    // shared stores, acquisition time to all, map points per board, and last the time per
    // spectrum, whose answer is returned.
    const auto list = working_boards();
    if (map_points > reg::MAP_POINTS_MASK)
        throw std::out_of_range("config_MCA: map_points");
    for (auto& b : list) check_answer(b->select_mode(mode).second);
    for (auto& b : list) check_answer(b->set_spect_depth(spect_depth).second);
    stores_->set_spect_depth(spect_depth);
    write_all(reg::ACQ_TIME, {time});
    for (auto& b : list) check_answer(b->setMapPoints(map_points).second);
    return {boards::WRITE, write_all(reg::TIME_PER_SPECTRUM, {time_per_spectrum})};
}

// Every board is cleared and gets fresh flags before the master is told to run. Only the master
// gets run(), and running_ is set only after run() returns, so a throwing run leaves running_ as
// it was.
boards::result vxn_ctrl_brd_dpp_chain::start() {
    const auto list = working_boards();
    clear_chain();
    // What boards that left the chain had received is kept until now, the
    // start of the chain's next acquisition.
    stores_->keep_first(list.size());
    // Every board starts with fresh end-of-data flags, not only the master.
    for (auto& b : list) b->data().start_flags();
    auto result = list.front()->run();
    running_ = true;
    return result;
}

// Boards are stopped in list order, master first, and each answer is checked before the next
// board. working_boards throws on an empty chain, so the initial value is never returned and the
// result is the last board's answer. If check_answer throws, running_ keeps its old value.
boards::result vxn_ctrl_brd_dpp_chain::stop() {
    const auto list = working_boards();
    result last{boards::WRITE, {1}};
    for (auto& b : list) {
        last = b->stop();
        check_answer(last.second);
    }
    running_ = false;
    return last;
}

void vxn_ctrl_brd_dpp_chain::clear_chain() {
    for (auto& b : working_boards()) b->clear();
}

void vxn_ctrl_brd_dpp_chain::clear_board(unsigned short board) {
    working_boards();
    board_at(board, "clear_board: Board")->clear();
}

void vxn_ctrl_brd_dpp_chain::set_waveform(unsigned short& dec_ratio, unsigned int& trig_mask,
                                          unsigned int& trig_level, unsigned short& length) {
    // check_waveform runs once, before the loop, so whatever it does happens before the first
    // board gets the settings. The same reference arguments then go to each board's set_waveform
    // in list order.
    const auto list = working_boards();
    vxn_ctrl_brd_dpp::check_waveform(dec_ratio, trig_level, false, length);
    for (auto& b : list)
        check_answer(b->set_waveform(dec_ratio, trig_mask, trig_level, length).second);
}

void vxn_ctrl_brd_dpp_chain::set_list_waveform(unsigned short& dec_ratio, unsigned int& trig_mask,
                                               unsigned int& trig_level, unsigned short& length,
                                               unsigned short& wave_extra) {
    const auto list = working_boards();
    // Same path as set_waveform, with the list flag passed as true to the check and wave_extra
    // passed through to each board.
    vxn_ctrl_brd_dpp::check_waveform(dec_ratio, trig_level, true, length);
    for (auto& b : list)
        check_answer(
            b->set_list_waveform(dec_ratio, trig_mask, trig_level, length, wave_extra).second);
}

// --- Parameters --------------------------------------------------------------------

boards::result vxn_ctrl_brd_dpp_chain::config_DPP(unsigned short board, unsigned short param,
                                                  unsigned int value) {
    // A parameter is set in two writes: the index and value pair to DPP_PARAM_INDEX, then 1 to
    // DPP_PARAM_STROBE, which must come after the pair. With all_boards both writes go to every
    // board. The returned answer is fixed at {WRITE, {1}} and carries no board answer.
    auto target = addressed_board(board, true, "config_DPP: Board");
    const bool all = board == all_boards;
    write_to(all, *target, reg::DPP_PARAM_INDEX, {param, value});
    write_to(all, *target, reg::DPP_PARAM_STROBE, {1});
    return {boards::WRITE, {1}};
}

unsigned int vxn_ctrl_brd_dpp_chain::read_DPP(unsigned short board, unsigned short address) {
    // all_boards is refused here, since a read needs a single board's register.
    return addressed_board(board, false, "config_DPP: Board")->read_register(address);
}

boards::result vxn_ctrl_brd_dpp_chain::configure_gating(unsigned short board, GatingMode mode) {
    require_idle_master();
    // Modes outside TriggerRising..GatedLow become code 0, which also leaves GATING_ENABLE_BIT
    // clear.
    const unsigned int code = mode >= TriggerRising && mode <= GatedLow ? mode : 0;
    auto target = addressed_board(board, true, "config_DPP Gating: Board");
    const bool all = board == all_boards;
    // Every board that gets the new gating decodes its map data by it.
    if (all)
        for (auto& b : boards_snapshot()) b->data().set_gating_mode(code);
    else
        target->data().set_gating_mode(code);
    // For all_boards the old word comes from the last board. Bits 24-27 are cleared and the code
    // is placed from bit 25: code 2 adds 0x04000000 plus the enable bit.
    const unsigned int old = target->read_register(reg::MAP_GATING);
    write_to(all, *target, reg::MAP_GATING,
             {(old & 0xF0FFFFFF) | (code << 25) | (code != 0 ? reg::GATING_ENABLE_BIT : 0)});
    return {boards::WRITE, {1}};
}

boards::result vxn_ctrl_brd_dpp_chain::configure_input(unsigned short board, InputMode mode) {
    require_idle_master();
    // The code becomes the whole INPUT_CONFIG word, not merged with the old one, so it also clears
    // bit 2, the bit configure_emulator sets. Modes not named in the switch get code 2.
    unsigned int code = 2;
    switch (mode) {
        case DC_RinHighImp:
            code = 1;
            break;
        case DC_RinLowImp:
            code = 3;
            break;
        case AC_Slow:
            code = 0;
            break;
        default:
            code = 2;
    }
    auto target = addressed_board(board, true, "config_DPP Input mode: Board");
    write_to(board == all_boards, *target, reg::INPUT_CONFIG, {code});
    return {boards::WRITE, {1}};
}

boards::result vxn_ctrl_brd_dpp_chain::configure_emulator(unsigned short board, bool on) {
    // Only bit 2 (value 4) of the chosen board's INPUT_CONFIG changes, and all_boards is refused.
    // Unlike the input and offset settings, it does not ask for an idle master.
    working_boards();
    auto target = addressed_board(board, false, "config_DPP Input mode: Board");
    const unsigned int old = target->read_register(reg::INPUT_CONFIG);
    target->write_checked(reg::INPUT_CONFIG, {(old & ~4u) | (on ? 4u : 0u)});
    return {boards::WRITE, {1}};
}

boards::result vxn_ctrl_brd_dpp_chain::configure_offset(unsigned short board,
                                                        configuration_offset offset) {
    require_idle_master();
    // The two offset values fill bits 8-23, offset_val2 above offset_val1. With offset_val2 1 and
    // offset_val1 2 the value is (256 + 2) * 256 = 0x10200, OR-ed into the old word with bits 8-23
    // cleared.
    const unsigned int value = ((offset.offset_val2 * 256u) + offset.offset_val1) * 256u;
    auto target = addressed_board(board, false, "config_DPP Offset: Board");
    const unsigned int old = target->read_register(reg::TIMESTAMP_CONFIG);
    target->write_checked(reg::TIMESTAMP_CONFIG, {(old & 0xFF0000FF) | value});
    return {boards::WRITE, {1}};
}

boards::result vxn_ctrl_brd_dpp_chain::configure_timestamp_delay(unsigned short board,
                                                                 unsigned short delay,
                                                                 unsigned short second) {
    working_boards();
    auto target = addressed_board(board, false, "config_DPP Offset: Board");
    // The board object is given the second value before its register is written.
    target->set_timestamp_second(second);
    const unsigned int old = target->read_register(reg::TIMESTAMP_CONFIG);
    // The new word keeps bits 8-23 of the old one, puts delay in the low bits and second from bit
    // 24. Delay 5 and second 2 give the old middle bits | 5 | 0x02000000.
    target->write_checked(reg::TIMESTAMP_CONFIG,
                          {(old & 0x00FFFF00) | delay | (static_cast<unsigned int>(second) << 24)});
    return {boards::WRITE, {1}};
}

void vxn_ctrl_brd_dpp_chain::set_dpp_int_param(unsigned int edge_peaking_time,
                                               unsigned int edge_flat_top,
                                               unsigned int reset_recovery_time) {
    // Only stored on the chain object; nothing is sent to a board. configure fills it, and
    // get_dpp_int_param reads it back in the same order.
    dpp_int_params_[0] = edge_peaking_time;
    dpp_int_params_[1] = edge_flat_top;
    dpp_int_params_[2] = reset_recovery_time;
}

void vxn_ctrl_brd_dpp_chain::get_dpp_int_param(unsigned int& edge_peaking_time,
                                               unsigned int& edge_flat_top,
                                               unsigned int& reset_recovery_time) {
    edge_peaking_time = dpp_int_params_[0];
    edge_flat_top = dpp_int_params_[1];
    reset_recovery_time = dpp_int_params_[2];
}

// Turns one configuration into a long series of config_DPP parameter writes to the chosen board,
// or to every board for all_boards. The master must be idle and cfg must pass validate before the
// first write, so a refused configuration changes nothing. A write that throws midway leaves the
// earlier parameters set. CONFIGURED_MARK is written last, after every other parameter.
boards::result vxn_ctrl_brd_dpp_chain::configure(unsigned short board, configuration cfg) {
    using dpp_math::trunc32;
    require_idle_master();
    dpp_math::validate(cfg);
    // Each param call is a full two-write config_DPP with the same board number.
    auto param = [&](unsigned short index, unsigned int value) { config_DPP(board, index, value); };
    const unsigned int polarity = cfg.inverted_input ? 1u << 24 : 0u;

    // A max_risetime of 0 sends 0xFFFFFF instead of a computed figure.
    param(dpp_param::RISE_TIME_LIMIT,
          cfg.max_risetime == 0 ? 0xFFFFFF : dpp_math::rise_time_figure(cfg));
    param(dpp_param::POLARITY, polarity);
    param(dpp_param::RESET_RECOVERY_TIME, cfg.reset_recovery_time);
    param(dpp_param::FIXED_181, 0);
    param(dpp_param::FIXED_185, 0);
    param(dpp_param::FIXED_175, 1);
    set_dpp_int_param(cfg.edge_peaking_time, cfg.edge_flat_top, cfg.reset_recovery_time);
    param(dpp_param::DECAY_FACTOR, dpp_math::decay_factor(cfg.time_constant));
    // With time_constant 0 the offset is sent as 0; otherwise base_offset plus 0x10000 is sent, so
    // 0x20 becomes 0x10020.
    param(dpp_param::BASE_OFFSET, cfg.time_constant != 0 ? cfg.base_offset + 0x10000u : 0u);
    param(dpp_param::OVERFLOW_RECOVERY_TIME, cfg.overflow_recovery);
    param(dpp_param::RESET_THRESHOLD, cfg.reset_threshold);

    // Chosen by the same rule as addressed_board: this board's baseline table and POSITION_LIMIT
    // register serve all boards when all_boards is given.
    const auto list = boards_snapshot();
    std::shared_ptr<vxn_ctrl_brd_dpp> table_board;
    if (board < list.size())
        table_board = list[board];
    else if (board == all_boards && !list.empty())
        table_board = list.back();
    else
        throw std::out_of_range("config_DPP: Board");
    const auto table = table_board->get_baseline_parameters();
    // Stages are programmed only when entry 8 of the table and baseline_samples are both non-zero.
    // Otherwise the baseline is disabled and the strobe is pulsed all the same.
    if (table[8] != 0 && cfg.baseline_samples != 0) {
        const uint32_t peaking =
            cfg.max_peaking_time != 0 ? cfg.max_peaking_time : cfg.peaking_time;
        const auto stages = dpp_math::baseline_stages(table, cfg.baseline_samples, peaking);
        // The baseline stays disabled while its stages are rewritten. It is enabled again once all
        // are written, and then the strobe is pulsed 1 then 0.
        param(dpp_param::BASELINE_ENABLE, 0);
        int first = -1, last = -1;
        // Eight stages, whose weight parameters lie four indices apart. A stage of length 0 gets
        // no weights, but its length is still written, so an old length is replaced by 0. first
        // and last mark the lowest and highest non-zero stage: stages 0, 3 and 5 non-zero give
        // first 0 and last 5.
        for (unsigned short k = 0; k < 8; ++k) {
            const uint32_t N = stages[k];
            if (N != 0) {
                const auto w = dpp_math::baseline_weights(N);
                // Each 64-bit weight is sent as its high and low 32 bits.
                param(dpp_param::BASELINE_X_HIGH + 4 * k, static_cast<unsigned int>(w.x >> 32));
                param(dpp_param::BASELINE_X_LOW + 4 * k,
                      static_cast<unsigned int>(w.x & 0xFFFFFFFF));
                param(dpp_param::BASELINE_Y_HIGH + 4 * k, static_cast<unsigned int>(w.y >> 32));
                param(dpp_param::BASELINE_Y_LOW + 4 * k,
                      static_cast<unsigned int>(w.y & 0xFFFFFFFF));
                if (first < 0)
                    first = k;
                last = k;
            }
            param(dpp_param::BASELINE_STAGE_LENGTH + k, N);
        }
        param(dpp_param::BASELINE_FIRST_LENGTH, stages[first]);
        param(dpp_param::BASELINE_LAST_LENGTH, stages[last]);
        param(dpp_param::BASELINE_LAST_STAGE, static_cast<unsigned int>(last));
        param(dpp_param::BASELINE_ENABLE, 1);
        param(dpp_param::BASELINE_STROBE, 1);
        param(dpp_param::BASELINE_STROBE, 0);
    } else {
        param(dpp_param::BASELINE_ENABLE, 0);
        param(dpp_param::BASELINE_STROBE, 1);
        param(dpp_param::BASELINE_STROBE, 0);
    }

    // Thresholds are divided by gain and scaled by a filter length: fast_filter_thr 10, gain 2 and
    // edge_peaking_time 8 send 40. trunc32 carries the field's name for its error.
    param(dpp_param::FAST_THRESHOLD, trunc32(cfg.fast_filter_thr / cfg.gain * cfg.edge_peaking_time,
                                             "configure: fast_filter_thr"));
    param(dpp_param::ENERGY_THRESHOLD,
          trunc32(cfg.energy_filter_thr / cfg.gain * cfg.peaking_time * 4,
                  "configure: energy_filter_thr"));
    // ENERGY_THRESHOLD is written a second time, with the peaking time capped at 20 and 0x10000000
    // added. energy_filter_thr2 5, gain 1 and peaking_time 30 give 5 * 20 * 4 = 400, sent as
    // 0x10000190.
    param(dpp_param::ENERGY_THRESHOLD,
          trunc32(cfg.energy_filter_thr2 / cfg.gain * std::min(cfg.peaking_time, 20u) * 4,
                  "configure: energy_filter_thr2") +
              0x10000000u);
    // Half the flat top, rounded up, except that 1 gives 0: 5 gives 3 and 4 gives 2.
    param(dpp_param::FAST_FLAT_TOP_HALF,
          cfg.edge_flat_top == 1 ? 0u
                                 : static_cast<unsigned int>(std::ceil(cfg.edge_flat_top * 0.5)));
    // A frequency of 0 sends 0; otherwise the period figure is sent with bit 31 set.
    param(dpp_param::ZERO_PEAK_PERIOD,
          cfg.zero_peak_freq == 0
              ? 0u
              : trunc32(1 / cfg.zero_peak_freq * 0.125 * 1e6, "configure: zero_peak_freq") +
                    0x80000000u);
    param(dpp_param::FAST_PEAKING_TIME, cfg.edge_peaking_time);
    param(dpp_param::FLAT_TOP, cfg.edge_flat_top);
    // The index that takes the peaking time depends on whether a maximum is set. MAX_PEAKING_TIME
    // is written either way, as 0x10000000 plus 0 when none is set.
    param(cfg.max_peaking_time == 0 ? dpp_param::PEAKING_TIME : dpp_param::PEAKING_TIME_UNDER_MAX,
          cfg.peaking_time + 0x10000000u);
    param(dpp_param::MAX_PEAKING_TIME, cfg.max_peaking_time + 0x10000000u);
    // FLAT_TOP is written again, now with flat_top plus 0x10000000, after the edge_flat_top write
    // above.
    param(dpp_param::FLAT_TOP, cfg.flat_top + 0x10000000u);
    // flat_top 4 and peaking_time 10 give 2 * 14 = 28, sent as 0x1000001C.
    param(dpp_param::ENERGY_WINDOW, 2u * (cfg.flat_top + cfg.peaking_time) + 0x10000000u);
    // Without a maximum peaking time the gain is divided by the peaking time: gain 1.0 and
    // peaking_time 16 give 1048576 + 268435456 = 269484032. With a maximum, the value is gain *
    // 65536 + 268435456.
    param(dpp_param::GAIN,
          cfg.max_peaking_time == 0
              ? trunc32(cfg.gain * 16777216.0 / cfg.peaking_time + 268435456.0, "configure: gain")
              : trunc32(cfg.gain * 65536.0 + 268435456.0, "configure: gain"));
    param(dpp_param::FIXED_148, 3);
    // tail_coefficient 0.5 gives 131072.
    param(dpp_param::TAIL_COEFFICIENT,
          trunc32(262144.0 * cfg.tail_coefficient, "configure: tail_coefficient"));
    // POLARITY ends at polarity + 1, after passing through polarity + 4, and each write keeps the
    // inverted-input bit 24.
    param(dpp_param::POLARITY, polarity + 4);
    param(dpp_param::POLARITY, polarity + 1);

    // other_param: bits 28-31 of POSITION_LIMIT, the rest kept.
    const bool all = board == all_boards;
    // Read from the chosen board, or the last board for all: other_param 3 puts 0x30000000 over
    // the old low 28 bits. With all set, that one word then goes to every board.
    const unsigned int old = table_board->read_register(reg::POSITION_LIMIT);
    write_to(all, *table_board, reg::POSITION_LIMIT,
             {(cfg.other_param << 28) | (old & 0x0FFFFFFF)});

    param(dpp_param::CONFIGURED, reg::CONFIGURED_MARK);
    return {boards::WRITE, {1}};
}
