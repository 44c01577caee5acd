// A caller giving up a long wait: the give-up test of the calling thread, and
// each wait that asks it (a command's wait for the previous task, InitLibrary's
// wait for the first scan, wait_chain_ready). A wait the test ends returns the
// call's failure at once, sets no error code, leaves the running task alone,
// and the library stays usable. Against simulated chains on 127.0.58.x.
#include "interruption.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTask.h"
#include "DLL_DPP.h"
#include "globals.h"
#include "last_error.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A give-up test that says "give up" from a set time on, and notes how
// often and how regularly it was asked.
struct give_up_at {
    static inline std::mutex mutex;
    static inline clock_type::time_point when = clock_type::time_point::max();
    static inline std::vector<clock_type::time_point> asked;

    static void set(clock_type::duration from_now) {
        std::lock_guard<std::mutex> lock(mutex);
        when = clock_type::now() + from_now;
        asked.clear();
    }
    static void never() { set(clock_type::duration::max() / 2); }
    static bool test() {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = clock_type::now();
        asked.push_back(now);
        return now >= when;
    }
    static size_t times_asked() {
        std::lock_guard<std::mutex> lock(mutex);
        return asked.size();
    }
    // The longest time between two questions, and from the last one to now.
    static clock_type::duration longest_gap(clock_type::time_point start) {
        std::lock_guard<std::mutex> lock(mutex);
        clock_type::duration gap{};
        for (const auto& t : asked) {
            gap = std::max(gap, t - start);
            start = t;
        }
        return gap;
    }
};

bool always() {
    return true;
}
bool not_now() {
    return false;
}

// How late after the test fired a wait may end: one slice, and slack for a
// loaded machine.
constexpr auto ends_within = vxn::give_up_poll + 400ms;
// How much later than its slice a loaded machine (two cores, a sanitizer,
// parallel tests) may wake a waiting thread. A wait that does not ask in
// slices shows gaps of its whole length (450 ms to 5 s here).
constexpr auto scheduling_slack = 250ms;

// ---------------------------------------------------------------------------
// The test of the calling thread
// ---------------------------------------------------------------------------

TEST(give_up_test, belongs_to_the_scope_and_thread_that_installed_it) {
    EXPECT_FALSE(vxn::should_give_up()) << "no test: never";
    {
        const vxn::give_up_scope outer(give_up_at::test);
        give_up_at::never();
        EXPECT_FALSE(vxn::should_give_up());
        EXPECT_FALSE(outer.given_up());
        EXPECT_EQ(give_up_at::times_asked(), 1u);
        // Another thread has no test of its own.
        bool other = true;
        std::thread([&] { other = vxn::should_give_up(); }).join();
        EXPECT_FALSE(other);
        EXPECT_EQ(give_up_at::times_asked(), 1u);

        give_up_at::set(0s);
        EXPECT_TRUE(vxn::should_give_up());
        EXPECT_TRUE(outer.given_up());
        // Once given up, it stays so without asking again: a later wait of
        // the same call must not go on.
        give_up_at::never();
        EXPECT_TRUE(vxn::should_give_up());
        EXPECT_EQ(give_up_at::times_asked(), 0u);
        EXPECT_THROW(vxn::give_up_point(), vxn::call_interrupted);
        {
            const vxn::give_up_scope inner(not_now);
            EXPECT_FALSE(vxn::should_give_up()) << "a nested call starts afresh";
            EXPECT_NO_THROW(vxn::give_up_point());
        }
        EXPECT_TRUE(outer.given_up()) << "the outer call's state is back";
    }
    EXPECT_FALSE(vxn::should_give_up()) << "the scope has ended";
    EXPECT_NO_THROW(vxn::give_up_point());
}

