// The answer waiter of the tools, the benchmarks and the interface tests on
// its own: answers recorded from several threads while others wait, bounded
// waits, answers kept or taken. Through the library it is used by every
// interface test (api_session.h).
#include "answer_waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "VXN_DPP.h"

namespace {

using namespace std::chrono_literals;
using vxnclient::answer;
using vxnclient::answer_waiter;

// Long enough never to expire on a loaded machine: a wait that ends with its
// answer within it was woken by that answer.
constexpr auto generous = 10s;

std::vector<unsigned int> words_of(unsigned int call_id) {
    return {call_id, call_id * 2 + 1};
}

void record(answer_waiter& w, unsigned short type, unsigned int call_id) {
    const std::vector<unsigned int> words = words_of(call_id);
    w.record(type, call_id, static_cast<unsigned int>(words.size()), words.data());
}

// Recorders on several threads, their call ids interleaved, while waiters on
// other threads take each id: every answer reaches its waiter, whole, once.
TEST(answer_waiter, interleaved_answers_from_several_threads_each_reach_their_waiter) {
    constexpr unsigned recorders = 4;
    constexpr unsigned per_recorder = 300;
    constexpr unsigned ids = recorders * per_recorder;
    answer_waiter w;
    std::atomic<unsigned> wrong{0};
    std::vector<std::thread> threads;
    // Waiter t takes the ids t + 1, t + 3, t + 5, ...; recorder r records
    // r + 1, r + 1 + recorders, ...: each waiter's ids come from every
    // recorder.
    for (unsigned t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (unsigned id = 1 + t; id <= ids; id += 2) {
                const auto a = w.take(id, generous);
                if (!a || a->call_id != id || a->type != VXN_ANSWER_READ ||
                    a->words != words_of(id))
                    ++wrong;
            }
        });
    for (unsigned r = 0; r < recorders; ++r)
        threads.emplace_back([&, r] {
            for (unsigned id = r + 1; id <= ids; id += recorders) record(w, VXN_ANSWER_READ, id);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(w.all().empty()) << "every answer was taken once";
}

TEST(answer_waiter, waits_are_bounded_and_end_when_their_answer_comes) {
    answer_waiter w;
    // Nothing recorded: the wait ends empty-handed, at once or at its bound.
    EXPECT_FALSE(w.wait(7, 0ms));
    EXPECT_FALSE(w.take(7, 20ms));

    // A wait under way ends with its answer, not with another one.
    std::optional<answer> got;
    std::thread waiter([&] { got = w.wait(9, generous); });
    record(w, VXN_ANSWER_WRITE, 8);
    record(w, VXN_ANSWER_ERR, 9);
    waiter.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->call_id, 9u);
    EXPECT_EQ(got->type, VXN_ANSWER_ERR);
    EXPECT_EQ(got->words, words_of(9));
}

TEST(answer_waiter, wait_keeps_an_answer_and_take_removes_it) {
    answer_waiter w;
    record(w, VXN_ANSWER_READ, 3);
    w.record(VXN_ANSWER_WRITE, 4, 0, nullptr);  // no words: the library passes null
    record(w, VXN_ANSWER_READ, 5);

    const auto kept = w.wait(4, 0ms);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->words.empty());
    EXPECT_TRUE(w.wait(4, 0ms)) << "kept";
    const auto taken = w.take(4, 0ms);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->type, VXN_ANSWER_WRITE);
    EXPECT_FALSE(w.take(4, 0ms)) << "taken once";

    const std::vector<answer> rest = w.all();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].call_id, 3u) << "in the order they came";
    EXPECT_EQ(rest[1].call_id, 5u);

    // The same call id twice (the counter came round): the first is handed
    // out first, and the second is not lost.
    record(w, VXN_ANSWER_WRITE, 3);
    const auto first = w.take(3, 0ms);
    const auto second = w.take(3, 0ms);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->type, VXN_ANSWER_READ);
    EXPECT_EQ(second->type, VXN_ANSWER_WRITE);

    w.clear();
    EXPECT_TRUE(w.all().empty());
    EXPECT_FALSE(w.wait(5, 0ms));
}

}  // namespace
