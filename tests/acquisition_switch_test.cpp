// Payloads of a stopped acquisition that arrive after the next one was
// selected. The last data of an acquisition travels on the data connections
// while the stop's answer comes on the command connection, so the application
// may already have started the next acquisition when it arrives. Those
// payloads must neither switch the board back to the old mode nor land in the
// stores of the new acquisition.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board_data.h"
#include "boards.h"
#include "payload_builder.h"

namespace {

using payload::bytes;
using payload::header;

header numbered(uint16_t packet_count, uint16_t spectrum_id, uint8_t status = payload::more_data) {
    header h;
    h.packet_count = packet_count;
    h.spectrum_id = spectrum_id;
    h.status = status;
    return h;
}

// An update that finds nothing wrong: a dropped payload is no fault either.
void clean(const update_outcome& found) {
    EXPECT_TRUE(found.empty());
}

unsigned int available(board_data& board) {
    unsigned int n = 0;
    board.getAvailableData(n);
    return n;
}

struct stale_case {
    const char* name;
    unsigned short selected;
    std::function<void(board_data&)> stale;  // the previous acquisition's payload
    std::function<void(board_data&)> own;    // the selected acquisition's payload
    std::function<void(board_data&)> check;  // what the application reads then
};

TEST(acquisition_switch, a_finished_acquisitions_payload_changes_nothing) {
    const bytes two_events = payload::join({payload::unit(7), payload::unit(8)});
    const auto map_record = [](uint16_t count, uint16_t id, uint8_t status) {
        return payload::spectrum_record(numbered(count, id, status), 1024, {5, 1});
    };
    const stale_case cases[] = {
        {"list events, then a map", boards::MAP_NORMAL_MODE,
         [&](board_data& b) { clean(b.UpdateListData(two_events)); },
         [&](board_data& b) {
             clean(b.UpdateMapData(map_record(1, 1, payload::more_data)));
             clean(b.UpdateMapData(map_record(2, 2, payload::last_data)));
         },
         [](board_data& b) { EXPECT_EQ(available(b), 2u); }},
        {"a map record, then a map of external triggers", boards::MAP_TRIGGER_MODE,
         [](board_data&) {},
         [&](board_data& b) { clean(b.UpdateMapData(map_record(1, 1, payload::last_data))); },
         [](board_data& b) { EXPECT_EQ(available(b), 1u); }},
        {"a single spectrum, then a waveform", boards::ANALOG_MODE,
         [](board_data& b) {
             clean(b.UpdateSingleSpectData(
                 payload::spectrum_record(numbered(1, 1, payload::last_data), 1024, {5, 1})));
         },
         [](board_data& b) {
             clean(b.UpdateWaveData(payload::wave_words({1, 2, 3, 4})));
         },
         [](board_data& b) { EXPECT_EQ(available(b), 5u); }},
        {"map records, then a single spectrum", boards::NORMAL_MODE,
         [&](board_data& b) { clean(b.UpdateMapData(map_record(1, 9, payload::more_data))); },
         [](board_data& b) {
             clean(b.UpdateSingleSpectData(
                 payload::spectrum_record(numbered(1, 1, payload::more_data), 1024, {3, 1})));
         },
         [](board_data& b) {
             std::vector<unsigned long> bins(1024, 0xABCD);
             unsigned int id = 0, size = 1024;
             adv_stats stats{};
             b.getLiveData(bins.data(), id, stats, size);
             EXPECT_EQ(id, 1u) << "the single spectrum, not the stale map record";
             EXPECT_EQ(bins[0], 3u);
         }},
        {"list-wave values, then a list", boards::LIST_MODE,
         [&](board_data& b) { clean(b.UpdateListWaveData(two_events)); },
         [](board_data& b) { clean(b.UpdateListData(payload::unit(42))); },
         [](board_data& b) { EXPECT_EQ(available(b), 1u); }},
        {"list events, then a list-wave acquisition", boards::LIST_WAVE_MODE,
         [&](board_data& b) { clean(b.UpdateListData(two_events)); },
         [](board_data& b) { clean(b.UpdateListWaveData(payload::unit(42))); },
         [](board_data& b) { EXPECT_EQ(available(b), 1u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board_data board;
        board.select_mode(c.selected);
        if (c.selected == boards::MAP_NORMAL_MODE || c.selected == boards::MAP_TRIGGER_MODE ||
            c.selected == boards::NORMAL_MODE)
            board.set_spect_depth(1024);
        if (c.selected == boards::ANALOG_MODE)
            board.resize_waveform(4096);
        c.stale(board);
        EXPECT_EQ(board.mode(), c.selected);
        c.own(board);
        EXPECT_EQ(board.mode(), c.selected);
        c.check(board);
    }
}

// Before the application selected any acquisition (a board found already
// acquiring), the data says which acquisition runs.
TEST(acquisition_switch, without_a_selection_the_data_sets_the_mode) {
    const std::vector<std::pair<std::function<void(board_data&)>, unsigned short>> cases = {
        {[](board_data& b) {
             b.UpdateWaveData(payload::wave_words({1, 2}));
         },
         boards::ANALOG_MODE},
        {[](board_data& b) { b.UpdateListData(payload::unit(1)); }, boards::LIST_MODE},
        {[](board_data& b) { b.UpdateListWaveData(payload::unit(1)); }, boards::LIST_WAVE_MODE},
    };
    for (const auto& [decode, mode] : cases) {
        board_data board;
        decode(board);
        EXPECT_EQ(board.mode(), mode);
        EXPECT_GT(available(board), 0u);
    }
}

}  // namespace