TEST(give_up_test, waits_in_slices_until_the_state_the_deadline_or_the_test) {
    struct wait_case {
        const char* what;
        vxn::give_up_test test;
        clock_type::duration state_after;  // when the awaited state is reached
        clock_type::duration deadline;
        const char* outcome;  // "reached", "deadline" or "given up"
        clock_type::duration ends_after;
    };
    const wait_case cases[] = {
        {"state first", not_now, 250ms, 5s, "reached", 250ms},
        {"deadline first", not_now, 5s, 350ms, "deadline", 350ms},
        {"test first", give_up_at::test, 5s, 5s, "given up", 300ms},
        {"a test that never fires", give_up_at::test, 5s, 450ms, "deadline", 450ms},
        {"already given up", always, 5s, 5s, "given up", 0ms},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "a test that never fires")
            give_up_at::never();
        else
            give_up_at::set(300ms);
        const vxn::give_up_scope scope(c.test);
        const auto start = clock_type::now();
        const auto reached = start + c.state_after;
        std::string outcome;
        try {
            outcome =
                vxn::wait_giving_up(start + c.deadline,
                                    [&](clock_type::time_point until) {
                                        EXPECT_LE(until - clock_type::now(), vxn::give_up_poll);
                                        std::this_thread::sleep_until(std::min(until, reached));
                                        return clock_type::now() >= reached;
                                    })
                    ? "reached"
                    : "deadline";
        } catch (const vxn::call_interrupted&) {
            outcome = "given up";
        }
        const auto took = clock_type::now() - start;
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_GE(took, c.ends_after);
        EXPECT_LT(took, c.ends_after + ends_within);
        if (c.test == give_up_at::test) {
            EXPECT_LE(give_up_at::longest_gap(start), vxn::give_up_poll + scheduling_slack);
        }
    }
}

// ---------------------------------------------------------------------------
// The waits of the library
// ---------------------------------------------------------------------------

std::mutex answers_mutex;
std::condition_variable answers_changed;
std::vector<std::pair<unsigned short, unsigned int>> answers;  // type, call id

void record(unsigned short type, unsigned int call_id, unsigned int, unsigned int*) {
    std::lock_guard<std::mutex> lock(answers_mutex);
    answers.emplace_back(type, call_id);
    answers_changed.notify_all();
}

// The type of the answer of `call_id`, once it arrived; -1 after 30 s.
int answer_of(unsigned int call_id) {
    std::unique_lock<std::mutex> lock(answers_mutex);
    int type = -1;
    answers_changed.wait_for(lock, 30s, [&] {
        for (const auto& [t, id] : answers)
            if (id == call_id)
                type = t;
        return type >= 0;
    });
    return type;
}

// A code no wait sets: it must still be there after a wait that gave up.
constexpr error_code untouched = EC_HW_MEMORY_FULL;

void mark_error_codes() {
    vxn::set_last_error(untouched);
    vxn::clear_thread_error();
}

void expect_no_code_set() {
    EXPECT_EQ(vxn::last_error(), untouched);
    EXPECT_EQ(vxn::thread_error(), EC_NONE);
}

// Nothing listens there: its connections are refused at once.
const std::string unused_ip = "127.0.58.9";

// The library with a simulated chain of two boards; an address of its own
// per test, which ctest may run at the same time as the others.
class library_waits : public ::testing::Test {
  protected:
    void start(const std::string& ip) {
        ip_ = ip;
        sim_ = vxntest::start_sim(ip, 2);
        answers.clear();
        ASSERT_TRUE(int_InitLibrary());
        int_register_callback(record);
        ASSERT_TRUE(int_add_to_query(ip.c_str()));
        unsigned short boards = 0;
        ASSERT_TRUE(int_wait_chain_ready(ip.c_str(), 30000, &boards));
        ASSERT_EQ(boards, 2);
    }
    void TearDown() override {
        int_remove_from_query(unused_ip.c_str());
        int_remove_from_query(ip_.c_str());
        EXPECT_TRUE(int_CloseLibrary());
    }
    std::string ip_;
    std::unique_ptr<vxnsim::SimChain> sim_;
};

TEST_F(library_waits, a_command_waiting_for_the_previous_task) {
    ASSERT_NO_FATAL_FAILURE(start("127.0.58.1"));
    // The previous task runs until the test lets it go (10 s at most: a wait
    // that does not give up fails the test instead of hanging it).
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const unsigned int running = 9000;
    launch_task(
        [released] {
            released.wait_for(10s);
            return boards::result{boards::WRITE, {1}};
        },
        running);
    const unsigned int next_id = globals::call_id;
    mark_error_codes();
    unsigned int id = 1;
    clock_type::duration took{};
    {
        const vxn::give_up_scope scope(give_up_at::test);
        give_up_at::set(300ms);
        const auto start = clock_type::now();
        id = int_getFirmware(ip_.c_str(), 0);
        took = clock_type::now() - start;
    }
    EXPECT_EQ(id, 0u);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 300ms + ends_within);
    expect_no_code_set();
    EXPECT_EQ(globals::call_id, next_id) << "no call id used up";
    // The running task was left alone and answers; the next command runs
    // after it.
    release.set_value();
    EXPECT_EQ(answer_of(running), boards::WRITE);
    const unsigned int after = int_getFirmware(ip_.c_str(), 0);
    EXPECT_EQ(after, next_id);
    EXPECT_EQ(answer_of(after), boards::READ);
}

