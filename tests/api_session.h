// The library as an application sees it, with simulated chains: a C callback
// that records every answer, and a fixture that initialises the library,
// connects simulated chains and closes the library again.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "VXN_DPP.h"
#include "api_peer.h"
#include "sim_peer.h"

namespace vxntest {

struct answer {
    unsigned short type;
    unsigned int call_id;
    std::vector<unsigned int> words;
};

inline std::mutex answers_mutex;
inline std::condition_variable answers_changed;
inline std::vector<answer> answers;

inline void on_answer(unsigned short type, unsigned int call_id, unsigned int length,
                      unsigned int* data) {
    {
        std::lock_guard<std::mutex> lock(answers_mutex);
        answers.push_back({type, call_id, std::vector<unsigned int>(data, data + length)});
    }
    answers_changed.notify_all();
}

// The answer of `call_id`, waited for up to `timeout`.
inline std::optional<answer> answer_of(
    unsigned int call_id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(answers_mutex);
    std::optional<answer> found;
    answers_changed.wait_for(lock, timeout, [&] {
        for (const auto& a : answers)
            if (a.call_id == call_id)
                found = a;
        return found.has_value();
    });
    return found;
}

inline std::vector<answer> answers_so_far() {
    std::lock_guard<std::mutex> lock(answers_mutex);
    return answers;
}

class api_session : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(answers_mutex);
            answers.clear();
        }
        ASSERT_TRUE(register_callback(on_answer));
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
