// The library as an application sees it, with simulated chains: every answer
// recorded as the tools record them (vxnclient::library_answers), and a
// fixture that initialises the library, connects simulated chains and closes
// the library again.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "VXN_DPP.h"
#include "answer_waiter.h"
#include "api_peer.h"
#include "sim_peer.h"

namespace vxntest {

using vxnclient::answer;

// The answer of `call_id`, waited for up to `timeout`; it stays recorded.
inline std::optional<answer> answer_of(
    unsigned int call_id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return vxnclient::library_answers().wait(call_id, timeout);
}

// Every answer of the test so far, in the order they came.
inline std::vector<answer> answers_so_far() {
    return vxnclient::library_answers().all();
}

class api_session : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(vxnclient::listen_for_answers());
        ASSERT_TRUE(InitLibrary());
    }
    void TearDown() override { CloseLibrary(); }

    // Starts simulated chains and waits until the library has them all.
    void connect(std::initializer_list<std::pair<const char*, unsigned>> chains) {
        for (const auto& [ip, boards] : chains) {
            sims.push_back(start_sim(ip, boards));
            add_to_query(ip);
        }
        for (const auto& [ip, boards] : chains)
            // (Copies: a lambda may not name a structured binding in C++17.)
            ASSERT_TRUE(
                eventually([&, ip = ip, boards = boards] { return boards_of(ip) == int(boards); },
                           std::chrono::seconds(20)))
                << ip;
        resetLastError();
    }
    std::vector<std::unique_ptr<vxnsim::SimChain>> sims;
};

}  // namespace vxntest
