// A board's read operations: which modes they serve, the sizes and counts
// they check, what they copy out and remove, their statistics, and how they
// fail when the data lock is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Boost_Log.h"
#include "board_data.h"
#include "board_data_test_support.h"
#include "boards.h"
#include "exceptions.h"
#include "globals.h"
#include "payload_builder.h"

namespace {

// --- Reads -------------------------------------------------------------------------------------

TEST_F(board_data_test, reads_refuse_modes_they_do_not_serve) {
    // The refusal text of getLiveData, getLiveListWaveData, getWaveData and getAvailableData is
    // one shared string, and it names getAvailableData whichever read throws it. Only getAllData
    // and getLiveDataMap have refusal texts with their own names.
    const char* const any_read = "getAvailableData: wrong acquisition mode.";
    // One read under test: the modes in which it must be refused, the domain_error text the
    // refusal must carry, and a call that performs the read on a given board.
    struct read_case {
        const char* name;
        std::vector<unsigned short> refused;
        const char* text;
        std::function<void(board_data&)> read;
    };
    // Shared output buffers of 4096 entries, large enough for every size the cases pass. The wide
    // one takes the unsigned long reads and the narrow one the unsigned short reads.
    std::vector<unsigned long> big(4096);
    std::vector<unsigned short> small(4096);
    const read_case cases[] = {
        {"getLiveData",
         {1, 2, 3, 5},
         any_read,
         [&](board_data& b) {
             unsigned int id, size = 4096;
             adv_stats s{};
             b.getLiveData(big.data(), id, s, size);
         }},
        {"getLiveListWaveData",
         {0, 1, 2, 3, 4, 5},
         any_read,
         [&](board_data& b) {
             // Size 0 and a null second buffer. Only the refusal text is checked, so in a mode
             // that serves this read any other failure still passes.
             unsigned int id, size = 0;
             adv_stats s{};
             b.getLiveListWaveData(big.data(), nullptr, id, s, size);
         }},
        {"getWaveData",
         {0, 1, 2, 4, 6},
         any_read,
         [&](board_data& b) {
             unsigned int size = 4096;
             b.getWaveData(small.data(), size);
         }},
        {"getAvailableData",
         {5},
         any_read,
         [&](board_data& b) {
             unsigned int available;
             b.getAvailableData(available);
         }},
        {"getAllData",
         {0, 3, 4, 5},
         "getAllData: wrong acquisition mode.",
         [&](board_data& b) {
             unsigned int ids[1], size = 4096, count = 0;
             adv_stats s[1];
             b.getAllData(small.data(), ids, s, size, count);
         }},
        {"getLiveDataMap",
         {0, 3, 4, 5},
         "getLiveDataMap: wrong acquisition mode.",
         [&](board_data& b) {
             unsigned int id, size = 4096;
             adv_stats s{};
             b.getLiveDataMap(small.data(), id, s, size);
         }},
    };
    // Every read is tried in each mode from 0 to 6 on a fresh board, so nothing stored under one
    // mode carries into the next. For example, getWaveData must be served in modes 3 and 5 only.
    for (const auto& c : cases) {
        for (unsigned short mode = 0; mode <= 6; ++mode) {
            board_data board(quick_lock());
            board.select_mode(mode);
            const bool refused =
                std::find(c.refused.begin(), c.refused.end(), mode) != c.refused.end();
            // The text of a domain_error thrown by the read is compared. A served mode must not
            // produce the refusal text, but any other outcome is accepted.
            const std::string text = thrown_text<std::domain_error>([&] { c.read(board); });
            if (refused) {
                EXPECT_EQ(text, c.text) << c.name << " mode " << mode;
            } else {
                EXPECT_NE(text, c.text) << c.name << " mode " << mode;
            }
        }
    }
}

// A wrong spectrum size is refused with out_of_range, and the in/out size is rewritten to the
// board's depth, so a caller can retry with the value it gets back.
TEST_F(board_data_test, spectrum_reads_correct_a_wrong_size) {
    struct size_case {
        const char* name;
        unsigned short mode;
        const char* text;
        std::function<void(board_data&, unsigned int&)> read;
    };
    std::vector<unsigned long> big(4096);
    std::vector<unsigned short> small(4096);
    const size_case cases[] = {
        {"getLiveData", boards::NORMAL_MODE, "getData: spectra_size",
         [&](board_data& b, unsigned int& size) {
             unsigned int id;
             adv_stats s{};
             b.getLiveData(big.data(), id, s, size);
         }},
        {"getAllData", boards::MAP_NORMAL_MODE, "getAllData: spectra_size",
         [&](board_data& b, unsigned int& size) {
             unsigned int ids[1], count = 1;
             adv_stats s[1];
             b.getAllData(small.data(), ids, s, size, count);
         }},
        {"getLiveDataMap", boards::MAP_TRIGGER_MODE, "getLiveDataMap: spectra_size",
         [&](board_data& b, unsigned int& size) {
             unsigned int id;
             adv_stats s{};
             b.getLiveDataMap(small.data(), id, s, size);
         }},
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        board.select_mode(c.mode);
        // A depth of 2048 against a requested 4096: each of the three reads throws and writes 2048
        // back into size.
        board.set_spect_depth(2048);
        unsigned int size = 4096;
        EXPECT_EQ(thrown_text<std::out_of_range>([&] { c.read(board, size); }), c.text) << c.name;
        EXPECT_EQ(size, 2048u) << c.name;
    }
}

TEST_F(board_data_test, spectrum_reads_with_nothing_stored) {
    board_data board(quick_lock());
    board.set_spect_depth(1024);
    // 1025 entries preset to 0xABCD. The 1024 bins of the depth must be zeroed even though the
    // read throws no_data_yet, and entry 1024 shows that nothing beyond the depth is written.
    std::vector<unsigned long> big(1025, 0xABCD);
    unsigned int id = 77, size = 1024;
    adv_stats stats{};
    EXPECT_EQ(thrown_text<no_data_yet>([&] { board.getLiveData(big.data(), id, stats, size); }),
              "getData: no spectrum available");
    EXPECT_EQ(std::count(big.begin(), big.begin() + 1024, 0UL), 1024);
    EXPECT_EQ(big[1024], 0xABCDu);
    // When nothing is stored, the spectrum id is left as the caller set it.
    EXPECT_EQ(id, 77u);

    // Switching to map mode keeps the depth of 1024 set above, so size 1024 is still the right
    // size.
    board.select_mode(boards::MAP_NORMAL_MODE);
    std::vector<unsigned short> small(2049, 0xEEEE);
    // With ids preset to 5 and count 1, exactly one spectrum's worth is zeroed (entries 0 to 1023
    // of small), and entry 1024 must keep 0xEEEE.
    unsigned int ids[2] = {5, 5};
    adv_stats many[2];
    unsigned int count = 1;
    EXPECT_EQ(
        thrown_text<no_data_yet>([&] { board.getAllData(small.data(), ids, many, size, count); }),
        "getData: no spectrum available");
    EXPECT_EQ(std::count(small.begin(), small.begin() + 1024, 0), 1024);
    EXPECT_EQ(small[1024], 0xEEEE);
    // Count 0 gives the caller's buffer room for nothing (the sanitizer build
    // reports any write into this empty allocation).
    auto none = std::make_unique<unsigned short[]>(0);
    count = 0;
    EXPECT_EQ(
        thrown_text<no_data_yet>([&] { board.getAllData(none.get(), ids, many, size, count); }),
        "getData: no spectrum available");
    // getLiveDataMap reports its own name in the no-data text, while getAllData uses the getData
    // text.
    EXPECT_EQ(
        thrown_text<no_data_yet>([&] { board.getLiveDataMap(small.data(), id, stats, size); }),
        "getLiveDataMap: no spectrum available");
}

TEST_F(board_data_test, single_spectrum_is_never_counted_as_available) {
    board_data board(quick_lock());
    board.set_spect_depth(1024);
    // Two records go into the single spectrum, and the second carries last data. The spectrum is
    // therefore finished, yet getAvailableData is expected to report 0.
    board.UpdateSingleSpectData(payload::spectrum_record(numbered(1), 1024, {1}));
    header last = numbered(2);
    last.status = payload::last_data;
    board.UpdateSingleSpectData(payload::spectrum_record(last, 1024, {1}));
    unsigned int available = 99;
    board.getAvailableData(available);
    EXPECT_EQ(available, 0u);
    // One call gives one entry trace and one lock-taken trace.
    EXPECT_EQ(log.count("Global", TRC, "GetAvailableData."), 1u);
    EXPECT_EQ(log.count("Global", TRC, "GetAvailableData Mutex retrieved."), 1u);
}

// A map store built in FreeRunning mode: one record per spectrum id, bin 0
// and bin 1 as given; `complete_newest` sends the last record as last data.
void fill_map(board_data& board, const std::vector<std::pair<uint16_t, uint16_t>>& records,
              bool complete_newest) {
    board.select_mode(boards::MAP_NORMAL_MODE);
    board.set_spect_depth(1024);
    // Packet counts run 1, 2, 3 without gaps, so no record is reported missed; numbered takes the
    // count and then the spectrum id.
    uint16_t count = 0;
    for (std::size_t k = 0; k < records.size(); ++k) {
        header h = numbered(++count, records[k].first);
        // Only the final record may carry last data, which completes the spectrum it joins.
        if (complete_newest && k + 1 == records.size())
            h.status = payload::last_data;
        // Bin 0 gets the given value and bin 1 gets 1, so bin 1 of a stored spectrum counts the
        // records summed into it.
        board.UpdateMapData(payload::spectrum_record(h, 1024, {records[k].second, 1}));
    }
}

TEST_F(board_data_test, map_spectra_are_available_once_complete) {
    board_data board(quick_lock());
    // Ids 1, 2 and 3: each new id completes the spectrum before it. Spectra 1 and 2 are complete
    // and 3 is still filling, which gives 2 available.
    fill_map(board, {{1, 0}, {2, 0}, {3, 0}}, false);
    unsigned int available = 0;
    board.getAvailableData(available);
    EXPECT_EQ(available, 2u);

    // A record with id 3 and last data joins spectrum 3 and completes it, so the count rises to 3.
    board.UpdateMapData(payload::spectrum_record(
        [] {
            header h = numbered(4, 3);
            h.status = payload::last_data;
            return h;
        }(),
        1024));
    board.getAvailableData(available);
    EXPECT_EQ(available, 3u);
}

TEST_F(board_data_test, get_all_data_hands_out_the_oldest_complete_spectra_once) {
    board_data board(quick_lock());
    // Two records of 35000 into spectrum 1 make 70000, beyond 16 bits.
    fill_map(board, {{1, 35000}, {1, 35000}, {2, 2}, {3, 3}}, false);

    constexpr unsigned int depth = 1024;
    // Room for three spectra is preset to 0xEEEE, and the third id and statistics are preset to
    // 0xAAAA. Any write beyond the count granted would show in them.
    std::vector<unsigned short> data(3 * depth, 0xEEEE);
    unsigned int ids[3] = {0, 0, 0xAAAA};
    adv_stats stats[3];
    stats[2].reserved = 0xAAAA;
    unsigned int size = depth;

    // Only spectra 1 and 2 are complete, so asking for 3 is refused before anything is copied or
    // removed.
    unsigned int count = 3;
    EXPECT_EQ(thrown_text<std::out_of_range>(
                  [&] { board.getAllData(data.data(), ids, stats, size, count); }),
              "getAllData: spectra_number");
    EXPECT_EQ(board.spectra_snapshot().size(), 3u) << "a refused request removes nothing";
    EXPECT_EQ(data[0], 0xEEEE);

    // Bin 0 of spectrum 1 is 35000 + 35000 = 70000, which as an unsigned short is 70000 - 65536 =
    // 4464. Bin 1 is 2, one for each record, and spectrum 2 starts at data[depth].
    count = 2;
    board.getAllData(data.data(), ids, stats, size, count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(data[0], 4464u);  // 70000 cut to 16 bits
    EXPECT_EQ(data[1], 2u);
    EXPECT_EQ(data[depth], 2u);
    EXPECT_EQ(data[depth + 1], 1u);
    EXPECT_EQ(data[2 * depth], 0xEEEE) << "written past the spectra asked for";
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
    EXPECT_EQ(ids[2], 0xAAAAu);
    EXPECT_EQ(stats[2].reserved, 0xAAAAu);
    // The spectra handed out are removed from the store; only spectrum 3, which is still filling,
    // is left.
    const auto left = board.spectra_snapshot();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].spectrum_id, 3u);

