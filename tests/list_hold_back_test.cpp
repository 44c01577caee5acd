// A chain whose application does not read while it streams at full rate is
// held back instead of filling the host's memory, and loses nothing. Address
// 127.0.86.1.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api_session.h"
#include "board_data.h"

namespace {

using namespace std::chrono_literals;
using vxntest::answer_of;
using vxntest::eventually;

class list_hold_back : public vxntest::api_session {
  protected:
    void SetUp() override {
        api_session::SetUp();
        vxnsim::ChainOptions o;
        o.ip = ip;
        o.count_rate = vxnsim::as_fast_as_possible;
        sims.push_back(std::make_unique<vxnsim::SimChain>(o));
        sims.back()->start();
        ASSERT_TRUE(add_to_query(ip.c_str()));
        ASSERT_TRUE(eventually([&] { return vxntest::boards_of(ip.c_str()) == 1; }, 30s));
    }
    std::size_t available() {
        unsigned int n = 0;
        EXPECT_TRUE(getAvailableData(ip.c_str(), 0, n));
        return n;
    }
    const std::string ip = "127.0.86.1";
};

// The application stops reading: once the stores hold their budget, the
// chain's stream waits (the simulator is held back by the connection)
// instead of the store growing by hundreds of megabytes a second; the
// chain's register answers still come; and once the application reads
// again, every event arrives, in order.
TEST_F(list_hold_back, a_chain_whose_application_does_not_read_waits_and_loses_nothing) {
    ASSERT_TRUE(autoScanSlaves(false));  // no rescan's read lets data in meanwhile
    resetLastError();
    // Long enough that a slow build (a sanitizer's) reaches the budget; the
    // acquisition is stopped once the hold has been watched.
    const unsigned int started = start_list(ip.c_str(), 120.0);
    ASSERT_NE(started, 0u);
    const auto a = answer_of(started, 30s);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->type, VXN_ANSWER_WRITE) << "error " << vxntest::last_error();

    const std::size_t budget = board_data::list_budget_values;
    ASSERT_TRUE(eventually([&] { return available() >= budget; }, 60s))
        << "the stores never reached their budget: " << available();
    // A chunk taken before the hold shows may still come in; at full rate an
    // unbounded store would gain tens of millions of events in the second
    // watched here.
    const std::size_t slack = std::size_t{1} << 20;
    for (int k = 0; k < 100; ++k) {
        ASSERT_LE(available(), budget + slack) << "sample " << k;
        std::this_thread::sleep_for(10ms);
    }
    // Held back, the chain still answers: the data ahead of the answer is
    // taken first.
    for (int k = 0; k < 3; ++k) {
        resetLastError();
        EXPECT_NE(advanced_read(ip.c_str(), 0, 0), 0u) << k;
        EXPECT_EQ(vxntest::last_error(), EC_NONE) << k;
    }

    resetLastError();
    const unsigned int stopped = stop(ip.c_str());
    ASSERT_NE(stopped, 0u);
    const auto s = answer_of(stopped, 30s);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->type, VXN_ANSWER_WRITE) << "error " << vxntest::last_error();

    // Everything, in order, until the board's last data was taken.
    uint64_t received = 0, last_ticks = 0;
    bool in_order = true, last = false;
    std::vector<unsigned long> buffer;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!last && std::chrono::steady_clock::now() < end) {
        isLastDataReceived(ip.c_str(), 0, last);
        const std::size_t n = available();
        if (n == 0) {
            // The flag was read first: with it set, nothing more comes.
            if (!last)
                std::this_thread::sleep_for(1ms);
            continue;
        }
        last = false;
        buffer.resize(n);
        unsigned int id = 0, size = static_cast<unsigned int>(n);
        statistics stats{};
        ASSERT_TRUE(getData(ip.c_str(), 0, buffer.data(), id, stats, size));
        for (unsigned long v : buffer) {
            const uint64_t ticks = (v >> 16) & ((uint64_t{1} << 46) - 1);
            in_order = in_order && ticks >= last_ticks;
            last_ticks = ticks;
        }
        received += n;
    }
    EXPECT_TRUE(last) << "the board's last data never came";
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, sims[0]->sent(0).list_events);
}

}  // namespace
