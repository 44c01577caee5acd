// Asynchronous tasks: what reaches the callback and the last error for every
// outcome of the operation.
#include "AsyncTask.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "DLL_DPP.h"
#include "exceptions.h"
#include "globals.h"
#include "last_error.h"

namespace {

// One callback delivery as the tests compare it: the answer type, the call id and a copy of the
// data words.
struct answer {
    unsigned short type;
    unsigned int call_id;
    std::vector<unsigned int> words;
    bool operator==(const answer& o) const {
        return type == o.type && call_id == o.call_id && words == o.words;
    }
};

// record can run on a thread other than the test's, as in the launch_task test, so every access to
// answers goes through this mutex.
std::mutex answers_mutex;
std::vector<answer> answers;

// Registered as the callback; it copies length words from data so the recorded answer does not
// depend on the caller's buffer, and a length of 0 records an empty vector.
void record(unsigned short type, unsigned int call_id, unsigned int length, unsigned int* data) {
    std::lock_guard<std::mutex> lock(answers_mutex);
    answers.push_back({type, call_id, std::vector<unsigned int>(data, data + length)});
}

class async_task : public ::testing::Test {
  protected:
    // Each test starts with no recorded answers, record as the callback and no last error, so its
    // expectations see only what it caused.
    void SetUp() override {
        answers.clear();
        int_register_callback(record);
        vxn::set_last_error(EC_NONE);
    }
};

struct failure_case {
    const char* what;
    std::function<void()> raise;
    error_code code;
};

TEST_F(async_task, every_outcome_of_the_operation) {
    const failure_case cases[] = {
        {"comm_error", [] { throw boards::comm_error(1, 2); }, EC_COMMUNICATION},
        {"fw_unsupported", [] { throw fw_unsupported(); }, EC_FW_UNSUPPORTED},
        {"system_error",
         [] { throw std::system_error(std::make_error_code(std::errc::connection_reset)); },
         EC_COMMUNICATION},
        {"runtime_error", [] { throw std::runtime_error("x"); }, EC_COMMUNICATION},
        {"future_error", [] { throw std::future_error(std::future_errc::broken_promise); },
         EC_UNMATCHED_ANSWER},
        {"out_of_range", [] { throw std::out_of_range("x"); }, EC_OUT_OF_RANGE},
        {"file_not_found", [] { throw file_not_found(); }, EC_OUT_OF_RANGE},
        {"running_error", [] { throw running_error(); }, EC_BOARD_RUNNING},
        {"bit_error", [] { throw bit_error(); }, EC_RUNTIME},
        {"firmware_unreadable",
         [] { throw firmware_unreadable(firmware_unreadable::cause::altered, "x"); }, EC_RUNTIME},
        {"conn_error", [] { throw conn_error(); }, EC_COMMUNICATION},
        {"lock_error", [] { throw lock_error(EC_DATA_LOCK); }, EC_DATA_LOCK},
        // Every failure is answered: a command without its answer would keep
        // the application waiting for ever.
        {"invalid_serial", [] { throw invalid_serial(); }, EC_UNKNOWN_IDENTIFIER},
        {"domain_error", [] { throw std::domain_error("x"); }, EC_WRONG_MODE},
        {"logic_error", [] { throw std::logic_error("x"); }, EC_RUNTIME},
        {"not an exception", [] { throw 7; }, EC_RUNTIME},
    };
    // The loop pre-increments, so the first case uses id 101 and every case has an id of its own
    // that a stale answer could not match.
    unsigned int id = 100;
    for (const auto& c : cases) {
        answers.clear();
        vxn::set_last_error(EC_NONE);
        // The body throws before its return, so the READ result is never produced and only the
        // mapping of the exception is exercised.
        const AsyncTask task(
            [&]() -> boards::result {
                c.raise();
                return {boards::READ, {}};
            },
            ++id);
        EXPECT_NO_THROW(task()) << c.what;
        // Every failure becomes exactly one ERR answer carrying the single word 0 and the case's
        // call id.
        EXPECT_EQ(answers, (std::vector<answer>{{boards::ERR, id, {0}}})) << c.what;
        EXPECT_EQ(vxn::last_error(), c.code) << c.what;
    }
}

TEST_F(async_task, a_result_is_delivered_with_its_call_id) {
    // Each temporary is run at once and delivers its result type and words under its own id, in
    // call order.
    AsyncTask([] { return boards::result{boards::READ, {4, 2, 1, 0}}; }, 7)();
    AsyncTask([] { return boards::result{boards::WRITE, {}}; }, 8)();
    EXPECT_EQ(answers,
              (std::vector<answer>{{boards::READ, 7, {4, 2, 1, 0}}, {boards::WRITE, 8, {}}}));
}

TEST_F(async_task, no_callback_means_nothing_is_called_but_errors_are_set) {
    // With no callback, the task still turns the failure into a last error.
    int_register_callback(nullptr);
    AsyncTask([]() -> boards::result { throw boards::comm_error(0, 0); }, 9)();
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(vxn::last_error(), EC_COMMUNICATION);
}

TEST_F(async_task, launched_tasks_run_one_after_the_other_in_order) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The first task blocks on the shared future until release is set, so it is still running when
    // the second launch happens.
    launch_task(
        [released] {
            released.wait();
            return boards::result{boards::WRITE, {1}};
        },
        1);
    // The second launch has to wait for the first task, which waits for us:
    // launch it from another thread and let the first one go.
    auto second = std::async(std::launch::async, [] {
        launch_task([] { return boards::result{boards::WRITE, {2}}; }, 2);
    });
    // The second launch still blocking after 100 ms shows that launch_task waits for the earlier
    // task instead of running beside it.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    second.get();
    // The second task may still be running after its launch returned; waiting here makes both
    // answers recorded before they are compared.
    globals::pending_futures.wait();
    EXPECT_EQ(answers, (std::vector<answer>{{boards::WRITE, 1, {1}}, {boards::WRITE, 2, {2}}}));
}

}  // namespace
