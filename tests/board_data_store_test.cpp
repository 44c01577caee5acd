// A board's stores as the payload updates fill them: what is stored, the
// error codes the updates return and the log records of faulty payloads, the
// data lock, the resets.
// The layouts themselves are tested on the decoders (payload_decoders_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Boost_Log.h"
#include "board_data.h"
#include "board_data_test_support.h"
#include "boards.h"
#include "map_gating_tables.h"
#include "payload_builder.h"

namespace {

// --- Single spectrum -------------------------------------------------------------------

TEST_F(board_data_test, single_spectrum_records_accumulate_with_the_newest_statistics) {
    board_data board(quick_lock());
    board.set_spect_depth(1024);
    // numbered(1, 7) gives packet count 1 and spectrum id 7. The second record has count 2, so no
    // gap is reported.
    header first = numbered(1, 7);
    first.time = 500;
    first.detected = 11;
    header second = numbered(2, 8);
    second.time = 0x0000000500000010ULL;  // high word in header word 23
    second.detected = 21;
    second.measured = 22;
    second.edge_dt = 23;
    second.filt1_dt = 24;
    second.zerocounts = 25;
    second.baselines_value = 26;
    second.pup_value = 27;
    second.pup_f1_value = 28;
    second.pup_notf1_value = 29;
    second.reset_counter_value = 30;
    second.word8 = 0x12345678;
    second.word9 = 9;
    second.word13 = 13;

    // The two records carry different bins, and the stored spectrum must be their sum bin by bin.
    const auto a = ramp(1024, 1);
    const auto b = ramp(1024, 3);
    EXPECT_EQ(codes(board.UpdateSingleSpectData(payload::spectrum_record(first, 1024, a))),
              found_codes{});
    EXPECT_EQ(codes(board.UpdateSingleSpectData(payload::spectrum_record(second, 1024, b))),
              found_codes{});

    // period is preset to 0x5A5A to show that the single-spectrum read leaves it alone.
    adv_stats stats{};
    stats.period = 0x5A5A;
    unsigned int id = 0;
    const auto bins = live_spectrum(board, 1024, &stats, &id);
    for (unsigned int k = 0; k < 1024; ++k) {
        // Each bin is widened before adding, since the accumulated spectrum is read out as
        // unsigned long.
        ASSERT_EQ(bins[k], static_cast<unsigned long>(a[k]) + b[k]) << "bin " << k;
    }
    // The id and every statistic come from the newest record and are not summed: the id is 8 and
    // detected is 21, not 11 + 21.
    EXPECT_EQ(id, 8u);
    EXPECT_EQ(stats.time, 0x0000000500000010ULL);
    EXPECT_EQ(std::vector<uint32_t>({stats.detected, stats.measured, stats.edge_dt, stats.filt1_dt,
                                     stats.zerocounts, stats.baselines_value, stats.pup_value,
                                     stats.pup_f1_value, stats.pup_notf1_value,
                                     stats.reset_counter_value}),
              std::vector<uint32_t>({21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));
    EXPECT_EQ(stats.period, 0x5A5Au);  // not a single-spectrum field

    const auto stored = board.spectra_snapshot();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].header_word8, 0x00345678u);  // bytes 33-35 only
    EXPECT_EQ(stored[0].header_word9, 9u);
    EXPECT_EQ(stored[0].header_word13, 13u);
    // Neither record marks the spectrum complete.
    EXPECT_FALSE(stored[0].complete);

    // Reading does not remove: the same data comes back.
    EXPECT_EQ(live_spectrum(board, 1024), bins);
}

TEST_F(board_data_test, bin_word_carries_the_odd_bin_in_its_high_half) {
    board_data board(quick_lock());
    board.set_spect_depth(1024);
    bytes record = payload::spectrum_record(numbered(1), 1024);
    // Bins start at byte 128 of a record. The word 00 03 00 01 puts 1 into bin 0 and 3 into bin 1,
    // so its last two bytes form the even bin.
    const unsigned char word[] = {0x00, 0x03, 0x00, 0x01};
    std::copy(word, word + 4, record.begin() + 128);
    board.UpdateSingleSpectData(record);
    const auto bins = live_spectrum(board, 1024);
    EXPECT_EQ(bins[0], 1u);
    EXPECT_EQ(bins[1], 3u);
    EXPECT_EQ(bins[2], 0u);
}

TEST_F(board_data_test, payload_with_half_a_record_uses_the_whole_ones) {
    struct length_case {
        const char* name;
        // A pointer to member lets one table run the same payload through both the single-spectrum
        // decoder and the map decoder.
        update_outcome (board_data::*decode)(byte_view);
        unsigned short mode;
    };
    const length_case cases[] = {
        {"single", &board_data::UpdateSingleSpectData, boards::NORMAL_MODE},
        {"map", &board_data::UpdateMapData, boards::MAP_NORMAL_MODE},
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        board.select_mode(c.mode);
        board.set_spect_depth(1024);
        bytes third = payload::spectrum_record(numbered(3), 1024, std::vector<uint16_t>(1024, 100));
        // Half of the third record is kept, so the payload is not a whole number of records.
        third.resize(third.size() / 2);
        const bytes p = payload::join({payload::spectrum_record(numbered(1), 1024, {1}),
                                       payload::spectrum_record(numbered(2), 1024, {2}), third});
        const std::size_t errors_before =
            log.count("Functions", ERR, "Functions. Incorrect payload length.");
        // One EC_PAYLOAD_LENGTH finding and one error record are expected, and the whole records
        // are still decoded.
        EXPECT_EQ(codes((board.*c.decode)(p)), found_codes{EC_PAYLOAD_LENGTH}) << c.name;
        EXPECT_EQ(log.count("Functions", ERR, "Functions. Incorrect payload length."),
                  errors_before + 1)
            << c.name;
        // Both whole records went into one spectrum, so bin 0 is 1 + 2 = 3 and bin 1 stays 0. The
        // half record added nothing, and packet_count is the last whole record's count, 2.
        const auto stored = board.spectra_snapshot();
        ASSERT_EQ(stored.size(), 1u) << c.name;
        EXPECT_EQ(stored[0].bins[0], 3u) << c.name;
        EXPECT_EQ(stored[0].bins[1], 0u) << c.name;
        EXPECT_EQ(stored[0].packet_count, 2u) << c.name;
    }
}