TEST_F(library_waits, wait_chain_ready) {
    ASSERT_NO_FATAL_FAILURE(start("127.0.58.2"));
    ASSERT_TRUE(int_add_to_query(unused_ip.c_str()));
    mark_error_codes();
    unsigned short boards = 77;
    bool ready = true;
    clock_type::duration took{};
    {
        const vxn::give_up_scope scope(give_up_at::test);
        give_up_at::set(300ms);
        const auto start = clock_type::now();
        ready = int_wait_chain_ready(unused_ip.c_str(), 10000, &boards);
        took = clock_type::now() - start;
        EXPECT_LE(give_up_at::longest_gap(start), vxn::give_up_poll + scheduling_slack);
    }
    EXPECT_FALSE(ready);
    EXPECT_EQ(boards, 77) << "unchanged";
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 300ms + ends_within);
    expect_no_code_set();
    // Without a test the same wait runs its time and fails with its code.
    EXPECT_FALSE(int_wait_chain_ready(unused_ip.c_str(), 300, &boards));
    EXPECT_EQ(vxn::last_error(), EC_UNKNOWN_IDENTIFIER);
    EXPECT_TRUE(int_wait_chain_ready(ip_.c_str(), 0, &boards));
    EXPECT_EQ(boards, 2);
}

// Listens on a board's four ports and never answers: connections are made
// (the system accepts them into the backlog) and every request times out.
class silent_board {
  public:
    explicit silent_board(const char* ip) {
        for (uint16_t port = 8000; port <= 8003; ++port) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            inet_pton(AF_INET, ip, &addr.sin_addr);
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
            EXPECT_EQ(listen(fd, 16), 0);
            fds_.push_back(fd);
        }
    }
    ~silent_board() {
        for (int fd : fds_) close(fd);
    }
    silent_board(const silent_board&) = delete;
    silent_board& operator=(const silent_board&) = delete;

  private:
    std::vector<int> fds_;
};

TEST(library_init_wait, the_first_scan) {
    const char* silent_ip = "127.0.58.5";
    const silent_board silent(silent_ip);
    // The query outlives CloseLibrary: the next InitLibrary's first scan
    // includes the silent board, and takes its time-outs.
    ASSERT_TRUE(int_InitLibrary());
    ASSERT_TRUE(int_add_to_query(silent_ip));
    ASSERT_TRUE(int_CloseLibrary());

    mark_error_codes();
    bool initialised = true;
    clock_type::duration took{};
    {
        const vxn::give_up_scope scope(give_up_at::test);
        give_up_at::set(300ms);
        const auto start = clock_type::now();
        initialised = int_InitLibrary();
        took = clock_type::now() - start;
    }
    EXPECT_FALSE(initialised);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 300ms + ends_within);
    expect_no_code_set();
    // As after a time-out: initialised, the first pass going on.
    unsigned short chains = 99;
    EXPECT_TRUE(int_get_dev_number(&chains));
    EXPECT_FALSE(int_InitLibrary());
    EXPECT_EQ(vxn::last_error(), EC_ALREADY_INITIALIZED);
    ASSERT_TRUE(int_remove_from_query(silent_ip));
    const auto closing = clock_type::now();
    EXPECT_TRUE(int_CloseLibrary());
    EXPECT_LT(clock_type::now() - closing, 5s);

    // The library starts again, and its waits work as before.
    const std::unique_ptr<vxnsim::SimChain> sim = vxntest::start_sim("127.0.58.6", 1);
    ASSERT_TRUE(int_InitLibrary());
    ASSERT_TRUE(int_add_to_query("127.0.58.6"));
    unsigned short boards = 0;
    EXPECT_TRUE(int_wait_chain_ready("127.0.58.6", 30000, &boards));
    EXPECT_EQ(boards, 1);
    EXPECT_TRUE(int_remove_from_query("127.0.58.6"));
    EXPECT_TRUE(int_CloseLibrary());
}

}  // namespace
