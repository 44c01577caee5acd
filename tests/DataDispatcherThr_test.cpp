// The dispatcher between a simulated chain and the board objects: answers,
// unrequested answers, data for boards that do not exist yet, and the last
// error from what the boards' stores find wrong with a payload.
// Addresses 127.0.21.x.
#include "DataDispatcherThr.h"

#include <gtest/gtest.h>

#include "boards.h"
#include "last_error.h"
#include "payload_builder.h"
#include "register_map.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using vxntest::eventually;
using vxntest::registry_with_dispatcher;
using vxntest::start_sim;

std::vector<uint8_t> answer_frame(uint8_t code, uint8_t board, uint8_t packet_id) {
    return {0xAA, 0xEE, code, board, packet_id, 0, 0, 0};
}

TEST(dispatcher, data_for_a_board_not_yet_discovered_is_delivered_once_it_exists) {
    auto sim = start_sim("127.0.21.2", 4);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.21.2");
    chain->RemoveSlaves(2);

    // Two list events for board 3, which the chain object does not have now.
    const std::vector<uint8_t> events{0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0};
    sim->inject_frame(0xD4, 3, events);
    ASSERT_TRUE(
        eventually([&] { return lib.dispatcher().uncommitted_bytes("127.0.21.2", 3) == 16; }, 5s));

    chain->UpdateChain();  // finds boards 2 and 3 again
    ASSERT_EQ(chain->boards_in_chain(), 4u);
    // The next pass of the dispatcher (woken by any answer) hands them over.
    chain->read(reg::FW_RELEASE, 0, 1, false);
    ASSERT_TRUE(
        eventually([&] { return lib.dispatcher().uncommitted_bytes("127.0.21.2", 3) == 0; }, 5s));
    unsigned int available = 0;
    chain->board_at(3, "test")->data().getAvailableData(available);
    EXPECT_EQ(available, 2u);
    EXPECT_EQ(chain->board_at(3, "test")->data().mode(), boards::LIST_MODE);
}

// An answer is never handed to its request before data that came ahead of it
// on the chain's stream: once a read returns, the list events sent before its
// answer are in the board's store, whichever thread took the answer.
TEST(dispatcher, an_answer_never_overtakes_the_data_ahead_of_it) {
    auto sim = start_sim("127.0.21.5", 1);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.21.5");
    const std::vector<uint8_t> events{0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0};
    for (unsigned round = 1; round <= 200; ++round) {
        sim->inject_frame(0xD4, 0, events);
        chain->read(reg::FW_RELEASE, 0, 1, false);
        unsigned int available = 0;
        chain->board_at(0, "test")->data().getAvailableData(available);
        ASSERT_EQ(available, 2 * round) << "round " << round;
    }
}

// Data for a board that the chain does not have once its discovery has
// completed belongs to no board that will come: it is not kept.
TEST(dispatcher, data_for_a_board_a_discovered_chain_lacks_is_dropped) {
    auto sim = start_sim("127.0.60.30", 2);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.60.30");
    sim->inject_frame(0xD4, 7, std::vector<uint8_t>(16, 0));
    // A round trip after it: the dispatcher has handled the frame by now.
    chain->read(reg::FW_RELEASE, 0, 1, false);
    EXPECT_EQ(lib.dispatcher().uncommitted_bytes("127.0.60.30", 7), 0u);
}

// Before discovery has completed, data for missing boards is kept, but only
// up to a bound per chain.
TEST(dispatcher, data_held_before_discovery_is_bounded) {
    auto sim = start_sim("127.0.60.31", 2);
    registry_with_dispatcher lib;
    auto chain = lib.add("127.0.60.31");  // not discovered: no board yet
    const std::size_t piece = 1u << 20;
    const std::size_t pieces = DataDispatcherThr::max_uncommitted_per_chain / piece + 8;
    for (std::size_t k = 0; k < pieces; ++k)
        sim->inject_frame(0xD4, 1, std::vector<uint8_t>(piece, 0));
    chain->read(reg::FW_RELEASE, 0, 1, true);
    EXPECT_EQ(lib.dispatcher().uncommitted_bytes("127.0.60.31", 1),
              DataDispatcherThr::max_uncommitted_per_chain);
}

// A map record of the chain's default depth.
payload::bytes map_record(uint16_t count, uint8_t status = payload::more_data) {
    payload::header h;
    h.packet_count = count;
    h.status = status;
    return payload::spectrum_record(h, 4096, {1});
}

