// Register access and discovery of a chain object against a simulated chain
// over loopback TCP. Addresses 127.0.20.x.
#include "vxn_ctrl_brd_dpp_chain.h"

#include <gtest/gtest.h>

#include <future>

#include "exceptions.h"
#include "last_error.h"
#include "register_map.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using vxnsim::Request;
using vxntest::registry_with_dispatcher;
using vxntest::start_sim;

size_t count_requests(const vxnsim::SimChain& sim, Request::Kind kind, uint8_t board,
                      uint8_t address) {
    size_t n = 0;
    for (const auto& r : sim.requests())
        if (r.kind == kind && r.board == board && r.address == address)
            ++n;
    return n;
}

TEST(chain, discovery_finds_every_board_behind_the_master) {
    auto sim = start_sim("127.0.20.2", 3);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.20.2");
    EXPECT_EQ(chain->boards_in_chain(), 3u);
    EXPECT_TRUE(chain->is_initialized());
    const auto release = chain->get_fw_release(2);
    EXPECT_EQ(release.first, boards::READ);
    EXPECT_EQ(release.second, (std::vector<unsigned int>{4, 2, 1, 0}));

    // A second discovery reads no release again, only the last board's link.
    const size_t releases = count_requests(*sim, Request::Kind::read, 0, reg::FW_RELEASE) +
                            count_requests(*sim, Request::Kind::read, 1, reg::FW_RELEASE) +
                            count_requests(*sim, Request::Kind::read, 2, reg::FW_RELEASE);
    const size_t links = count_requests(*sim, Request::Kind::read, 2, reg::LINK_STATUS);
    chain->UpdateChain();
    EXPECT_EQ(count_requests(*sim, Request::Kind::read, 0, reg::FW_RELEASE) +
                  count_requests(*sim, Request::Kind::read, 1, reg::FW_RELEASE) +
                  count_requests(*sim, Request::Kind::read, 2, reg::FW_RELEASE),
              releases);
    EXPECT_EQ(count_requests(*sim, Request::Kind::read, 2, reg::LINK_STATUS), links + 1);
    EXPECT_EQ(chain->boards_in_chain(), 3u);

    chain->RemoveSlaves(5);
    EXPECT_EQ(chain->boards_in_chain(), 3u);
    chain->RemoveSlaves(1);
    EXPECT_EQ(chain->boards_in_chain(), 1u);
    chain->UpdateChain();  // grows again from the master
    EXPECT_EQ(chain->boards_in_chain(), 3u);
}

TEST(chain, master_with_old_firmware_is_refused) {
    auto sim = start_sim("127.0.20.3", 2, 0x00030105);  // 3.1.5 type 0
    registry_with_dispatcher lib;
    auto chain = lib.add("127.0.20.3");
    try {
        chain->UpdateChain();
        FAIL() << "discovery accepted firmware 3.1.5";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[DPP] - This library does not support one board's firmware.");
    }
    EXPECT_EQ(chain->boards_in_chain(), 0u);
    EXPECT_FALSE(chain->is_initialized());
}

TEST(chain, a_silent_master_is_a_master_failure_and_a_silent_slave_a_slave_failure) {
    auto sim = start_sim("127.0.20.12", 2);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.20.12");
    chain->RemoveSlaves(1);
    sim->set_silence(vxnsim::Silence::slaves_only);
    EXPECT_THROW(chain->UpdateChain(), boards::slave_comm_error);
    EXPECT_EQ(chain->boards_in_chain(), 1u);

    chain->RemoveSlaves(0);
    sim->set_silence(vxnsim::Silence::all_boards);
    try {
        chain->UpdateChain();
        FAIL() << "a silent master was discovered";
    } catch (const boards::comm_error& e) {
        EXPECT_EQ(e.getBoard(), 0);  // so that the chain is taken as disconnected
    }
}

struct link_case {
    uint32_t link_status;
    unsigned expected_boards;
};

TEST(chain, link_status_of_the_master_decides_whether_discovery_goes_on) {
    // 11: calibrated but no board behind; 0x4C: a board behind, but a master.
    const link_case cases[] = {{11, 1}, {0x4C, 1}, {0x0C, 2}};
    auto sim = start_sim("127.0.20.4", 2);
    registry_with_dispatcher lib;
    auto chain = lib.add("127.0.20.4");
    for (const auto& c : cases) {
        chain->RemoveSlaves(0);
        sim->poke_register(0, reg::LINK_STATUS, c.link_status);
        chain->UpdateChain();
        EXPECT_EQ(chain->boards_in_chain(), c.expected_boards) << c.link_status;
    }
}