TEST_F(board_data_test, single_spectrum_packet_count_gaps) {
    struct gap_case {
        uint16_t previous;
        uint16_t next;
        const char* logged;  // nullptr: no gap
    };
    // The expected count is previous + 1, computed without a 16-bit wrap, so 65535 followed by 0
    // is logged as expecting 65536. A count that goes back, such as 7 then 5, is also a gap.
    const gap_case cases[] = {
        {5, 6, nullptr},
        {5, 7, "Functions. Missed spectra. Expected ID: 6. Actual: 7"},
        {65535, 0, "Functions. Missed spectra. Expected ID: 65536. Actual: 0"},
        {7, 5, "Functions. Missed spectra. Expected ID: 8. Actual: 5"},
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        board.set_spect_depth(1024);
        const auto before = log.find("Functions", ERR, "Functions. Missed spectra.");
        board.UpdateSingleSpectData(payload::spectrum_record(numbered(c.previous), 1024, {1}));
        const found_codes found = codes(
            board.UpdateSingleSpectData(payload::spectrum_record(numbered(c.next), 1024, {1})));
        const auto after = log.find("Functions", ERR, "Functions. Missed spectra.");
        if (c.logged == nullptr) {
            EXPECT_EQ(found, found_codes{}) << c.previous << " " << c.next;
            EXPECT_EQ(after.size(), before.size());
        } else {
            EXPECT_EQ(found, found_codes{EC_MISSED_SPECTRUM}) << c.logged;
            ASSERT_EQ(after.size(), before.size() + 1) << c.logged;
            EXPECT_EQ(after.back(), c.logged);
        }
        // The record after a gap is used all the same.
        EXPECT_EQ(live_spectrum(board, 1024)[0], 2u);
    }
}

TEST_F(board_data_test, status_byte_sets_the_end_flags) {
    struct status_case {
        uint8_t status;
        bool last_data;
        bool transmission_ended;
    };
    // Status 0x20 and 0x30 set neither flag, 0x10 sets last data only, and 0x00 sets both. This
    // holds for the single-spectrum decoder and the map decoder alike.
    const status_case cases[] = {
        {0x20, false, false}, {0x30, false, false}, {0x10, true, false}, {0x00, true, true}};
    for (bool map : {false, true}) {
        for (const auto& c : cases) {
            board_data board(quick_lock());
            board.set_spect_depth(1024);
            header h = numbered(1);
            h.status = c.status;
            if (map) {
                board.UpdateMapData(payload::spectrum_record(h, 1024));
            } else {
                board.UpdateSingleSpectData(payload::spectrum_record(h, 1024));
            }
            // Each flag is preset to the opposite of the expected value, so a query that writes
            // nothing would fail.
            bool last = !c.last_data;
            bool ended = !c.transmission_ended;
            board.isLastDataReceived(last);
            board.isTransmissionEnded(ended);
            EXPECT_EQ(last, c.last_data) << int(c.status) << (map ? " map" : " single");
            EXPECT_EQ(ended, c.transmission_ended) << int(c.status) << (map ? " map" : " single");

            // start_flags lowers both end flags.
            board.start_flags();
            board.isLastDataReceived(last);
            board.isTransmissionEnded(ended);
            EXPECT_FALSE(last);
            EXPECT_FALSE(ended);
        }
    }
    // Two decoders, four cases and two queries of each flag per case: 2 × 4 × 2 = 16 trace records
    // each.
    EXPECT_EQ(log.count("Global", TRC, "isLastDataReceived"), 16u);
    EXPECT_EQ(log.count("Global", TRC, "isTransmissionEnded"), 16u);
}

TEST_F(board_data_test, memory_full_bits_of_a_spectrum_record) {
    struct full_case {
        uint8_t status;
        bool map;
        bool reported;
    };
    // Map records with 0x04 or 0x08 in the status (0x24, 0x28) report full memory, while 0x30 and
    // 0x20 do not. The single-spectrum decoder does not report 0x04.
    const full_case cases[] = {
        {0x24, true, true},  {0x28, true, true},   {0x30, true, false},
        {0x20, true, false}, {0x04, false, false},  // single-spectrum records are not checked
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        board.set_spect_depth(1024);
        header h = numbered(1);
        h.status = c.status;
        const std::size_t before =
            log.count("Functions", ERR, "Functions. Hardware memory went full during acquisition.");
        const bytes record = payload::spectrum_record(h, 1024, {9});
        const found_codes found =
            codes(c.map ? board.UpdateMapData(record) : board.UpdateSingleSpectData(record));
        const std::size_t logged =
            log.count("Functions", ERR,
                      "Functions. Hardware memory went full during acquisition.") -
            before;
        EXPECT_EQ(found, c.reported ? found_codes{EC_HW_MEMORY_FULL} : found_codes{})
            << int(c.status);
        EXPECT_EQ(logged, c.reported ? 1u : 0u) << int(c.status);
        const auto stored = board.spectra_snapshot();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].bins[0], 9u) << "the record is stored all the same";
    }
}

// --- Map decoding -------------------------------------------------------------------

// What the store should look like after a sequence of actions. Each spectrum
// is described by its start time, the sum of bin 0 (which tells which records
// went into it) and whether it is complete.
struct model_spectrum {
    uint64_t start_time;
    unsigned long bin0;
    bool complete;
};

// Replays an action string on the model store. P or T completes the newest spectrum, if any, and
// opens a new one that starts at the previous record's time or at this record's time. S adds this
// record's bin 0 into the newest spectrum, and C completes the newest. Any other letter changes
// nothing.
std::vector<model_spectrum> apply_actions(std::vector<model_spectrum> store, const char* actions,
                                          uint64_t previous_time, uint64_t this_time,
                                          unsigned long this_bin0) {
    for (const char* a = actions; *a; ++a) {
        switch (*a) {
            case 'P':
            case 'T':
                if (!store.empty())
                    store.back().complete = true;
                store.push_back({*a == 'P' ? previous_time : this_time, 0, false});
                break;
            case 'S':
                store.back().bin0 += this_bin0;
                break;
            case 'C':
                store.back().complete = true;
                break;
        }
    }
    return store;
}