    count = 1;
    EXPECT_EQ(thrown_text<std::out_of_range>(
                  [&] { board.getAllData(data.data(), ids, stats, size, count); }),
              "getAllData: spectra_number")
        << "the newest spectrum is still filling";
}

// Two readers at once, each asking for a little more than half of the stored
// spectra. The second one's check passes while the first is still taking
// spectra one by one, so it runs out before it has all it asked for: it must
// then say how many it handed out. Every spectrum goes to exactly one reader.
TEST_F(board_data_test, concurrent_get_all_data_hands_out_each_spectrum_once) {
    constexpr unsigned int depth = 64;  // small spectra: the test is about hand-out, not size
    constexpr unsigned int stored = 1000;
    // Each reader wants 501, so together they ask for 1002 of 1000 stored spectra. At least one
    // reader must end up with fewer, either through a refused request or through a count lowered
    // to what it actually received.
    constexpr unsigned int wanted = stored / 2 + 1;
    constexpr unsigned int no_id = 0xFFFF;
    // One record per spectrum id, bin 0 = id, the last one closing the newest.
    bytes records;
    for (uint16_t id = 1; id <= stored; ++id) {
        header h = numbered(id, id);
        // The last record carries last data, so all 1000 spectra are complete before the readers
        // start.
        if (id == stored)
            h.status = payload::last_data;
        const bytes record = payload::spectrum_record(h, depth, {id});
        records.insert(records.end(), record.begin(), record.end());
    }
    vxn_log_enabled = false;  // hundreds of records per round; their log is not the point here
    for (int round = 0; round < 30; ++round) {
        board_data board(quick_lock());
        board.select_mode(boards::MAP_NORMAL_MODE);
        board.set_spect_depth(depth);
        board.UpdateMapData(records);
        std::vector<unsigned int> taken;
        std::mutex taken_mutex;
        // Both threads wait on the shared future, so set_value releases them together and their
        // getAllData calls overlap.
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        auto reader = [&] {
            std::vector<unsigned short> data(wanted * depth);
            std::vector<unsigned int> ids(wanted, no_id);
            std::vector<adv_stats> stats(wanted);
            unsigned int size = depth, count = wanted;
            started.wait();
            try {
                board.getAllData(data.data(), ids.data(), stats.data(), size, count);
            } catch (const std::out_of_range&) {
                count = 0;  // the other reader had already taken too many
            }
            // The mutex keeps the two threads' pushes into taken and their failure reports apart.
            // An ASSERT here leaves only the lambda, but the failure is still recorded.
            std::lock_guard<std::mutex> l(taken_mutex);
            ASSERT_LE(count, wanted);
            for (unsigned int i = 0; i < count; ++i) {
                ASSERT_NE(ids[i], no_id) << "count names an entry that was not filled";
                // Bin 0 of each spectrum equals its id, so this catches an id paired with another
                // spectrum's bins.
                ASSERT_EQ(data[std::size_t{i} * depth], ids[i]) << "bins of another spectrum";
                taken.push_back(ids[i]);
            }
        };
        std::thread a(reader), b(reader);
        go.set_value();
        a.join();
        b.join();
        std::sort(taken.begin(), taken.end());
        // After sorting, two equal neighbours mean a spectrum was handed out twice.
        ASSERT_TRUE(std::adjacent_find(taken.begin(), taken.end()) == taken.end())
            << "a spectrum was handed out twice";
        // The spectra handed out plus those left in the store must add up to the 1000 stored, in
        // every round.
        ASSERT_EQ(taken.size() + board.spectra_snapshot().size(), stored) << "a spectrum was lost";
    }
}