// The store hands up what it found; the dispatcher sets each code in the
// order found, so the last one found is the last error.
TEST(dispatcher, what_a_store_finds_wrong_with_a_payload_becomes_the_last_error) {
    auto sim = start_sim("127.0.21.40", 1);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.21.40");
    constexpr uint8_t memory_full = payload::more_data | 0x04;
    payload::header full_stats;
    full_stats.status = 0x10;
    struct fault_case {
        const char* name;
        uint8_t code;
        payload::bytes payload;
        error_code expected;
    };
    const fault_case cases[] = {
        {"a list payload cut inside a unit", 0xD4,
         payload::join({payload::unit(1), payload::unit(2), payload::bytes(4, 0)}),
         EC_PAYLOAD_LENGTH},
        {"the full memory found after the length", 0xD4,
         payload::join({payload::stats_packet(payload::list_marker(), full_stats), payload::unit(3),
                        payload::bytes(4, 0)}),
         EC_HW_MEMORY_FULL},
        {"the gap found after the full memory", 0xD6,
         payload::join({map_record(5, memory_full), map_record(7)}), EC_MISSED_SPECTRUM},
        {"a clean payload", 0xD4, payload::unit(4), EC_NONE},
    };
    for (const auto& c : cases) {
        vxn::set_last_error(EC_NONE);
        sim->inject_frame(c.code, 0, c.payload);
        // A round trip after it: the dispatcher has delivered the payload by now.
        chain->read(reg::FW_RELEASE, 0, 1, false);
        EXPECT_EQ(vxn::last_error(), c.expected) << c.name;
    }
}

// Data held for a board not discovered yet is judged when it is delivered.
TEST(dispatcher, data_held_for_a_later_board_sets_the_last_error_when_delivered) {
    auto sim = start_sim("127.0.21.41", 2);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.21.41");
    chain->RemoveSlaves(1);
    vxn::set_last_error(EC_NONE);
    sim->inject_frame(0xD4, 1, payload::join({payload::unit(1), payload::bytes(4, 0)}));
    ASSERT_TRUE(
        eventually([&] { return lib.dispatcher().uncommitted_bytes("127.0.21.41", 1) == 12; }, 5s));
    EXPECT_EQ(vxn::last_error(), EC_NONE) << "nothing judged while it is held";

    chain->UpdateChain();
    ASSERT_EQ(chain->boards_in_chain(), 2u);
    chain->read(reg::FW_RELEASE, 0, 1, false);  // wakes the dispatcher for its next pass
    ASSERT_TRUE(
        eventually([&] { return lib.dispatcher().uncommitted_bytes("127.0.21.41", 1) == 0; }, 5s));
    EXPECT_EQ(vxn::last_error(), EC_PAYLOAD_LENGTH);
}

TEST(dispatcher, an_answer_nobody_waits_for_sets_76_and_dispatching_goes_on) {
    auto sim = start_sim("127.0.21.3", 1);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.21.3");
    vxn::set_last_error(EC_NONE);
    sim->inject_raw(answer_frame(0xD1, 0, 250));
    EXPECT_TRUE(eventually([] { return vxn::last_error() == EC_UNMATCHED_ANSWER; }, 5s));
    EXPECT_EQ(chain->read(reg::FW_RELEASE, 0, 1, false), std::vector<unsigned int>{0x00040201});
}

TEST(dispatcher, a_second_answer_under_a_fulfilled_id_is_ignored) {
    auto sim = start_sim("127.0.21.4", 1);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.21.4");
    vxn::set_last_error(EC_NONE);
    // The test holds the answer's slot itself and collects it only at the
    // end, so that the entry stays in the table while both answers arrive.
    const uint8_t id =
        globals::answers.register_request("127.0.21.4", answer_registry::answer_kind::write);
    const std::shared_ptr<answer_slot> answer = globals::answers.take(id);
    sim->inject_raw(answer_frame(0xD1, 0, id));
    sim->inject_raw(answer_frame(0xD0, 0, id));
    ASSERT_TRUE(answer->wait_until(answer_slot::clock::now() + 5s));
    // A round trip after them: the dispatcher has handled both by now.
    EXPECT_EQ(chain->read(reg::FW_RELEASE, 0, 1, false), std::vector<unsigned int>{0x00040201});
    EXPECT_EQ(answer->get(), std::vector<unsigned int>{1});  // the first answer stands
    EXPECT_NE(vxn::last_error(), EC_UNMATCHED_ANSWER);
    globals::answers.forget(id);
}

TEST(dispatcher, stop_is_prompt_and_a_second_stop_does_nothing) {
    // The thread sleeps on the push signal alone, without a timed wait: Stop
    // must end it wherever it stands, from just started to long asleep.
    for (auto asleep_for : {0ms, 1ms, 20ms, 200ms}) {
        DataDispatcherThr dispatcher;
        dispatcher.Start();
        std::this_thread::sleep_for(asleep_for);
        const auto start = std::chrono::steady_clock::now();
        dispatcher.Stop();
        dispatcher.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << asleep_for.count() << " ms";
    }
}

}  // namespace