TEST_F(board_data_test, map_gating_decision_tables) {
    // Distinct times and bin 0 values let the model tell which record opened a spectrum and which
    // records were summed into it; for example, bin 0 = 11 means both records.
    constexpr uint64_t priming_time = 1000;
    constexpr uint64_t record_time = 5000;
    constexpr uint16_t priming_bin0 = 1;
    constexpr uint16_t record_bin0 = 10;

    // Each table belongs to one gating mode and has 16 rows. A row names the next and current aux
    // bits, whether the store is empty and whether the record carries last data, together with the
    // actions expected.
    for (const gating::table& t : gating::tables) {
        for (int r = 0; r < 16; ++r) {
            const gating::row& row = t.rows[r];
            const std::string where = "gating " + std::to_string(t.gating) + " N" +
                                      std::to_string(row.n) + " C" + std::to_string(row.c) +
                                      (row.empty ? " empty" : " not empty") +
                                      (row.last ? " last" : " more");
            board_data board(quick_lock());
            board.select_mode(boards::MAP_NORMAL_MODE);
            board.set_spect_depth(1024);
            board.set_gating_mode(t.gating);
            std::vector<model_spectrum> expected;

            uint64_t previous_time = 0;  // a new board: the previous record's statistics are 0
            if (!row.empty) {
                // A record that opens a spectrum and goes into it in every
                // mode: N 0, C 1 as the table reads them, more data to come.
                const gating::row& priming = t.rows[4];
                // The priming code relies on row 4 being N 0, C 1, empty store, more data; this
                // assertion guards that table order.
                ASSERT_TRUE(priming.n == 0 && priming.c == 1 && priming.empty && !priming.last);
                header p = numbered(1);
                p.time = priming_time;
                // The raw bits are written inverted for tables marked inverted, so the decoder
                // sees N 0, C 1 in every mode.
                p.next_aux = t.inverted;
                p.curr_aux = !t.inverted;
                EXPECT_EQ(
                    codes(board.UpdateMapData(payload::spectrum_record(p, 1024, {priming_bin0}))),
                    found_codes{})
                    << where;
                // The priming row is replayed with previous time 0, because a new board's previous
                // statistics are 0.
                expected = apply_actions(expected, priming.actions, 0, priming_time, priming_bin0);
                previous_time = priming_time;
            }
            header h = numbered(2);
            h.time = record_time;
            h.status = row.last ? payload::last_data : payload::more_data;
            // (row.n != 0) != t.inverted is an exclusive or: the raw bit is flipped for inverted
            // tables, so the bit the decision reads equals the row's.
            h.next_aux = (row.n != 0) != t.inverted;
            h.curr_aux = (row.c != 0) != t.inverted;
            EXPECT_EQ(codes(board.UpdateMapData(payload::spectrum_record(h, 1024, {record_bin0}))),
                      found_codes{})
                << where;
            expected =
                apply_actions(expected, row.actions, previous_time, record_time, record_bin0);

            // The store and the model must agree spectrum by spectrum on start time, bin 0 and
            // completion.
            const auto stored = board.spectra_snapshot();
            ASSERT_EQ(stored.size(), expected.size()) << where;
            for (std::size_t k = 0; k < stored.size(); ++k) {
                EXPECT_EQ(stored[k].start.time, expected[k].start_time) << where << " #" << k;
                EXPECT_EQ(stored[k].bins[0], expected[k].bin0) << where << " #" << k;
                EXPECT_EQ(stored[k].complete, expected[k].complete) << where << " #" << k;
            }
        }
    }
}

TEST_F(board_data_test, free_running_map_opens_a_spectrum_per_spectrum_id) {
    struct free_case {
        const char* name;
        std::vector<std::pair<uint16_t, bool>> records;  // spectrum id, last data
        std::vector<model_spectrum> expected;            // start time = previous record's
    };
    // Record k (from 1) has time 1000 k and bin 0 = k.
    const free_case cases[] = {
        {"ids 4 4 5", {{4, false}, {4, false}, {5, false}}, {{0, 3, true}, {2000, 3, false}}},
        {"last data completes the newest", {{4, false}, {4, true}}, {{0, 3, true}}},
        {"same id after last data stays in the completed spectrum",
         {{4, true}, {4, false}},
         {{0, 3, true}}},
        {"new id after last data", {{4, true}, {6, true}}, {{0, 1, true}, {1000, 2, true}}},
    };
    // For ids 4 4 5, records 1 and 2 share id 4 (bin 0 = 1 + 2 = 3, start time 0), and id 5
    // completes that spectrum and opens one starting at record 2's time, 2000. After last data,
    // the same id 4 still adds into the completed spectrum, while a new id 6 opens another
    // starting at 1000.
    for (const auto& c : cases) {
        board_data board(quick_lock());
        board.select_mode(boards::MAP_NORMAL_MODE);
        board.set_spect_depth(1024);
        // k counts records from 1, giving packet counts without gaps, time 1000 k and bin 0 = k.
        uint16_t k = 0;
        for (const auto& [id, last] : c.records) {
            ++k;
            header h = numbered(k, id);
            h.time = 1000 * k;
            h.status = last ? payload::last_data : payload::more_data;
            h.next_aux = k % 2 == 0;  // ignored in this mode
            board.UpdateMapData(payload::spectrum_record(h, 1024, {k}));
        }
        const auto stored = board.spectra_snapshot();
        ASSERT_EQ(stored.size(), c.expected.size()) << c.name;
        for (std::size_t s = 0; s < stored.size(); ++s) {
            EXPECT_EQ(stored[s].start.time, c.expected[s].start_time) << c.name << " #" << s;
            EXPECT_EQ(stored[s].bins[0], c.expected[s].bin0) << c.name << " #" << s;
            EXPECT_EQ(stored[s].complete, c.expected[s].complete) << c.name << " #" << s;
        }
    }
}

TEST_F(board_data_test, map_record_is_saved_whole_with_its_raw_aux_bits) {
    board_data board(quick_lock());
    board.select_mode(boards::MAP_TRIGGER_MODE);
    board.set_spect_depth(1024);
    board.set_gating_mode(GatedLow);  // bits inverted for the decision only
    header h = numbered(3, 12);
    h.word8 = 0x8ABCDEF1;
    h.word10 = 10;
    h.word11 = 11;
    h.word12 = 12;
    h.next_aux = true;  // N 1 C 0, read as N 0 C 1: open and save
    h.curr_aux = false;
    h.time = 777;
    h.reset_counter_value = 5;
    board.UpdateMapData(payload::spectrum_record(h, 1024, {4}));
    const auto stored = board.spectra_snapshot();
    ASSERT_EQ(stored.size(), 1u);
    const auto& s = stored[0];
    // Word 8 is stored as sent except for bits 0x60000000, which must hold the raw aux bits: next
    // aux set gives 0x20000000. The GatedLow inversion does not reach what is stored.
    EXPECT_EQ(s.header_word8, (0x8ABCDEF1u & ~0x60000000u) | 0x20000000u);
    EXPECT_EQ(s.next_aux, 1u);
    EXPECT_EQ(s.curr_aux, 0u);
    EXPECT_EQ(s.header_word10, 10u);
    EXPECT_EQ(s.header_word11, 11u);
    EXPECT_EQ(s.header_word12, 12u);
    EXPECT_EQ(s.packet_count, 3u);
    EXPECT_EQ(s.spectrum_id, 12u);
    EXPECT_EQ(s.end.time, 777u);
    EXPECT_EQ(s.end.reset_counter_value, 5u);
    EXPECT_EQ(s.start.time, 777u);  // opened from this record
    EXPECT_EQ(s.start.reset_counter_value, 0u) << "only time and words 1-6 are kept per record";
}

TEST_F(board_data_test, map_packet_count_gaps) {
    struct gap_case {
        const char* name;
        uint32_t gating;
        std::vector<uint16_t> counts;
        std::vector<std::string> logged;
    };
    const gap_case cases[] = {
        {"consecutive", FreeRunning, {1, 2, 3}, {}},
        {"5 then 7",
         FreeRunning,
         {5, 7},
         {"Functions. Missed spectra. i: 1. Expected ID: 6. Actual: 7"}},
        {"65535 then 0",
         FreeRunning,
         {65535, 0},
         {"Functions. Missed spectra. i: 1. Expected ID: 65536. Actual: 0"}},
        // After a record with count 0 there is nothing to compare with.
        {"0 then 5", FreeRunning, {0, 5}, {}},
        // Gated records that are never saved still count; the store may be
        // empty when the gap shows.
        {"gate closed",
         GatedHigh,
         {4, 9},
         {"Functions. Missed spectra. i: 1. Expected ID: 5. Actual: 9"}},
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        board.select_mode(boards::MAP_NORMAL_MODE);
        board.set_spect_depth(1024);
        board.set_gating_mode(c.gating);
        bytes p;
        // All records go into one payload, so a single UpdateMapData call checks them in order;
        // the logged i is the record's position within it.
        for (uint16_t count : c.counts) {
            p = payload::join({p, payload::spectrum_record(numbered(count), 1024, {1})});
        }
        const auto before = log.find("Functions", ERR, "Functions. Missed spectra.");
        const found_codes found = codes(board.UpdateMapData(p));
        const auto after = log.find("Functions", ERR, "Functions. Missed spectra.");
        EXPECT_EQ(std::vector<std::string>(after.begin() + before.size(), after.end()), c.logged)
            << c.name;
        // One EC_MISSED_SPECTRUM finding for each logged gap, and none when no gap is logged.
        EXPECT_EQ(found, found_codes(c.logged.size(), EC_MISSED_SPECTRUM)) << c.name;
        // last_packet_count holds the last record's count even when that record is a gap or is
        // never saved.
        EXPECT_EQ(board.last_packet_count(), c.counts.back()) << c.name;
    }
}