TEST_F(board_data_test, get_live_data_map_returns_the_second_newest_and_keeps_it) {
    board_data board(quick_lock());
    // With one record of id 1, that spectrum is the newest and still filling, so there is no
    // second-newest spectrum to return.
    fill_map(board, {{1, 70}}, false);
    std::vector<unsigned short> data(1024, 0xEEEE);
    unsigned int id = 0, size = 1024;
    adv_stats stats{};
    EXPECT_EQ(thrown_text<no_data_yet>([&] { board.getLiveDataMap(data.data(), id, stats, size); }),
              "getLiveDataMap: no spectrum available");

    // Id 2 opens a new spectrum and completes spectrum 1. Spectrum 1, with bin 0 = 70, is returned
    // as the second newest.
    board.UpdateMapData(payload::spectrum_record(numbered(2, 2), 1024, {80}));
    board.getLiveDataMap(data.data(), id, stats, size);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(data[0], 70u);
    // A second read returns the same spectrum and the store still holds both, so getLiveDataMap
    // removes nothing.
    board.getLiveDataMap(data.data(), id, stats, size);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(board.spectra_snapshot().size(), 2u);
}

TEST_F(board_data_test, map_statistics_are_differences_over_the_map_point) {
    board_data board(quick_lock());
    board.select_mode(boards::MAP_NORMAL_MODE);
    board.set_spect_depth(1024);
    header start = numbered(1, 1);
    start.time = 1000;
    start.detected = 10;
    start.measured = 100;
    start.zerocounts = 3;
    start.baselines_value = 50;  // the last word a start keeps
    start.pup_value = 40;        // words 7-10 of a start stay zero
    start.reset_counter_value = 41;
    header end = numbered(2, 2);
    end.time = 101000;
    end.detected = 5;  // the counter wrapped
    end.measured = 150;
    end.edge_dt = 7;
    end.filt1_dt = 8;
    end.zerocounts = 4;
    end.baselines_value = 60;
    end.pup_value = 61;
    end.pup_f1_value = 62;
    end.pup_notf1_value = 63;
    end.reset_counter_value = 64;
    end.word8 = 0x1234ABCD;
    end.word9 = 9;
    end.word10 = 10;
    end.word11 = 11;
    end.word12 = 12;
    end.word13 = 13;
    // Spectrum 2 holds only the record end, and its start statistics come from the record before
    // it, start. Record 3 makes spectrum 2 the second newest, which is the one read.
    board.UpdateMapData(
        payload::join({payload::spectrum_record(start, 1024), payload::spectrum_record(end, 1024),
                       payload::spectrum_record(numbered(3, 3), 1024)}));
    std::vector<unsigned short> data(1024);
    unsigned int id = 0, size = 1024;
    // patterned_stats sets every field, so a field the read fails to write would show. reserved
    // must come back as 0.
    adv_stats s = patterned_stats();
    board.getLiveDataMap(data.data(), id, s, size);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(s.reserved, 0u);
    // The reported time is the end time, 101000, and the period is end minus start: 101000 - 1000
    // = 100000.
    EXPECT_EQ(s.time, 101000u);
    EXPECT_EQ(s.period, 100000u);
    // Each counter is end minus start in 32 bits. Detected 5 - 10 wraps to 0xFFFFFFFB, measured is
    // 150 - 100 = 50, zerocounts 4 - 3 = 1 and baselines 60 - 50 = 10. The later words subtract
    // the zero a start keeps, so the reset counter gives 64 despite the 41 set above.
    EXPECT_EQ(std::vector<uint32_t>({s.detected, s.measured, s.edge_dt, s.filt1_dt, s.zerocounts,
                                     s.baselines_value, s.pup_value, s.pup_f1_value,
                                     s.pup_notf1_value, s.reset_counter_value}),
              std::vector<uint32_t>({0xFFFFFFFB, 50, 7, 8, 1, 10, 61, 62, 63, 64}));
    // Only the low 12 bits of word 8 come out: 0x1234ABCD gives 0xBCD.
    EXPECT_EQ(s.header_word8, 0xBCDu);
    EXPECT_EQ(std::vector<uint32_t>({s.header_word9, s.header_word10, s.header_word11,
                                     s.header_word12, s.header_word13}),
              std::vector<uint32_t>({9, 10, 11, 12, 13}));
}

