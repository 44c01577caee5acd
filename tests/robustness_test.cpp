// Faults a user meets from outside the library: a peer that goes away, a
// peer that misbehaves, a chain removed and added again, a library closed in
// the middle of things. Runs the shared library against simulated chains and
// small raw peers on addresses 127.0.61.x.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "VXN_DPP.h"
#include "api_peer.h"
#include "api_session.h"
#include "sim_peer.h"
#include "vxnsim/wire.h"

namespace {

using namespace std::chrono_literals;
using vxnsim::Request;
using vxntest::answer_of;
using vxntest::boards_of;
using vxntest::eventually;
using vxntest::last_error;
using vxntest::start_sim;

template <class Call>
std::chrono::steady_clock::duration timed(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
}

std::size_t resets_seen(const vxnsim::SimChain& sim) {
    std::size_t n = 0;
    for (const auto& r : sim.requests()) n += r.kind == Request::Kind::reset;
    return n;
}

class robustness : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(vxnclient::listen_for_answers());
        ASSERT_TRUE(InitLibrary());
        resetLastError();
    }
    void TearDown() override { CloseLibrary(); }

    std::unique_ptr<vxnsim::SimChain> connect(const char* ip, unsigned boards) {
        auto sim = start_sim(ip, boards);
        EXPECT_TRUE(add_to_query(ip));
        EXPECT_TRUE(eventually([&] { return boards_of(ip) == int(boards); }, 20s)) << ip;
        return sim;
    }
};

// A chain whose stream ended inside a frame is removed; added again, its new
// session must be read from its own first byte, not as the rest of the old
// frame (which swallowed the discovery answer and cost the board two resets).
TEST_F(robustness, a_removed_chain_forgets_the_frame_its_stream_ended_in) {
    const char* ip = "127.0.61.2";
    auto sim = connect(ip, 1);
    // A list frame that announces far more than ever comes.
    std::vector<uint8_t> header(8);
    vxnsim::wire::encode_header(header.data(), 0xD4, 0, 0, 100000);
    sim->inject_raw(header);
    ASSERT_TRUE(remove_from_query(ip));
    ASSERT_TRUE(eventually([&] { return boards_of(ip) == -1; }, 10s));
    ASSERT_TRUE(sim->wait_until([&] { return !sim->connected(); }, 5s));
    const std::size_t resets = resets_seen(*sim);

    ASSERT_TRUE(add_to_query(ip));
    ASSERT_TRUE(eventually([&] { return boards_of(ip) == 1; }, 20s));
    EXPECT_EQ(resets_seen(*sim), resets);
    EXPECT_NE(getFirmware(ip, 0), 0u);
}

// The peer closes the connections in the middle of an acquisition: what
// waits for an answer fails at once, the chain is dropped by the resolver's
// next pass, and it is connected again once the board is back.
TEST_F(robustness, a_lost_board_is_noticed_at_once_and_connected_again_when_back) {
    const char* ip = "127.0.61.3";
    auto sim = connect(ip, 2);
    ASSERT_NE(start(ip, 60, 1024), 0u);
    // Counts of board 1 reached the library's store (what the simulator has
    // sent may still be on its way, and would be lost with the connection).
    // A spectrum read leaves the spectrum where it is.
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<unsigned long> bins(1024);
            unsigned int id = 0, n = 1024;
            statistics s{};
            return getData(ip, 1, bins.data(), id, s, n) &&
                   std::accumulate(bins.begin(), bins.end(), 0ul) > 0;
        },
        10s));
    // A request in flight: the board has stopped answering.
    sim->set_silence(vxnsim::Silence::all_boards);
    const std::size_t seen = sim->request_count();
    const unsigned int id = getFirmware(ip, 1);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(sim->wait_requests(seen + 1, 2s));

    sim->stop();
    // Well before the 5 s time-out of a board that is only slow.
    const auto failed = answer_of(id, 2s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, VXN_ANSWER_ERR);
    EXPECT_EQ(last_error(), EC_COMMUNICATION);
    ASSERT_TRUE(eventually([&] { return boards_of(ip) == -1; }, 3s));
    // What the boards had sent stays readable; the first read tells of the
    // loss.
    std::vector<unsigned long> data(1024);
    unsigned int spectrum_id = 0, size = 1024;
    statistics stats{};
    resetLastError();
    EXPECT_TRUE(getData(ip, 1, data.data(), spectrum_id, stats, size));
    EXPECT_EQ(last_error(), EC_COMMUNICATION);
    EXPECT_GT(std::accumulate(data.begin(), data.end(), 0ul), 0u);

    sim->set_silence(vxnsim::Silence::none);
    sim->start();
    // The application stops what it had started; the rescans resume and the
    // chain is connected again.
    EXPECT_EQ(stop(ip), 0u);
    EXPECT_TRUE(eventually([&] { return boards_of(ip) == 2; }, 20s));
}

// A board that is only slow keeps its time-outs: nothing is failed early.
TEST_F(robustness, a_slow_board_keeps_its_time_outs) {
    const char* ip = "127.0.61.4";
    auto sim = connect(ip, 1);
    sim->set_answer_delay(1500ms);
    const unsigned int id = getFirmware(ip, 0);
    const auto a = answer_of(id, 10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_READ);
    EXPECT_EQ(boards_of(ip), 1);
}

// CloseLibrary returns at once whatever the library is doing: requests in
// flight end with their error answer instead of running out their time-out.
// One process per state (the query outlives CloseLibrary).
struct library_state {
    const char* what;
    const char* ip;
    std::function<void(vxnsim::SimChain&, const char*, std::future<unsigned int>&)> enter;
};