TEST_F(board_data_test, a_new_acquisition_does_not_compare_with_the_previous_ones_count) {
    struct reset_case {
        const char* name;
        std::function<void(board_data&)> between;
        bool gap_reported;
    };
    const reset_case cases[] = {
        {"clear", [](board_data& b) { b.clear(); }, false},
        {"select_mode", [](board_data& b) { b.select_mode(boards::MAP_NORMAL_MODE); }, false},
        // Only the store is dropped: the next record is still compared, and
        // the empty store must not be looked into.
        {"set_spect_depth", [](board_data& b) { b.set_spect_depth(1024); }, true},
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        board.select_mode(boards::MAP_NORMAL_MODE);
        board.set_spect_depth(1024);
        board.UpdateMapData(payload::join({payload::spectrum_record(numbered(1), 1024),
                                           payload::spectrum_record(numbered(2), 1024)}));
        // clear and select_mode forget the previous packet count, so record 1 after record 2 is no
        // gap. set_spect_depth keeps it, so the count going back from 2 to 1 is reported.
        c.between(board);
        EXPECT_EQ(codes(board.UpdateMapData(payload::spectrum_record(numbered(1), 1024, {5}))),
                  c.gap_reported ? found_codes{EC_MISSED_SPECTRUM} : found_codes{})
            << c.name;
        // In every case the earlier spectra are gone, and only the new record's spectrum, with bin
        // 0 = 5, is stored.
        const auto stored = board.spectra_snapshot();
        ASSERT_EQ(stored.size(), 1u) << c.name;
        EXPECT_EQ(stored[0].bins[0], 5u) << c.name;
    }
}

TEST_F(board_data_test, map_decoder_logs_a_summary_per_record) {
    board_data board(quick_lock());
    board.select_mode(boards::MAP_NORMAL_MODE);
    board.set_spect_depth(1024);
    board.set_gating_mode(TriggerBoth);
    header a = numbered(1, 2);
    a.time = 1000;
    header b = numbered(2, 2);
    b.time = 3500;
    b.next_aux = true;
    b.zerocounts = 17;
    b.status = payload::last_data;
    board.UpdateMapData(
        payload::join({payload::spectrum_record(a, 1024), payload::spectrum_record(b, 1024)}));
    // One info summary is expected per record, two in all.
    const auto lines = log.find("Functions", INF, "Payload - Gate: ");
    ASSERT_EQ(lines.size(), 2u);
    // Times are logged in milliseconds: 1000 gives 1 ms and 3500 gives 3.5 ms, and the period is
    // 3500 - 1000 = 2.5 ms. CurrentCount and CurrSpectrumID are record b's count and id, and
    // LastData comes from its status.
    EXPECT_EQ(lines[1],
              "Payload - Gate: 3 - CurrentCount: 2 - CurrSpectrumID: 2 - NextAuxState: 1 - "
              "CurrAuxState: 0 - LastData: 1 - tstart_timestamp: 1 ms - tend_timestamp: 3.5 ms - "
              "Tperiod: 2.5 ms - ZeroCounts: 17.");
    // Only one spectrum is pushed, starting at 0 ms (a new board's previous time), so record b did
    // not open a second one.
    EXPECT_EQ(log.find("Functions", INF, "PushNewSpectrumStruct - tstart_timestamp: "),
              std::vector<std::string>{"PushNewSpectrumStruct - tstart_timestamp: 0 ms"});
    // The logged size is the payload length: two records of a 128-byte header plus 1024 two-byte
    // bins, 2 × 2176 = 4352.
    EXPECT_EQ(log.count("Functions", DBG,
                        "Functions. Updating internal map objects with new data. Size: 4352."),
              1u);
    EXPECT_EQ(log.count("Functions", DBG, "Functions. Multiple spectra mode."), 1u);
}

// --- Waveform ----------------------------------------------------------------------------

TEST_F(board_data_test, waveform_word_stores_its_low_half_first) {
    board_data board(quick_lock());
    board.select_mode(boards::ANALOG_MODE);
    // The odd byte is ignored, and is no fault.
    EXPECT_EQ(codes(board.UpdateWaveData(std::vector<unsigned char>{0x00, 0x01, 0x00, 0x02, 0xFF})),
              found_codes{});
    std::vector<unsigned short> data(4096, 0xEEEE);
    unsigned int size = 4096;
    board.getWaveData(data.data(), size);
    // From the bytes 00 01 00 02, the low half, 2, goes to sample 0 and the high half, 1, to
    // sample 1, so wave_fill counts 2.
    EXPECT_EQ(data[0], 2u);
    EXPECT_EQ(data[1], 1u);
    EXPECT_EQ(data[2], 0u);
    EXPECT_EQ(board.wave_fill(), 2u);
}

TEST_F(board_data_test, waveform_buffer_holds_one_sample_less_than_its_size) {
    board_data board(quick_lock());
    board.select_mode(boards::ANALOG_MODE);
    board.resize_waveform(16384);
    unsigned int available = 0;
    // The test expects 1 available while nothing is written, 16384 once the buffer is full, and 0
    // for a buffer of no samples.
    board.getAvailableData(available);
    EXPECT_EQ(available, 1u);

    // 8192 words in two payloads; the second continues where the first ended.
    std::vector<uint16_t> samples(16384);
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<uint16_t>(k + 1);
    const bytes all = payload::wave_words(samples);
    // 5000 words are 10000 samples. The second payload's 3192 words would reach 16384, but filling
    // stops at 16383, one below the buffer size.
    board.UpdateWaveData(bytes(all.begin(), all.begin() + 4 * 5000));
    EXPECT_EQ(board.wave_fill(), 10000u);
    board.UpdateWaveData(bytes(all.begin() + 4 * 5000, all.end()));
    EXPECT_EQ(board.wave_fill(), 16383u);
    board.UpdateWaveData(payload::wave_words({0xAAAA, 0xBBBB}));  // full: dropped
    EXPECT_EQ(board.wave_fill(), 16383u);
    board.getAvailableData(available);
    EXPECT_EQ(available, 16384u);

    std::vector<unsigned short> data(16384, 0xEEEE);
    // 16383 matches the fill but not the buffer size. The read insists on the full 16384 and
    // writes it back into size.
    unsigned int size = 16383;
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { board.getWaveData(data.data(), size); }),
              "getData: spectra_size");
    EXPECT_EQ(size, 16384u);
    board.getWaveData(data.data(), size);
    for (std::size_t k = 0; k < 16383; ++k) {
        ASSERT_EQ(data[k], samples[k]) << k;
    }
    EXPECT_EQ(data[16383], 0xEEEE) << "the last slot is not written";

    // Reading does not reset anything.
    std::vector<unsigned short> again(16384, 0xEEEE);
    board.getWaveData(again.data(), size);
    EXPECT_EQ(again, data);
    EXPECT_EQ(board.wave_fill(), 16383u);
}

