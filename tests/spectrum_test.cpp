// The record types of the data stores: the spectrum record and the list and
// list-wave value stores.
#include "spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "list_store.h"

namespace {

TEST(spectrum_record, add_refuses_bins_it_does_not_have) {
    spectrum<unsigned long> s(4);
    EXPECT_TRUE(s.add(0, 7));
    EXPECT_TRUE(s.add(3, 5));
    EXPECT_TRUE(s.add(3, 5));
    EXPECT_FALSE(s.add(4, 100));
    EXPECT_FALSE(s.add(0xFFFFFFFFu, 100));
    EXPECT_EQ(s.bins, (std::vector<unsigned long>{7, 0, 0, 10}));
}

TEST(spectrum_record, counts_beyond_16_bits_accumulate) {
    spectrum<unsigned long> s(2);
    s.add(1, 0xFFFF);
    s.add(1, 0xFFFF);
    EXPECT_EQ(s.bins[1], 0x1FFFEu);
}

TEST(spectrum_record, set_complete_moves_current_into_total_once) {
    spectrum<unsigned long> s(2);
    s.total.time = 100;
    s.total.detected = 0xFFFFFFFF;  // wraps like the board's counter
    s.total.reset_counter_value = 1;
    s.current.time = 50;
    s.current.detected = 2;
    s.current.reset_counter_value = 4;

    s.set_complete();
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.total.time, 150u);
    EXPECT_EQ(s.total.detected, 1u);
    EXPECT_EQ(s.total.reset_counter_value, 5u);
    EXPECT_EQ(s.current, stats_block{});

    const stats_block after_first = s.total;
    s.set_complete();
    EXPECT_EQ(s.total, after_first);
    EXPECT_TRUE(s.complete);
}

// --- List stores --------------------------------------------------------------

template <typename Store>
void fill(Store& store, unsigned long first, unsigned long count) {
    for (unsigned long v = first; v < first + count; ++v) {
        store.push_back(v);
    }
}