const library_state library_states[] = {
    {"idle", "127.0.61.10", [](vxnsim::SimChain&, const char*, std::future<unsigned int>&) {}},
    {"acquiring", "127.0.61.11",
     [](vxnsim::SimChain& sim, const char* ip, std::future<unsigned int>&) {
         ASSERT_NE(start(ip, 60, 1024), 0u);
         ASSERT_TRUE(sim.wait_until([&] { return sim.sent(0).spectrum_records > 0; }, 10s));
     }},
    {"board_silent_command_and_rescan_waiting", "127.0.61.12",
     [](vxnsim::SimChain& sim, const char* ip, std::future<unsigned int>&) {
         sim.set_silence(vxnsim::Silence::all_boards);
         const std::size_t seen = sim.request_count();
         ASSERT_NE(getFirmware(ip, 0), 0u);
         ASSERT_TRUE(sim.wait_requests(seen + 2, 5s));
     }},
    {"board_silent_start_holding_the_call_lock", "127.0.61.13",
     [](vxnsim::SimChain& sim, const char* ip, std::future<unsigned int>& pending) {
         sim.set_silence(vxnsim::Silence::all_boards);
         const std::size_t seen = sim.request_count();
         pending = std::async(std::launch::async, [ip] { return start(ip, 1, 1024); });
         ASSERT_TRUE(sim.wait_requests(seen + 1, 5s));
     }},
    {"board_gone_resolver_connecting_again", "127.0.61.14",
     [](vxnsim::SimChain& sim, const char* ip, std::future<unsigned int>&) {
         sim.stop();
         ASSERT_TRUE(eventually([&] { return boards_of(ip) == -1; }, 5s));
     }},
};

void PrintTo(const library_state& s, std::ostream* os) {
    *os << s.what;
}

class close_in_state : public ::testing::TestWithParam<library_state> {};

TEST_P(close_in_state, close_library_returns_at_once) {
    const library_state& s = GetParam();
    ASSERT_TRUE(vxnclient::listen_for_answers());
    ASSERT_TRUE(InitLibrary());
    auto sim = start_sim(s.ip, 1);
    ASSERT_TRUE(add_to_query(s.ip));
    ASSERT_TRUE(eventually([&] { return boards_of(s.ip) == 1; }, 20s));
    std::future<unsigned int> pending;
    s.enter(*sim, s.ip, pending);
    bool closed = false;
    // A bound, not a benchmark: well below every time-out it used to wait.
    EXPECT_LT(timed([&] { closed = CloseLibrary(); }), 1500ms);
    EXPECT_TRUE(closed);
    if (pending.valid()) {
        ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(pending.get(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(states, close_in_state, ::testing::ValuesIn(library_states),
                         [](const auto& info) { return std::string(info.param.what); });

// A pending InitLibrary holds up no call but CloseLibrary, and CloseLibrary
// does not wait out the first pass either.
TEST(closing, a_pending_initialisation_stalls_no_other_call) {
    const char* ip = "127.0.61.20";
    auto silent = start_sim(ip, 1);
    silent->set_silence(vxnsim::Silence::all_boards);
    // The query outlives CloseLibrary: the next InitLibrary's first pass
    // connects the silent master and waits for its discovery answer.
    ASSERT_TRUE(InitLibrary());
    ASSERT_TRUE(add_to_query(ip));
    ASSERT_TRUE(silent->wait_requests(1, 10s));
    ASSERT_TRUE(CloseLibrary());
    const std::size_t seen = silent->request_count();
    auto init = std::async(std::launch::async, [] { return InitLibrary(); });
    ASSERT_TRUE(silent->wait_requests(seen + 1, 10s));  // the first pass waits for an answer

    auto close = std::async(std::launch::async, [] { return CloseLibrary(); });
    std::vector<std::future<void>> callers;
    for (int k = 0; k < 4; ++k) {
        callers.push_back(std::async(std::launch::async, [] {
            unsigned short code = 0, count = 0;
            EXPECT_LT(timed([&] { getLastError(code); }), 1500ms);
            EXPECT_LT(timed([&] { get_dev_number(count); }), 1500ms);
        }));
    }
    for (auto& c : callers) c.get();
    EXPECT_EQ(init.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(close.wait_for(3s), std::future_status::ready);
}

// The first pass cannot finish in time when masters accept connections and
// never answer: InitLibrary keeps its bound, and a good chain behind them is
// still discovered.
TEST(closing, init_keeps_its_bound_and_a_good_chain_is_found_behind_silent_masters) {
    std::vector<std::unique_ptr<vxnsim::SimChain>> silent;
    ASSERT_TRUE(InitLibrary());
    ASSERT_TRUE(autoScanSlaves(false));  // the query is filled before the first pass
    for (int k = 0; k < 5; ++k) {
        const std::string ip = "127.0.61." + std::to_string(30 + k);
        silent.push_back(start_sim(ip, 1));
        silent.back()->set_silence(vxnsim::Silence::all_boards);
        ASSERT_TRUE(add_to_query(ip.c_str()));
    }
    auto good = start_sim("127.0.61.40", 2);
    ASSERT_TRUE(add_to_query("127.0.61.40"));
    ASSERT_TRUE(CloseLibrary());

    bool initialised = true;
    const auto took = timed([&] { initialised = InitLibrary(); });
    EXPECT_LT(took, 32s);
    if (!initialised) {
        EXPECT_EQ(last_error(), EC_FIRST_SCAN_TIMEOUT);
    }
    EXPECT_TRUE(eventually([] { return boards_of("127.0.61.40") == 2; }, 40s));
    EXPECT_LT(timed([] { CloseLibrary(); }), 1500ms);
}

}  // namespace