TEST_F(board_data_test, waveform_buffer_without_samples_stores_nothing) {
    board_data board(quick_lock());
    board.select_mode(boards::ANALOG_MODE);
    board.resize_waveform(0);
    board.UpdateWaveData(payload::wave_words({1, 2, 3, 4}));
    EXPECT_EQ(board.wave_fill(), 0u);
    EXPECT_EQ(board.wave_samples(), 0u);
    unsigned int available = 99;
    board.getAvailableData(available);
    EXPECT_EQ(available, 0u);
    // A size of 0 on an empty buffer reads nothing, so a single unsigned short is enough room.
    unsigned short untouched = 0xEEEE;
    unsigned int size = 0;
    board.getWaveData(&untouched, size);
    EXPECT_EQ(untouched, 0xEEEE);

    board.resize_waveform(1);  // one slot, which is never written
    board.UpdateWaveData(payload::wave_words({1, 2}));
    EXPECT_EQ(board.wave_fill(), 0u);
    board.getAvailableData(available);
    EXPECT_EQ(available, 1u);
}

TEST_F(board_data_test, waveform_resize_keeps_samples_and_restarts_filling) {
    board_data board(quick_lock());
    board.select_mode(boards::ANALOG_MODE);
    // Samples 7 to 10 sit in slots 0 to 3. Resizing to 8 keeps them but restarts filling at slot
    // 0.
    board.UpdateWaveData(payload::wave_words({7, 8, 9, 10}));
    board.resize_waveform(8);
    EXPECT_EQ(board.wave_fill(), 0u);
    // One sample travels as a whole word, so slots 0 and 1 become 1 and 0, over 7 and 8, while 9
    // and 10 survive. Slots 4 to 6 read zero after the resize, and slot 7 is the last slot, which
    // is never written.
    board.UpdateWaveData(payload::wave_words({1}));
    std::vector<unsigned short> data(8, 0xEEEE);
    unsigned int size = 8;
    board.getWaveData(data.data(), size);
    EXPECT_EQ(data, (std::vector<unsigned short>{1, 0, 9, 10, 0, 0, 0, 0xEEEE}));
}

// --- List and list-wave decoding ---------------------------------------------------------------

TEST_F(board_data_test, list_payload_of_20_bytes_stores_two_events) {
    board_data board(quick_lock());
    // Two 8-byte units and 4 trailing bytes. The trailing bytes make no unit and are reported as
    // EC_PAYLOAD_LENGTH, while the decoder still records list mode and keeps both events.
    const bytes p = payload::join({payload::unit(1), payload::unit(2), {0xC0, 0, 0, 0}});
    EXPECT_EQ(codes(board.UpdateListData(p)), found_codes{EC_PAYLOAD_LENGTH});
    EXPECT_EQ(log.count("Functions", ERR, "Functions. Incorrect payload length."), 1u);
    EXPECT_EQ(board.mode(), boards::LIST_MODE);
    EXPECT_EQ(take_list(board, 2), (std::vector<unsigned long>{1, 2}));
}