TEST(list_store, takes_from_the_front_in_arrival_order) {
    list<unsigned long> store;
    fill(store, 1, 10);
    std::vector<unsigned long> out{99, 99, 99, 99, 99, 99};
    store.get_data_vector(4, out);
    EXPECT_EQ(out, (std::vector<unsigned long>{1, 2, 3, 4}));
    ASSERT_EQ(store.size(), 6u);

    fill(store, 11, 2);
    store.get_data_vector(8, out);
    EXPECT_EQ(out, (std::vector<unsigned long>{5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_TRUE(store.empty());

    store.get_data_vector(0, out);
    EXPECT_TRUE(out.empty());
}

TEST(list_store, asking_for_more_than_held_removes_nothing) {
    struct refusal_case {
        const char* expected_text;
        std::function<void(unsigned int, std::vector<unsigned long>&)> take;
        std::function<std::size_t()> size;
    };
    list<unsigned long> events;
    list_wave<unsigned long> waves;
    fill(events, 1, 3);
    fill(waves, 1, 3);
    const refusal_case cases[] = {
        {"List mode: Requested more data than those available",
         [&](unsigned int n, std::vector<unsigned long>& out) { events.get_data_vector(n, out); },
         [&] { return events.size(); }},
        {"list_wave mode: Requested more data than those available",
         [&](unsigned int n, std::vector<unsigned long>& out) { waves.get_data_vector(n, out); },
         [&] { return waves.size(); }},
    };
    for (const auto& c : cases) {
        std::vector<unsigned long> out{42};
        try {
            c.take(4, out);
            ADD_FAILURE() << c.expected_text << ": nothing thrown";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.expected_text);
        }
        EXPECT_EQ(c.size(), 3u) << c.expected_text;
        EXPECT_EQ(out, std::vector<unsigned long>{42}) << c.expected_text;
        c.take(3, out);
        EXPECT_EQ(out, (std::vector<unsigned long>{1, 2, 3})) << c.expected_text;
    }
}

// Mixed appends and takes of varied sizes, checked value by value against a
// plain double-ended queue, so that the store's block handling shows up
// as soon as it loses, duplicates or reorders a value.
TEST(list_store, interleaved_appends_and_takes_keep_every_value_in_order) {
    // Blocks of 7 values: appends and takes cross block ends all the time.
    list_wave<unsigned long, 7> store;
    std::deque<unsigned long> model;
    uint32_t rng = 12345;
    auto next = [&rng](uint32_t bound) {
        rng = rng * 1103515245u + 12345u;
        return (rng >> 8) % bound;
    };
    unsigned long value = 0;
    std::vector<unsigned long> out;
    for (int round = 0; round < 3000; ++round) {
        const uint32_t appends = next(40);
        // Blocks kept for reuse and blocks given back take turns.
        if (round % 7 == 0) {
            store.streaming(round % 2 == 0);
        }
        std::vector<unsigned long> payload;
        for (uint32_t k = 0; k < appends; ++k) {
            payload.push_back(value);
            model.push_back(value);
            ++value;
        }
        if (round % 3 == 0) {
            for (unsigned long v : payload) store.push_back(v);
        } else if (round % 3 == 1) {
            store.append(payload.data(), payload.size());
        } else {
            // Written in place as a decoder does: at most the room, a piece
            // at a time, a last look for room that commits nothing.
            std::size_t at = 0;
            for (;;) {
                const auto room = store.tail_room();
                ASSERT_GT(room.second, 0u);
                const std::size_t k = std::min(room.second, payload.size() - at);
                std::copy_n(payload.data() + at, k, room.first);
                store.commit(k);
                at += k;
                if (k == 0)
                    break;
            }
            store.release_unused_tail();
        }
        const auto take = static_cast<unsigned int>(next(static_cast<uint32_t>(model.size()) + 1));
        store.get_data_vector(take, out);
        ASSERT_EQ(out.size(), take);
        for (unsigned int k = 0; k < take; ++k) {
            ASSERT_EQ(out[k], model.front()) << "round " << round;
            model.pop_front();
        }
        ASSERT_EQ(store.size(), model.size());
        for (std::size_t k = 0; k < model.size(); k += 17) {
            ASSERT_EQ(store[k], model[k]);
        }
    }
}

// Read out, a block goes back unless a running stream keeps it for reuse
// (up to the reserve), so that a reader who keeps up does not make every
// payload fault fresh pages in; once the stream ends or the store is
// cleared, what was kept is given back.
TEST(list_store, a_running_stream_keeps_read_out_blocks_up_to_its_reserve) {
    using store_type = list<unsigned long>;
    constexpr std::size_t B = store_type::block_values;
    constexpr std::size_t R = store_type::reserve_blocks;
    enum class step { stream, end_stream, read_all, read_half_and_a_block, clear, refill_and_read };
    struct reserve_case {
        const char* name;
        std::size_t blocks;  // filled after the first step
        std::vector<step> steps;
        std::size_t kept_blocks;  // capacity at the end, in blocks
    };
    const reserve_case cases[] = {
        {"read empty while streaming", 3, {step::stream, step::read_all}, 3},
        {"more than the reserve", R + 5, {step::stream, step::read_all}, R},
        {"stream ends once read", 3, {step::stream, step::read_all, step::end_stream}, 0},
        {"stream ends before read", 3, {step::stream, step::end_stream, step::read_all}, 0},
        {"cleared", 3, {step::stream, step::read_all, step::clear, step::refill_and_read}, 0},
        {"no stream, partly read", 3, {step::end_stream, step::read_half_and_a_block}, 2},
    };
    std::vector<unsigned long> values(B * (R + 5));
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = k;
    for (const auto& c : cases) {
        store_type store;
        std::vector<unsigned long> out;
        bool filled = false;
        for (step s : c.steps) {
            switch (s) {
                case step::stream:
                    store.streaming(true);
                    break;
                case step::end_stream:
                    store.streaming(false);
                    break;
                case step::read_all:
                    store.get_data_vector(static_cast<unsigned int>(store.size()), out);
                    break;
                case step::read_half_and_a_block:
                    store.get_data_vector(static_cast<unsigned int>(B + B / 2), out);
                    break;
                case step::clear:
                    store.clear();
                    break;
                case step::refill_and_read:
                    store.append(values.data(), B);
                    store.get_data_vector(static_cast<unsigned int>(B), out);
                    break;
            }
            if (!filled) {
                store.append(values.data(), c.blocks * B);
                ASSERT_EQ(store.capacity(), c.blocks * B) << c.name;
                filled = true;
            }
        }
        EXPECT_EQ(store.capacity(), c.kept_blocks * B) << c.name;
    }
}

// A look for room that commits nothing (a payload of statistics only) must
// not leave a block behind: a board whose stream ended would keep it.
TEST(list_store, room_looked_at_and_not_used_is_given_back) {
    using store_type = list<unsigned long, 16>;
    struct unused_case {
        const char* name;
        std::size_t held;  // values before the look
    };
    const unused_case cases[] = {{"empty store", 0}, {"part of a block", 5}, {"a full block", 16}};
    for (const auto& c : cases) {
        store_type store;
        fill(store, 0, c.held);
        const std::size_t capacity = store.capacity();
        store.tail_room();
        store.release_unused_tail();
        EXPECT_EQ(store.capacity(), capacity) << c.name;
        EXPECT_EQ(store.size(), c.held) << c.name;
        fill(store, c.held, 20);
        std::vector<unsigned long> out;
        store.get_data_vector(static_cast<unsigned int>(store.size()), out);
        for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], k) << c.name;
    }
}

// Growing adds blocks: the values held stay where they are, so that a large
// store does not copy itself while the data lock is held.
TEST(list_store, growing_never_moves_the_values_held) {
    list<unsigned long, 16> store;
    fill(store, 0, 5);
    const unsigned long* first = &store[0];
    const unsigned long* fifth = &store[4];
    fill(store, 5, 16 * 100);
    EXPECT_EQ(&store[0], first);
    EXPECT_EQ(&store[4], fifth);
    for (std::size_t k = 0; k < store.size(); k += 37) {
        ASSERT_EQ(store[k], k);
    }
}

}  // namespace