TEST_F(board_data_test, aux_flags_follow_the_gating_mode_at_read_time) {
    struct aux_case {
        uint32_t gating;
        bool next, curr;
        std::vector<int> flags;
    };
    // Each case gives the gating mode, the raw next and current aux bits of the stored record, and
    // the four aux_flags entries expected in order.
    const aux_case cases[] = {
        {TriggerRising, true, false, {1, 0, 0, 0}},
        {TriggerFalling, false, true, {0, 1, 0, 0}},
        {TriggerBoth, true, true, {1, 1, 0, 0}},
        {FreeRunning, true, false, {0, 0, 0, 1}},
        {FreeRunning, false, true, {0, 0, 1, 0}},
        {GatedHigh, true, false, {0, 0, 0, 1}},
        {GatedHigh, false, true, {0, 0, 1, 0}},
        {GatedLow, true, true, {0, 0, 1, 0}},
        {GatedLow, false, false, {0, 0, 0, 1}},
        // Equal bits tell a flag taken from next_aux from one derived from
        // curr_aux.
        {FreeRunning, true, true, {0, 0, 1, 1}},
        {FreeRunning, false, false, {0, 0, 0, 0}},
        {TriggerRising, false, true, {0, 1, 0, 0}},
        {TriggerBoth, false, false, {0, 0, 0, 0}},
        {GatedHigh, true, true, {0, 0, 1, 0}},
        {GatedLow, false, true, {0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        board.select_mode(boards::MAP_NORMAL_MODE);
        board.set_spect_depth(1024);
        header h = numbered(1, 1);
        h.next_aux = c.next;
        h.curr_aux = c.curr;
        board.UpdateMapData(payload::join(
            {payload::spectrum_record(h, 1024), payload::spectrum_record(numbered(2, 2), 1024)}));
        // The gating mode is set after the records were decoded, so the flags must follow the mode
        // at read time.
        board.set_gating_mode(c.gating);
        std::vector<unsigned short> data(1024);
        unsigned int id = 0, size = 1024;
        adv_stats s = patterned_stats();
        board.getLiveDataMap(data.data(), id, s, size);
        EXPECT_EQ(std::vector<int>(s.aux_flags, s.aux_flags + 4), c.flags)
            << "gating " << c.gating << " N" << c.next << " C" << c.curr;
    }
}

TEST_F(board_data_test, list_reads_take_values_from_the_front) {
    board_data board(quick_lock());
    bytes p;
    // Ten list values, 1 to 10, each in its own unit.
    for (unsigned long v = 1; v <= 10; ++v) p = payload::join({p, payload::unit(v)});
    board.UpdateListData(p);

    EXPECT_EQ(take_list(board, 4), (std::vector<unsigned long>{1, 2, 3, 4}));
    std::vector<unsigned long> out(7, 0xABCD);
    // Asking for 7 when 6 remain throws before anything is written. out[0] keeps 0xABCD and the
    // values stay for the next read.
    unsigned int id = 0, size = 7;
    adv_stats stats{};
    EXPECT_EQ(
        thrown_text<std::out_of_range>([&] { board.getLiveData(out.data(), id, stats, size); }),
        "getData: data number");
    EXPECT_EQ(out[0], 0xABCDu);
    unsigned int available = 0;
    board.getAvailableData(available);
    EXPECT_EQ(available, 6u);
    EXPECT_EQ(take_list(board, 6), (std::vector<unsigned long>{5, 6, 7, 8, 9, 10}));

    // A read of size 0 from an empty list is reported as no data, not as a size error.
    size = 0;
    EXPECT_EQ(thrown_text<no_data_yet>([&] { board.getLiveData(out.data(), id, stats, size); }),
              "getData: no spectrum available");
    // The test expects four list-mode entry traces but only two lock-taken traces, so the refused
    // read and the empty read stop without logging the lock.
    EXPECT_EQ(log.count("Global", TRC, "GetLiveData List mode."), 4u);
    EXPECT_EQ(log.count("Global", TRC, "Mutex retrieved List mode."), 2u);
}

TEST_F(board_data_test, reads_report_a_lock_they_cannot_get) {
    struct lock_case {
        const char* name;
        unsigned short mode;
        std::function<void(board_data&)> read;
    };
    std::vector<unsigned long> big(4096);
    std::vector<unsigned short> small(4096);
    const lock_case cases[] = {
        {"getLiveData spectrum", boards::NORMAL_MODE,
         [&](board_data& b) {
             unsigned int id, size = 4096;
             adv_stats s{};
             b.getLiveData(big.data(), id, s, size);
         }},
        {"getLiveData list", boards::LIST_MODE,
         [&](board_data& b) {
             unsigned int id, size = 1;
             adv_stats s{};
             b.getLiveData(big.data(), id, s, size);
         }},
        {"getLiveListWaveData", boards::LIST_WAVE_MODE,
         [&](board_data& b) {
             unsigned int id, size = 1;
             adv_stats s{};
             b.getLiveListWaveData(big.data(), nullptr, id, s, size);
         }},
        {"getWaveData", boards::ANALOG_MODE,
         [&](board_data& b) {
             unsigned int size = 4096;
             b.getWaveData(small.data(), size);
         }},
        {"getLiveDataMap", boards::MAP_NORMAL_MODE,
         [&](board_data& b) {
             unsigned int id, size = 4096;
             adv_stats s{};
             b.getLiveDataMap(small.data(), id, s, size);
         }},
        {"getAvailableData", boards::NORMAL_MODE,
         [&](board_data& b) {
             unsigned int available;
             b.getAvailableData(available);
         }},
        {"getAllData", boards::MAP_NORMAL_MODE,
         [&](board_data& b) {
             unsigned int ids[1], size = 4096, count = 1;
             adv_stats s[1];
             b.getAllData(small.data(), ids, s, size, count);
         }},
    };
    for (const auto& c : cases) {
        board_data board(quick_lock());
        board.select_mode(c.mode);
        // A value to read, so that the list reads get as far as the lock.
        if (c.mode == boards::LIST_MODE)
            board.UpdateListData(payload::unit(1));
        if (c.mode == boards::LIST_WAVE_MODE)
            board.UpdateListWaveData(payload::unit(1));
        // lock_holder keeps the data lock held for this scope, so each read gives up with a lock
        // time-out instead of reading.
        lock_holder holder(board);
        // One lock time-out for every read, carrying the code the data
        // functions fail with.
        try {
            c.read(board);
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const data_lock_timeout& e) {
            // The exception carries EC_DATA_LOCK, read back through getError.
            EXPECT_EQ(e.getError(), EC_DATA_LOCK) << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
    // Of all the cases, only getAvailableData is expected to leave this trace, once for its one
    // call.
    EXPECT_EQ(log.count("Global", TRC, "GetAvailableData Mutex error."), 1u);
}

}  // namespace