TEST(chain, a_following_master_ends_the_chain) {
    vxnsim::ChainOptions options;
    options.ip = "127.0.20.5";
    options.boards = 2;
    options.last_followed_by_master = true;
    vxnsim::SimChain sim(options);
    sim.start();
    registry_with_dispatcher lib;
    EXPECT_EQ(lib.discover("127.0.20.5")->boards_in_chain(), 2u);
}

TEST(chain, discovery_stops_at_the_last_addressable_position) {
    auto sim = start_sim("127.0.20.6", 160);
    // Board 159 claims another board behind it, which no address could reach.
    sim->poke_register(159, reg::LINK_STATUS, 0x1F);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.20.6");
    EXPECT_EQ(chain->boards_in_chain(), 160u);
    for (const auto& r : sim->requests()) EXPECT_LE(r.board, 160) << "request past the chain";
}

TEST(chain, register_round_trips_and_broadcast) {
    auto sim = start_sim("127.0.20.7", 3);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.20.7");

    EXPECT_EQ(chain->write(reg::ACQ_TIME, 1, {2500}, false), std::vector<unsigned int>{1});
    EXPECT_EQ(chain->read(reg::ACQ_TIME, 1, 1, false), std::vector<unsigned int>{2500});
    EXPECT_EQ(sim->register_value(1, reg::ACQ_TIME), 2500u);

    // Two words to consecutive registers, read back as two.
    chain->write(reg::MODE_CONFIG, 2, {0x00010008, 0x7}, false);
    EXPECT_EQ(chain->read(reg::MODE_CONFIG, 2, 2, false),
              (std::vector<unsigned int>{0x00010008, 0x7}));

    // 159 + 3 reaches every board.
    chain->write(reg::TIME_PER_SPECTRUM, 162, {250}, false);
    for (unsigned b = 0; b < 3; ++b)
        EXPECT_EQ(sim->register_value(b, reg::TIME_PER_SPECTRUM), 250u);
}

TEST(chain, range_checks_of_register_access) {
    auto sim = start_sim("127.0.20.8", 3);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.20.8");
    try {
        chain->read(reg::FW_RELEASE, 3, 1, false);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "dpp_chain::write: Board");
    }
    EXPECT_THROW(chain->write(reg::ACQ_TIME, 4, {1}, false), std::out_of_range);
    EXPECT_THROW(chain->write(reg::ACQ_TIME, 159, {1}, false), std::out_of_range);
    // The position just past the chain passes the checks and goes on the wire;
    // nobody is there to answer.
    const auto before = sim->request_count();
    try {
        chain->write(reg::ACQ_TIME, 3, {1}, false);
        FAIL() << "board 3 answered";
    } catch (const boards::comm_error& e) {
        EXPECT_EQ(e.getBoard(), 3);
    }
    EXPECT_EQ(sim->request_count(), before + 1);
    EXPECT_EQ(sim->requests().back().board, 3);
}

TEST(chain, an_answer_that_never_comes_times_out_and_is_forgotten) {
    auto sim = start_sim("127.0.20.9", 1);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.20.9");
    sim->set_silence(vxnsim::Silence::all_boards);
    const auto start = std::chrono::steady_clock::now();
    try {
        chain->read(reg::ACQ_CONTROL, 0, 1, false);
        FAIL();
    } catch (const boards::comm_error& e) {
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 4900ms);
        EXPECT_LT(waited, 7000ms);
        EXPECT_EQ(e.getBoard(), 0);
        // The request is forgotten: an answer arriving now finds nobody.
        EXPECT_EQ(globals::answers.fulfil(e.getPktID(), "127.0.20.9", {1}),
                  answer_registry::fulfilment::no_request);
    }
    sim->set_silence(vxnsim::Silence::none);
    EXPECT_EQ(chain->read(reg::FW_RELEASE, 0, 1, false), std::vector<unsigned int>{0x00040201});
}

// A read answer that carries fewer words than were asked for is a failed
// read, never a read of zeros ("not running", firmware 0.0.0).
TEST(chain, a_read_answer_short_of_words_is_a_communication_failure) {
    auto sim = start_sim("127.0.60.20", 1);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.60.20");
    sim->set_silence(vxnsim::Silence::all_boards);
    for (const unsigned short asked : {1, 4}) {
        const std::size_t seen = sim->request_count();
        const auto start = std::chrono::steady_clock::now();
        auto read = std::async(std::launch::async,
                               [&] { return chain->read(reg::FW_RELEASE, 0, asked, false); });
        // The silent peer saw the request; it answers under its packet id
        // with asked - 1 words.
        ASSERT_TRUE(sim->wait_requests(seen + 1, 2s));
        sim->inject_frame(0xD0, 0, std::vector<uint8_t>(4 * (asked - 1), 0),
                          sim->requests().back().packet_id);
        EXPECT_THROW(read.get(), boards::comm_error) << asked;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "not a time-out";
    }
    sim->set_silence(vxnsim::Silence::none);
    EXPECT_EQ(chain->read(reg::FW_RELEASE, 0, 1, false), std::vector<unsigned int>{0x00040201});
}

