// Faults a user meets from outside the library: a peer that goes away, a
// peer that misbehaves, a chain removed and added again, a library closed in
// the middle of things. Runs the shared library against simulated chains and
// small raw peers on addresses 127.0.61.x.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "VXN_DPP.h"
#include "api_peer.h"
#include "sim_peer.h"
#include "vxnsim/wire.h"

namespace {

using namespace std::chrono_literals;
using vxnsim::Request;
using vxntest::boards_of;
using vxntest::eventually;
using vxntest::last_error;
using vxntest::start_sim;

std::size_t resets_seen(const vxnsim::SimChain& sim) {
    std::size_t n = 0;
    for (const auto& r : sim.requests()) n += r.kind == Request::Kind::reset;
    return n;
}

class robustness : public ::testing::Test {
  protected:
    void SetUp() override {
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

}  // namespace
