// Request/answer matching on its own: packet ids, answers handed over from
// another thread, time-outs, late and duplicate answers, lost connections and
// closing. No socket: the dispatcher's side is played by fulfil.
#include "answer_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "boards.h"

namespace {

using namespace std::chrono_literals;
using fulfilment = answer_registry::fulfilment;
using wait_end = answer_registry::wait_end;
using words = answer_registry::words;

// Long enough never to expire on a loaded machine: a wait that ends
// `answered` within it was woken by its answer.
constexpr auto generous = 10s;

TEST(answer_registry, an_answer_reaches_its_request_once) {
    answer_registry r;
    const uint8_t id = r.register_request("127.0.91.1");
    EXPECT_EQ(r.fulfil(id, "127.0.91.1", {7, 8}), fulfilment::delivered);
    words out{99};
    EXPECT_EQ(r.wait(id, generous, out), wait_end::answered);
    EXPECT_EQ(out, (words{7, 8}));
    // Collected: the entry is gone.
    EXPECT_EQ(r.fulfil(id, "127.0.91.1", {1}), fulfilment::no_request);
    EXPECT_EQ(r.wait(id, generous, out), wait_end::not_registered);
    EXPECT_EQ(out, (words{7, 8}));  // untouched by a failed wait
}

TEST(answer_registry, packet_ids_are_shared_eight_bit_and_wrap) {
    answer_registry r;
    std::vector<unsigned int> ids;
    for (int k = 0; k < 257; ++k) {
        // Alternating chains draw from the one counter.
        ids.push_back(r.register_request(k % 2 ? "127.0.91.1" : "127.0.91.2"));
        r.forget(ids.back());
    }
    for (unsigned int k = 0; k < 256; ++k) ASSERT_EQ(ids[k], k);
    EXPECT_EQ(ids[255], 255u);  // the 256th request
    EXPECT_EQ(ids[256], 0u);    // the 257th
}

TEST(answer_registry, a_registration_still_waiting_is_kept) {
    answer_registry r;
    // Entry 6 stays registered with its slot taken; every other id is
    // used and forgotten until the counter comes round to 5.
    std::shared_ptr<answer_slot> taken;
    for (int k = 0; k < 256; ++k) {
        const uint8_t id = r.register_request("127.0.91.1");
        if (id == 6)
            taken = r.take(id);
        else
            r.forget(id);
    }
    for (int k = 0; k < 5; ++k) r.forget(r.register_request("127.0.91.1"));
    EXPECT_EQ(r.register_request("127.0.91.1"), 5);
    EXPECT_EQ(r.register_request("127.0.91.1"), 6);  // entry 6 stays as it was
    EXPECT_EQ(r.fulfil(6, "127.0.91.1", {42}), fulfilment::delivered);
    ASSERT_TRUE(taken->wait_until(answer_slot::clock::now() + generous));
    EXPECT_EQ(taken->get(), words{42});
}

TEST(answer_registry, no_answer_times_out_and_forgets_the_request) {
    answer_registry r;
    const uint8_t id = r.register_request("127.0.91.1");
    words out;
    EXPECT_EQ(r.wait(id, 30ms, out), wait_end::timeout);
    EXPECT_TRUE(out.empty());
    // The answer that comes after the time-out finds nobody.
    EXPECT_EQ(r.fulfil(id, "127.0.91.1", {1}), fulfilment::no_request);
}

TEST(answer_registry, a_second_answer_under_an_id_is_ignored) {
    answer_registry r;
    const uint8_t id = r.register_request("127.0.91.1");
    EXPECT_EQ(r.fulfil(id, "127.0.91.1", {1}), fulfilment::delivered);
    EXPECT_EQ(r.fulfil(id, "127.0.91.1", {2, 3}), fulfilment::already_delivered);
    words out;
    EXPECT_EQ(r.wait(id, generous, out), wait_end::answered);
    EXPECT_EQ(out, words{1});  // the first answer stands
}

// An acknowledgement is no answer to a read, nor words to a write: taken as
// one, an acknowledgement would read as the word 1. The request fails at once
// instead of waiting out its time-out; a later answer of the right kind finds
// it answered.
TEST(answer_registry, an_answer_of_the_wrong_kind_fails_its_request) {
    using kind = answer_registry::answer_kind;
    const struct {
        kind expected;
        kind given;
        words answer;
    } cases[] = {{kind::read, kind::write, {1}}, {kind::write, kind::read, {4, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected == kind::read ? "read" : "write");
        answer_registry r;
        const uint8_t id = r.register_request("127.0.91.1", c.expected);
        EXPECT_EQ(r.fulfil(id, "127.0.91.1", c.answer, c.given), fulfilment::wrong_kind);
        EXPECT_EQ(r.fulfil(id, "127.0.91.1", c.answer, c.expected), fulfilment::already_delivered);
        words out;
        EXPECT_THROW(r.wait(id, generous, out), boards::comm_error);
        EXPECT_TRUE(out.empty());
    }
}

TEST(answer_registry, a_late_answer_after_forget_finds_no_request) {
    answer_registry r;
    const uint8_t id = r.register_request("127.0.91.1");
    r.forget(id);
    EXPECT_EQ(r.fulfil(id, "127.0.91.1", {1}), fulfilment::no_request);
    words out;
    EXPECT_EQ(r.wait(id, generous, out), wait_end::not_registered);
    EXPECT_EQ(r.take(id), nullptr);
}

TEST(answer_registry, an_answer_from_another_chain_is_not_taken) {
    answer_registry r;
    const uint8_t id = r.register_request("127.0.91.1");
    EXPECT_EQ(r.fulfil(id, "127.0.91.2", {5}), fulfilment::other_chain);
    EXPECT_EQ(r.fulfil(id, "127.0.91.1", {6}), fulfilment::delivered);
    words out;
    EXPECT_EQ(r.wait(id, generous, out), wait_end::answered);
    EXPECT_EQ(out, words{6});
}

// What a waiter gets when its request ends without an answer.
unsigned int failed_packet_id(answer_registry& r, uint8_t id) {
    words out;
    try {
        r.wait(id, generous, out);
    } catch (const boards::comm_error& e) {
        return e.getPktID();
    }
    ADD_FAILURE() << "the wait did not fail";
    return 1000;
}

TEST(answer_registry, a_lost_connection_ends_its_chains_requests_only) {
    answer_registry r;
    const uint8_t lost = r.register_request("127.0.91.1");
    const uint8_t answered = r.register_request("127.0.91.1");
    const uint8_t other = r.register_request("127.0.91.2");
    ASSERT_EQ(r.fulfil(answered, "127.0.91.1", {4}), fulfilment::delivered);
    r.fail_requests("127.0.91.1");
    EXPECT_EQ(failed_packet_id(r, lost), lost);
    EXPECT_EQ(r.fulfil(lost, "127.0.91.1", {1}), fulfilment::no_request);  // forgotten
    words out;
    EXPECT_EQ(r.wait(answered, generous, out), wait_end::answered);  // keeps its answer
    EXPECT_EQ(out, words{4});
    EXPECT_EQ(r.fulfil(other, "127.0.91.2", {8}), fulfilment::delivered);
    EXPECT_EQ(r.wait(other, generous, out), wait_end::answered);
    EXPECT_EQ(out, words{8});
}

TEST(answer_registry, closing_ends_every_request_and_refuses_new_ones_until_reopened) {
    answer_registry r;
    const uint8_t a = r.register_request("127.0.91.1");
    const uint8_t b = r.register_request("127.0.91.2");
    r.close();
    EXPECT_EQ(failed_packet_id(r, a), a);
    EXPECT_EQ(failed_packet_id(r, b), b);
    try {
        r.register_request("127.0.91.1");
        ADD_FAILURE() << "registered while closed";
    } catch (const boards::comm_error& e) {
        EXPECT_EQ(e.getPktID(), 0u);
        EXPECT_EQ(e.getBoard(), 0u);
    }
    r.reopen();
    // The refused registration used no id.
    EXPECT_EQ(r.register_request("127.0.91.1"), b + 1);
}

TEST(answer_registry, a_waiter_is_woken_by_an_answer_from_another_thread) {
    answer_registry r;
    const uint8_t id = r.register_request("127.0.91.1");
    words out;
    std::thread dispatcher([&] { r.fulfil(id, "127.0.91.1", {3, 2, 1}); });
    EXPECT_EQ(r.wait(id, generous, out), wait_end::answered);
    dispatcher.join();
    EXPECT_EQ(out, (words{3, 2, 1}));
}

// Requests registered, waited for and answered by several threads at once,
// answers crossing waits in every order: each waiter gets its own answer.
// Each registry serves fewer than 256 requests: past that, a waiter the
// scheduler holds back between registering and waiting may see its id handed
// out again, which no 8-bit id can prevent.
TEST(answer_registry, concurrent_waits_and_answers_each_get_their_own) {
    constexpr int waiters = 4;
    constexpr int rounds = 60;
    static_assert(waiters * rounds < 256, "ids must not come round again");
    for (int repeat = 0; repeat < 10; ++repeat) {
        answer_registry r;
        std::atomic<int> wrong{0};
        std::atomic<bool> done{false};
        // Each waiter publishes the id it waits for; the dispatcher answers
        // whatever it finds published, with the id and the waiter in the words.
        std::atomic<int> published[waiters];
        for (auto& p : published) p = -1;
        std::vector<std::thread> threads;
        for (int w = 0; w < waiters; ++w)
            threads.emplace_back([&, w] {
                const std::string chain = "127.0.91." + std::to_string(w + 1);
                for (int k = 0; k < rounds; ++k) {
                    const uint8_t id = r.register_request(chain);
                    published[w] = id;
                    words out;
                    if (r.wait(id, generous, out) != wait_end::answered ||
                        out != words{id, unsigned(w)})
                        ++wrong;
                    published[w] = -1;
                }
            });
        std::thread dispatcher([&] {
            while (!done) {
                for (int w = 0; w < waiters; ++w) {
                    const int id = published[w].exchange(-1);
                    if (id >= 0)
                        r.fulfil(id, "127.0.91." + std::to_string(w + 1),
                                 {unsigned(id), unsigned(w)});
                }
                std::this_thread::yield();
            }
        });
        for (auto& t : threads) t.join();
        done = true;
        dispatcher.join();
        ASSERT_EQ(wrong, 0) << "repeat " << repeat;
    }
}

// --- The slot an answer is handed over in ------------------------------------

TEST(answer_slot, the_first_answer_or_failure_stands) {
    struct step {
        bool error;
        unsigned int word;
    };
    const struct {
        step first, second;
    } cases[] = {
        {{false, 1}, {false, 2}},
        {{false, 1}, {true, 0}},
        {{true, 0}, {false, 2}},
    };
    for (const auto& c : cases) {
        answer_slot slot;
        auto set = [&](const step& s) {
            return s.error ? slot.set_error(std::make_exception_ptr(std::runtime_error("lost")))
                           : slot.set_value({s.word});
        };
        EXPECT_FALSE(slot.ready());
        EXPECT_TRUE(set(c.first));
        EXPECT_FALSE(set(c.second));
        ASSERT_TRUE(slot.wait_until(answer_slot::clock::now()));  // no sleep when set
        if (c.first.error)
            EXPECT_THROW(slot.get(), std::runtime_error);
        else
            EXPECT_EQ(slot.get(), words{c.first.word});
    }
}

TEST(answer_slot, a_wait_with_no_answer_ends_at_its_deadline_not_before) {
    answer_slot slot;
    const auto start = answer_slot::clock::now();
    EXPECT_FALSE(slot.wait_until(start + 20ms));
    EXPECT_GE(answer_slot::clock::now() - start, 20ms);
    EXPECT_TRUE(slot.set_value({5}));  // still settable after a wait gave up
    EXPECT_TRUE(slot.wait_until(start));
}

// Two threads hand slots back and forth, each sleeping on the one the other
// sets, so that every set meets a waiter that is about to sleep, asleep or
// not yet there: a lost wake-up leaves a wait to its (generous) deadline.
// After one, the rest wait no longer.
TEST(answer_slot, every_hand_over_between_threads_wakes_its_waiter) {
    constexpr int rounds = 3000;
    std::vector<answer_slot> pings(rounds), pongs(rounds);
    std::atomic<int> lost{0};
    auto receive = [&](answer_slot& slot, unsigned int expected) {
        const auto deadline = answer_slot::clock::now() + (lost ? 0s : generous);
        if (!slot.wait_until(deadline) || slot.get() != words{expected})
            ++lost;
    };
    std::thread other([&] {
        for (int k = 0; k < rounds; ++k) {
            receive(pings[k], unsigned(k));
            pongs[k].set_value({unsigned(k) + 1});
        }
    });
    for (int k = 0; k < rounds; ++k) {
        pings[k].set_value({unsigned(k)});
        receive(pongs[k], unsigned(k) + 1);
    }
    other.join();
    EXPECT_EQ(lost, 0);
}

}  // namespace