// A write acknowledgement under a read's packet id is no answer to it: the
// read fails at once, it does not read as the word 1.
TEST(chain, an_acknowledgement_is_a_failed_read) {
    auto sim = start_sim("127.0.60.23", 1);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.60.23");
    sim->set_read_acknowledged(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(chain->read(reg::FW_RELEASE, 0, 1, false), boards::comm_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "not a time-out";
    sim->set_read_acknowledged(false);
    EXPECT_EQ(chain->read(reg::FW_RELEASE, 0, 1, false), std::vector<unsigned int>{0x00040201});
}

// Packet ids are shared by every chain: an answer is matched only to a
// request of the chain it came from.
TEST(chain, an_answer_from_another_chain_is_not_taken) {
    auto sim = start_sim("127.0.60.21", 1);
    auto other = start_sim("127.0.60.22", 1);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.60.21");
    lib.discover("127.0.60.22");
    sim->set_answer_delay(1000ms);
    const std::size_t seen = sim->request_count();
    auto read =
        std::async(std::launch::async, [&] { return chain->read(reg::FW_RELEASE, 0, 1, false); });
    ASSERT_TRUE(sim->wait_requests(seen + 1, 2s));
    vxn::set_last_error(EC_NONE);
    // The other chain's peer answers under the request's id first.
    other->inject_frame(0xD0, 0, {0xBA, 0xDB, 0xAD, 0x00}, sim->requests().back().packet_id);
    EXPECT_EQ(read.get(), std::vector<unsigned int>{0x00040201});
    EXPECT_EQ(vxn::last_error(), EC_UNMATCHED_ANSWER);
}

// The chain holds its stream right after each answer (not even the padding
// of its stripe follows): the bytes the connection has end exactly with the
// answer, which must be found from them alone. Were it kept back for bytes
// to come, the read would wait out its time-out. With a stripe boundary
// inside the answer, its first bytes may also come as a chunk of their own.
TEST(chain, a_read_answer_that_ends_the_received_bytes_is_taken_at_once) {
    auto sim = start_sim("127.0.20.131", 1);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.20.131");
    chain->write(reg::MODE_CONFIG, 0, {0x00010008, 0x7}, false);
    struct Case {
        unsigned short address, count;
        std::vector<unsigned int> words;
        unsigned split;  // answer bytes before a stripe boundary; 0: none
    };
    const Case cases[] = {
        {reg::FW_RELEASE, 1, {0x00040201}, 0},
        {reg::MODE_CONFIG, 2, {0x00010008, 0x7}, 0},
        {reg::FW_RELEASE, 1, {0x00040201}, 3},         // in the header
        {reg::MODE_CONFIG, 2, {0x00010008, 0x7}, 10},  // in the payload
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "register " << c.address << " count " << c.count << " split " << c.split);
        sim->set_split_frames(c.split != 0, c.split == 0 ? 3 : c.split);
        sim->hold_after_next_answer();
        std::vector<unsigned int> words;
        EXPECT_NO_THROW(words = chain->read(c.address, 0, c.count, false));
        EXPECT_EQ(words, c.words);
        EXPECT_TRUE(sim->stream_held()) << "the answer was the last byte sent";
        sim->release_stream();
    }
}

TEST(chain, concurrent_senders_never_interleave_frames) {
    auto sim = start_sim("127.0.20.10", 2);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.20.10");
    auto hammer = [&](unsigned short board, unsigned int base) {
        for (unsigned int k = 0; k < 100; ++k) {
            chain->write(reg::ACQ_TIME, board, {base + k}, false);
            EXPECT_EQ(chain->read(reg::ACQ_TIME, board, 1, false),
                      std::vector<unsigned int>{base + k});
        }
    };
    std::thread other(hammer, 1, 5000);
    hammer(0, 1000);
    other.join();
    EXPECT_EQ(sim->malformed_requests(), 0u);
}

TEST(chain, reads_keep_working_after_a_chain_reset) {
    auto sim = start_sim("127.0.20.11", 1);
    registry_with_dispatcher lib;
    auto chain = lib.discover("127.0.20.11");
    for (int k = 0; k < 3; ++k) {
        lib.registry()->ResetChain("127.0.20.11");
        EXPECT_EQ(chain->read(reg::FW_RELEASE, 0, 1, false), std::vector<unsigned int>{0x00040201})
            << "after reset " << k;
    }
    size_t resets = 0;
    for (const auto& r : sim->requests()) resets += r.kind == Request::Kind::reset;
    EXPECT_EQ(resets, 6u);
}

}  // namespace