TEST_F(board_data_test, event_value_has_its_low_half_first) {
    board_data board(quick_lock());
    // The second 32-bit word is the high half: 5 + 1 × 2^32 = 4294967301.
    board.UpdateListData(bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(take_list(board, 1), std::vector<unsigned long>{4294967301UL});
}

TEST_F(board_data_test, markers_and_data_units) {
    struct unit_case {
        const char* name;
        bool list_wave;
        bytes first_unit;
        bool marker;
    };
    // The list decoder takes C5/C1 as a marker but not C5/40 or 80/C0. The list-wave decoder takes
    // only the exact C0 00 00 00 pair, not C5/C1 or a pair whose first word ends in 01.
    const unit_case cases[] = {
        {"list C5/40", false, {0xC5, 0, 0, 0, 0x40, 0, 0, 0}, false},
        {"list C5/C1", false, {0xC5, 0, 0, 0, 0xC1, 0, 0, 0}, true},
        {"list 80/C0", false, {0x80, 0, 0, 0, 0xC0, 0, 0, 0}, false},
        {"list-wave exact", true, {0xC0, 0, 0, 0, 0xC0, 0, 0, 0}, true},
        {"list-wave C0 00 00 01", true, {0xC0, 0, 0, 1, 0xC0, 0, 0, 0}, false},
        {"list-wave C5/C1", true, {0xC5, 0, 0, 0, 0xC1, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        header h;
        h.spectrum_id = 33;
        // As a marker: a statistics packet. As data: 17 units.
        const bytes p = payload::join({c.first_unit, payload::encode_header(h)});
        const found_codes found =
            codes(c.list_wave ? board.UpdateListWaveData(p) : board.UpdateListData(p));
        const std::size_t held = c.list_wave ? board.list_wave_size() : board.list_size();
        // As data, the 8-byte unit plus the 128-byte header make 136 bytes, which is 17 units. As
        // a marker, the whole packet is consumed and nothing is held.
        EXPECT_EQ(held, c.marker ? 0u : 17u) << c.name;
        EXPECT_EQ(found, found_codes{}) << c.name;
    }
}

TEST_F(board_data_test, list_statistics_packet_fills_id_and_statistics) {
    struct packet_case {
        const char* name;
        bool list_wave;
    };
    for (const auto& c : {packet_case{"list", false}, packet_case{"list-wave", true}}) {
        board_data board(quick_lock());
        header h;
        h.spectrum_id = 0xBEEF;
        h.time = 0x0000000300000007ULL;
        h.detected = 1;
        h.measured = 2;
        h.edge_dt = 3;
        h.filt1_dt = 4;
        h.zerocounts = 5;
        h.baselines_value = 6;
        h.pup_value = 7;
        h.pup_f1_value = 8;
        h.pup_notf1_value = 9;
        h.reset_counter_value = 10;
        const bytes marker = c.list_wave ? payload::list_wave_marker() : payload::list_marker();
        // Data units 11 and 12 surround the packet. Both must reach the store, and the packet's id
        // and statistics come out with the read.
        const bytes p =
            payload::join({payload::unit(11), payload::stats_packet(marker, h), payload::unit(12)});
        if (c.list_wave) {
            board.UpdateListWaveData(p);
        } else {
            board.UpdateListData(p);
        }
        adv_stats stats = patterned_stats();
        stats.period = 0x5A5A;
        std::vector<unsigned long> values(2);
        unsigned int size = 2;
        unsigned int id = 0;
        if (c.list_wave) {
            unsigned long second = 0x1234;
            board.getLiveListWaveData(values.data(), &second, id, stats, size);
            EXPECT_EQ(second, 0x1234u) << "second_data is not written";
        } else {
            board.getLiveData(values.data(), id, stats, size);
        }
        EXPECT_EQ(values, (std::vector<unsigned long>{11, 12})) << c.name;
        EXPECT_EQ(id, 0xBEEFu) << c.name;
        EXPECT_EQ(stats.reserved, 0u);
        EXPECT_EQ(stats.time, 0x0000000300000007ULL) << c.name;
        EXPECT_EQ(std::vector<uint32_t>({stats.detected, stats.measured, stats.edge_dt,
                                         stats.filt1_dt, stats.zerocounts, stats.baselines_value,
                                         stats.pup_value, stats.pup_f1_value, stats.pup_notf1_value,
                                         stats.reset_counter_value}),
                  std::vector<uint32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}))
            << c.name;
        EXPECT_EQ(stats.period, 0x5A5Au) << "not a list field";
    }
}

TEST_F(board_data_test, statistics_packet_cut_short_stops_the_payload) {
    // The marker and part of its header, a whole number of units each time.
    for (std::size_t header_bytes : {std::size_t{0}, std::size_t{104}, std::size_t{120}}) {
        for (bool list_wave : {false, true}) {
            board_data board(quick_lock());
            const bytes marker = list_wave ? payload::list_wave_marker() : payload::list_marker();
            bytes cut = payload::stats_packet(marker, header{});
            // 8 marker bytes plus 0, 104 or 120 header bytes, which is always short of the 128
            // bytes a full header needs.
            cut.resize(8 + header_bytes);
            const bytes p = payload::join({payload::unit(1), payload::unit(2), cut});
            const char* const text = "Functions. Received list mode incomplete statistics packet.";
            const std::size_t before = log.count("Functions", ERR, text);
            const found_codes found =
                codes(list_wave ? board.UpdateListWaveData(p) : board.UpdateListData(p));
            const std::string where =
                std::to_string(header_bytes) + (list_wave ? " list-wave" : " list");
            EXPECT_EQ(found, found_codes{EC_PAYLOAD_LENGTH}) << where;
            EXPECT_EQ(log.count("Functions", ERR, text), before + 1) << where;
            EXPECT_EQ(list_wave ? board.list_wave_size() : board.list_size(), 2u)
                << where << ": the units before are kept, none after";
        }
    }
}

TEST_F(board_data_test, statistics_packet_status_reports_full_memory) {
    struct status_case {
        uint8_t status;
        bool reported;
    };
    // Status 0x10, 0x08 or 0x04 reports full memory, while 0x20 and 0x03 do not. Three reporting
    // cases in each of the two decoders give six error records.
    const status_case cases[] = {
        {0x10, true}, {0x08, true}, {0x04, true}, {0x20, false}, {0x03, false}};
    for (bool list_wave : {false, true}) {
        for (const auto& c : cases) {
            board_data board(quick_lock());
            header h;
            h.status = c.status;
            h.spectrum_id = 4;
            const bytes marker = list_wave ? payload::list_wave_marker() : payload::list_marker();
            const bytes p = payload::stats_packet(marker, h);
            const found_codes found =
                codes(list_wave ? board.UpdateListWaveData(p) : board.UpdateListData(p));
            EXPECT_EQ(found, c.reported ? found_codes{EC_HW_MEMORY_FULL} : found_codes{})
                << int(c.status) << (list_wave ? " list-wave" : " list");
        }
    }
    EXPECT_EQ(
        log.count("Functions", ERR, "Functions. Hardware memory went full during acquisition."),
        6u);
}

TEST_F(board_data_test, last_data_bit_of_list_statistics_packets) {
    struct last_case {
        const char* name;
        bool list_wave;
        bool more;  // list marker byte 1 bit 3
        bool before;
        bool after;
    };
    const last_case cases[] = {
        {"list, more data", false, true, true, false},
        {"list, last data", false, false, false, true},
        // The list-wave marker has byte 1 clear; the flag is not its business.
        {"list-wave, flag down", true, false, false, false},
        {"list-wave, flag up", true, false, true, true},
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        // An earlier list packet carrying last data raises the flag first, so the list-wave cases
        // show whether their own packet leaves it alone.
        if (c.before) {
            board.UpdateListData(payload::stats_packet(payload::list_marker(false), header{}));
        }
        const bytes marker =
            c.list_wave ? payload::list_wave_marker() : payload::list_marker(c.more);
        const bytes p = payload::stats_packet(marker, header{});
        if (c.list_wave) {
            board.UpdateListWaveData(p);
        } else {
            board.UpdateListData(p);
        }
        bool received = !c.after;
        board.isLastDataReceived(received);
        EXPECT_EQ(received, c.after) << c.name;
    }
}

TEST_F(board_data_test, list_wave_ceiling) {
    // For lengths 8 to 1256 the capacity stays within 48673388 to 48673408, and the two extreme
    // lengths give the end values without failing.
    EXPECT_EQ(board_data::list_wave_capacity(8), 48673407u);
    for (uint32_t length = 8; length <= 1256; length += 4) {
        const uint32_t q = board_data::list_wave_capacity(length);
        ASSERT_GE(q, 48673388u) << length;
        ASSERT_LE(q, 48673408u) << length;
    }
    // Lengths the board would refuse do not divide by zero.
    EXPECT_EQ(board_data::list_wave_capacity(0), 48673408u);
    EXPECT_EQ(board_data::list_wave_capacity(0xFFFFFFFFu), 0u);
}

TEST_F(board_data_test, full_list_wave_store_skips_whole_waveforms) {
    board_data_options o = quick_lock();
    // The store holds at most 2 values, so the third unit already finds it full.
    o.list_wave_limit = 2;
    board_data board(o);
    board.set_list_wave_length(8);  // a skip is 9 units, 72 bytes

    header lost;
    lost.spectrum_id = 1;
    header kept;
    kept.spectrum_id = 2;
    // Units 0-1 fill the store. Unit 2 starts a skip over units 2-10, inside
    // which a statistics packet begins at unit 5; its header runs on to unit
    // 21, so units 11-21 are read as data: unit 11 skips 11-19 and unit 20
    // skips 20-28. The packet at unit 29 lies on a unit boundary and is read.
    bytes p = payload::join({payload::unit(100), payload::unit(101), payload::unit(102),
                             payload::unit(103), payload::unit(104),
                             payload::stats_packet(payload::list_wave_marker(), lost)});
    while (p.size() < 29 * 8) p = payload::join({p, payload::unit(200)});
    p = payload::join({p, payload::stats_packet(payload::list_wave_marker(), kept)});
    // 29 units of 8 bytes are followed by a 136-byte packet: 8 marker bytes and a 128-byte header
    // starting on a unit boundary.
    ASSERT_EQ(p.size(), 29 * 8 + 136u);

    // Three skips, beginning at units 2, 11 and 20, each reported once.
    EXPECT_EQ(codes(board.UpdateListWaveData(p)), found_codes(3, EC_QUEUE_FULL)) << "once per skip";
    EXPECT_EQ(log.count("Functions", TRC,
                        "Functions. Maximum data in queue overcame. Discard next data."),
              3u);
    unsigned int id = 0;
    adv_stats stats{};
    std::vector<unsigned long> values(2);
    unsigned int size = 2;
    board.getLiveListWaveData(values.data(), nullptr, id, stats, size);
    EXPECT_EQ(values, (std::vector<unsigned long>{100, 101}));
    EXPECT_EQ(id, 2u) << "the packet inside the skipped stretch is lost";

    // Room again: the next units are taken, up to the ceiling.
    EXPECT_EQ(codes(board.UpdateListWaveData(payload::join({payload::unit(4), payload::unit(5)}))),
              found_codes{});
    // The read took out 100 and 101, so units 4 and 5 fit within the limit of 2.
    EXPECT_EQ(board.list_wave_size(), 2u);
}

TEST_F(board_data_test, list_payload_waits_for_a_reader_holding_the_lock) {
    board_data board(quick_lock());
    // Counts the decoder's failed-wait records.
    const auto waited = [&] {
        return log.count("Functions", ERR, "Functions. Update data lock error.");
    };
    auto holder = std::make_unique<lock_holder>(board);
    const auto start = std::chrono::steady_clock::now();
    std::thread decoder([&] {
        board.UpdateListData(payload::join({payload::unit(1), payload::unit(2)}));
    });
    // Keeps the lock until the decoder has logged at least three failed waits, giving up after 10
    // s.
    while (waited() < 3 && std::chrono::steady_clock::now() - start < 10s) {
        std::this_thread::sleep_for(5ms);
    }
    const auto held_for = std::chrono::steady_clock::now() - start;
    holder.reset();
    decoder.join();
    EXPECT_GE(waited(), 3u);
    // One record per failed wait of 50 ms, not more.
    EXPECT_LE(waited(), static_cast<std::size_t>(held_for / 50ms) + 1);
    // The list decoder never logs the data-lost record: once the lock is released it stores both
    // units.
    EXPECT_EQ(log.count("Functions", ERR, "Functions. Update data lock error. Data will be lost."),
              0u);
    EXPECT_EQ(take_list(board, 2), (std::vector<unsigned long>{1, 2}));
}

TEST_F(board_data_test, spectrum_and_waveform_payloads_are_dropped_when_the_lock_is_held) {
    struct drop_case {
        const char* name;
        std::function<void(board_data&)> decode;
    };
    const bytes record = payload::spectrum_record(numbered(1), 4096, {3});
    const drop_case cases[] = {
        {"single", [&](board_data& b) { b.UpdateSingleSpectData(record); }},
        {"map", [&](board_data& b) { b.UpdateMapData(record); }},
        {"wave",
         [&](board_data& b) {
             b.UpdateWaveData(payload::wave_words({5, 6}));
         }},
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        // Map mode is selected so that a decoder recording its own mode while dropping the payload
        // would show.
        board.select_mode(boards::MAP_NORMAL_MODE);
        const std::size_t before =
            log.count("Functions", ERR, "Functions. Update data lock error. Data will be lost.");
        {
            lock_holder holder(board);
            // Unlike the list decoder, these throw data_lock_timeout with the text Lock error. and
            // log the data as lost. Nothing is stored, and the selected mode stays.
            EXPECT_EQ(thrown_text<data_lock_timeout>([&] { c.decode(board); }), "Lock error.")
                << c.name;
        }
        EXPECT_EQ(
            log.count("Functions", ERR, "Functions. Update data lock error. Data will be lost."),
            before + 1)
            << c.name;
        EXPECT_TRUE(board.spectra_snapshot().empty()) << c.name;
        EXPECT_EQ(board.wave_fill(), 0u) << c.name;
        EXPECT_EQ(board.mode(), boards::MAP_NORMAL_MODE) << c.name;
    }
}

// --- What the updates return --------------------------------------------------------------------

std::vector<std::pair<error_code, std::size_t>> runs_of(const update_outcome& found) {
    // Flattens the outcome into pairs of code and repeat count, so whole sequences can be
    // compared.
    std::vector<std::pair<error_code, std::size_t>> out;
    for (const update_outcome::run& r : found.runs()) out.emplace_back(r.code, r.times);
    return out;
}

// The caller sets each code in turn, so the order must be the order found:
// the last code is the last error the payload leaves.
TEST_F(board_data_test, updates_return_their_findings_in_the_order_found) {
    const auto record = [](uint16_t count, uint8_t status = payload::more_data) {
        header h = numbered(count);
        h.status = status;
        return payload::spectrum_record(h, 1024, {1});
    };
    // More data plus 0x04, which a map record reports as full memory.
    constexpr uint8_t memory_full = payload::more_data | 0x04;
    // Half a record, so the payload length is wrong.
    bytes half = record(9);
    half.resize(half.size() / 2);
    header full_stats;
    full_stats.status = 0x10;
    struct outcome_case {
        const char* name;
        update_outcome (board_data::*update)(byte_view);
        std::optional<unsigned short> selected;
        bytes payload;
        std::vector<std::pair<error_code, std::size_t>> expected;
    };
    const outcome_case cases[] = {
        {"a clean record", &board_data::UpdateSingleSpectData, {}, record(1), {}},
        // The length is checked before any record is looked at.
        {"single: the gap after the length",
         &board_data::UpdateSingleSpectData,
         {},
         payload::join({record(1), record(3), half}),
         {{EC_PAYLOAD_LENGTH, 1}, {EC_MISSED_SPECTRUM, 1}}},
        // Per record, the full memory comes before the gap.
        {"map: repeats count up",
         &board_data::UpdateMapData,
         {},
         payload::join({record(5, memory_full), record(7, memory_full)}),
         {{EC_HW_MEMORY_FULL, 2}, {EC_MISSED_SPECTRUM, 1}}},
        {"map: a finding between two others keeps its place",
         &board_data::UpdateMapData,
         {},
         payload::join({record(5, memory_full), record(7), record(8, memory_full)}),
         {{EC_HW_MEMORY_FULL, 1}, {EC_MISSED_SPECTRUM, 1}, {EC_HW_MEMORY_FULL, 1}}},
        {"list: the full memory after the length",
         &board_data::UpdateListData,
         {},
         payload::join({payload::stats_packet(payload::list_marker(), full_stats), payload::unit(1),
                        bytes(4, 0)}),
         {{EC_PAYLOAD_LENGTH, 1}, {EC_HW_MEMORY_FULL, 1}}},
        {"waveform: more words than the buffer holds",
         &board_data::UpdateWaveData,
         {},
         payload::wave_words(std::vector<uint16_t>(5000, 1)),
         {}},
        {"a finished acquisition's faulty payload",
         &board_data::UpdateSingleSpectData,
         boards::LIST_MODE,
         payload::join({record(1), record(3), half}),
         {}},
    };
    // Consecutive equal codes merge into one run with a count. In the map case, record 5 reports
    // full memory and record 7 reports full memory and then a gap: FULL, FULL, GAP becomes {FULL,
    // 2}, {GAP, 1}. A gap between two full records keeps three runs.
    for (const auto& c : cases) {
        board_data board(quick_lock());
        // Left unset, the board keeps its default normal mode. The last case selects list mode and
        // expects a faulty single-spectrum payload to report nothing.
        if (c.selected)
            board.select_mode(*c.selected);
        board.set_spect_depth(1024);
        EXPECT_EQ(runs_of((board.*c.update)(c.payload)), c.expected) << c.name;
    }
}

// --- Resets --------------------------------------------------------------------------------------

struct store_contents {
    std::size_t spectra;
    std::size_t list;
    std::size_t list_wave;
    std::size_t wave_fill;
    bool last_data;
};

// The size of each store and the last-data flag, taken with the query functions.
store_contents contents(board_data& board) {
    bool last = false;
    board.isLastDataReceived(last);
    return {board.spectra_snapshot().size(), board.list_size(), board.list_wave_size(),
            board.wave_fill(), last};
}

// One spectrum record with last data, 4 waveform samples (two words), 2 list-wave units and 3 list
// units, so each store has its own size.
void fill_every_store(board_data& board) {
    board.set_spect_depth(1024);
    header h = numbered(1);
    h.status = payload::last_data;
    board.UpdateSingleSpectData(payload::spectrum_record(h, 1024, {1}));
    board.UpdateWaveData(payload::wave_words({1, 2, 3, 4}));
    board.UpdateListWaveData(payload::join({payload::unit(1), payload::unit(2)}));
    board.UpdateListData(payload::join({payload::unit(1), payload::unit(2), payload::unit(3)}));
}

TEST_F(board_data_test, resets_empty_the_stores_they_own) {
    struct reset_case {
        const char* name;
        std::function<void(board_data&)> reset;
        store_contents after;
    };
    // Clearing and selecting list mode empty every store and lower last data. Selecting the
    // waveform mode keeps the spectra and the flag, set_spect_depth drops only the spectra, and
    // resize_waveform only restarts the fill.
    const reset_case cases[] = {
        {"clear", [](board_data& b) { b.clear(); }, {0, 0, 0, 0, false}},
        {"select_mode list",
         [](board_data& b) { b.select_mode(boards::LIST_MODE); },
         {0, 0, 0, 0, false}},
        {"select_mode waveform keeps the spectra",
         [](board_data& b) { b.select_mode(boards::ANALOG_MODE); },
         {1, 0, 0, 0, true}},
        {"set_spect_depth drops only the spectra",
         [](board_data& b) { b.set_spect_depth(2048); },
         {0, 3, 2, 4, true}},
        {"resize_waveform restarts the buffer",
         [](board_data& b) { b.resize_waveform(100); },
         {1, 3, 2, 0, true}},
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        fill_every_store(board);
        const store_contents before = contents(board);
        ASSERT_EQ(before.spectra, 1u);
        ASSERT_EQ(before.list, 3u);
        ASSERT_EQ(before.list_wave, 2u);
        ASSERT_EQ(before.wave_fill, 4u);
        ASSERT_TRUE(before.last_data);
        c.reset(board);
        const store_contents after = contents(board);
        EXPECT_EQ(after.spectra, c.after.spectra) << c.name;
        EXPECT_EQ(after.list, c.after.list) << c.name;
        EXPECT_EQ(after.list_wave, c.after.list_wave) << c.name;
        EXPECT_EQ(after.wave_fill, c.after.wave_fill) << c.name;
        EXPECT_EQ(after.last_data, c.after.last_data) << c.name;
    }
}

TEST_F(board_data_test, resets_zero_the_waveform_and_the_list_statistics) {
    board_data board(quick_lock());
    header h;
    h.spectrum_id = 5;
    h.time = 99;
    // A statistics packet with id 5 and time 99, then one value, decoded before list mode is
    // selected.
    board.UpdateListData(
        payload::join({payload::stats_packet(payload::list_marker(), h), payload::unit(1)}));
    // Selecting list mode drops that value and zeroes the list id and statistics. The later read
    // of value 2 therefore gives id 0 and time 0, despite the preset 77.
    board.select_mode(boards::LIST_MODE);
    board.UpdateListData(payload::unit(2));
    unsigned int id = 77;
    adv_stats stats{};
    EXPECT_EQ(take_list(board, 1, &id, &stats), std::vector<unsigned long>{2});
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(stats.time, 0u);

    // Samples 7 and 7 are written, then selecting the waveform mode zeroes the buffer. Only the
    // first 4095 of the default 4096 slots are checked, because the last slot is never written.
    board.UpdateWaveData(payload::wave_words({7, 7}));
    board.select_mode(boards::ANALOG_MODE);
    std::vector<unsigned short> data(4096, 0xEEEE);
    unsigned int size = 4096;
    board.getWaveData(data.data(), size);
    EXPECT_EQ(std::count(data.begin(), data.begin() + 4095, 0), 4095);
}

TEST_F(board_data_test, decoders_record_their_mode) {
    struct mode_case {
        std::function<void(board_data&)> decode;
        unsigned short mode;
    };
    // Each decoder, even given an empty payload, records its own mode on a fresh board.
    const mode_case cases[] = {
        {[](board_data& b) { b.UpdateSingleSpectData({}); }, boards::NORMAL_MODE},
        {[](board_data& b) { b.UpdateWaveData({}); }, boards::ANALOG_MODE},
        {[](board_data& b) { b.UpdateListData({}); }, boards::LIST_MODE},
        {[](board_data& b) { b.UpdateListWaveData({}); }, boards::LIST_WAVE_MODE},
    };
    // Before any acquisition was selected: a board found acquiring.
    for (const auto& c : cases) {
        board_data board(quick_lock());
        c.decode(board);
        EXPECT_EQ(board.mode(), c.mode);
    }
    board_data board(quick_lock());
    board.select_mode(boards::MAP_TRIGGER_MODE);
    // The map decoder keeps whichever map mode was selected instead of setting its own.
    board.UpdateMapData({});
    EXPECT_EQ(board.mode(), boards::MAP_TRIGGER_MODE) << "the map decoder keeps the map mode";
}

TEST_F(board_data_test, defaults) {
    // Built with default options rather than quick_lock, to see the defaults: normal mode, depth
    // 4096, gating 0, list-wave length 0, and a 4096-sample waveform buffer that is still empty.
    board_data board;
    EXPECT_EQ(board.mode(), boards::NORMAL_MODE);
    EXPECT_EQ(board.depth(), 4096u);
    EXPECT_EQ(board.gating_mode(), 0u);
    EXPECT_EQ(board.list_wave_length(), 0u);
    EXPECT_EQ(board.wave_samples(), 4096u);
    EXPECT_EQ(board.wave_fill(), 0u);
    board.set_list_wave_length(12);
    EXPECT_EQ(board.list_wave_length(), 12u);
}

}  // namespace
