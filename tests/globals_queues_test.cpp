// The raw byte queues between the connections and the dispatcher, and the
// push signal.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <numeric>

#include "fake_chain.h"
#include "globals.h"
#include "test_seams.h"

namespace {

using bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;
using test_seams::push_wait_point;

class raw_queues : public ::testing::Test {
  protected:
    void SetUp() override { forget_all(); }
    void TearDown() override { forget_all(); }
    static void forget_all() {
        vxn::LockGuard<vxn::Mutex> registry_lock(globals::registry_mutex);
        vxn::LockGuard<vxn::Mutex> queues_lock(globals::raw_queues_mutex);
        globals::devices.clear();
        globals::raw_queues.clear();
    }
    static raw_buffers_queue<unsigned char>& add(const std::string& id) {
        vxn::LockGuard<vxn::Mutex> registry_lock(globals::registry_mutex);
        vxn::LockGuard<vxn::Mutex> queues_lock(globals::raw_queues_mutex);
        globals::devices[id] = std::make_shared<fake_chain>(id, 1);
        return globals::raw_queues[id];
    }
    // Ends a wait that a failed test left behind (bounded), so that its
    // future can be destroyed.
    static void release(std::future<void>& waited) {
        for (int k = 0; k < 500 && waited.wait_for(10ms) != std::future_status::ready; ++k)
            globals::get()->ForceWakeupDispatcher();
    }
};

// Runs `action` at one point of WaitPushSignal, on the waiting thread, for
// the life of the object. The seam is a plain function: the action lives in
// a static slot.
class at_push_wait {
  public:
    at_push_wait(push_wait_point point, std::function<void()> action) {
        point_ = point;
        action_ = std::move(action);
        test_seams::push_wait = [](push_wait_point p) {
            if (p == point_ && action_) {
                auto once = std::move(action_);
                action_ = nullptr;
                once();
            }
        };
    }
    ~at_push_wait() {
        test_seams::push_wait = nullptr;
        action_ = nullptr;
    }
    at_push_wait(const at_push_wait&) = delete;
    at_push_wait& operator=(const at_push_wait&) = delete;

  private:
    static inline push_wait_point point_{};
    static inline std::function<void()> action_;
};

TEST_F(raw_queues, pop_returns_everything_in_push_order_at_once) {
    add("127.0.0.2");
    bytes all;
    for (unsigned char k = 0; k < 3; ++k) {
        bytes block(1460);
        std::iota(block.begin(), block.end(), k);
        all.insert(all.end(), block.begin(), block.end());
        EXPECT_TRUE(globals::PushRawPacket("127.0.0.2", block));
    }
    EXPECT_EQ(globals::GetRawSize("127.0.0.2"), 4380);
    bytes out{9, 9};
    EXPECT_TRUE(globals::PopRawPacket("127.0.0.2", out));
    EXPECT_EQ(out, all);
    EXPECT_EQ(globals::GetRawSize("127.0.0.2"), 0);
    out = {7};
    EXPECT_TRUE(globals::PopRawPacket("127.0.0.2", out));
    EXPECT_EQ(out, bytes{7});  // nothing queued: the output is left alone
}

TEST_F(raw_queues, identifiers_without_queue) {
    bytes out;
    EXPECT_FALSE(globals::PushRawPacket("127.0.0.9", bytes(10)));
    EXPECT_FALSE(globals::PopRawPacket("127.0.0.9", out));
    EXPECT_FALSE(globals::ClearRawQueue("127.0.0.9"));
    EXPECT_EQ(globals::GetRawSize("127.0.0.9"), 0);
}

TEST_F(raw_queues, large_storage_is_given_back_after_a_pop) {
    raw_buffers_queue<unsigned char> q;
    q.push(bytes(50000, 1));
    bytes out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.size(), 50000u);
    q.push(bytes(10, 2));
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out, bytes(10, 2));
}

// A connection's bytes join those waiting in the queue's own storage, after
// them, and count for the size the connection's bound looks at.
TEST_F(raw_queues, appended_bytes_join_the_waiting_ones_in_order) {
    raw_buffers_queue<unsigned char> q;
    q.push(bytes{1, 2, 3});
    const long added = q.append([](bytes& out) { out.insert(out.end(), {4, 5}); });
    EXPECT_EQ(added, 2);
    EXPECT_EQ(q.append([](bytes&) {}), 0);
    EXPECT_EQ(q.size(), 5);
    bytes out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out, (bytes{1, 2, 3, 4, 5}));
}

TEST_F(raw_queues, clear_drops_the_bytes) {
    add("127.0.0.2");
    globals::PushRawPacket("127.0.0.2", bytes(100, 1));
    EXPECT_TRUE(globals::ClearRawQueue("127.0.0.2"));
    EXPECT_EQ(globals::GetRawSize("127.0.0.2"), 0);
}

TEST_F(raw_queues, wait_returns_at_once_when_a_chain_has_data) {
    add("127.0.0.2");
    add("127.0.0.3");
    globals::PushRawPacket("127.0.0.3", bytes(1460, 1));
    auto waited = std::async(std::launch::async, [] { globals::WaitPushSignal(); });
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// The push comes after the waiter copied the chain list and before it takes
// the lock, for a chain the copy does not hold: no queue it looks at has
// data and the notification came before it waits. Only the push count tells
// it that something came.
TEST_F(raw_queues, a_push_between_the_chain_copy_and_the_wait_is_not_lost) {
    add("127.0.0.2");
    at_push_wait push_meanwhile(push_wait_point::chains_copied, [] {
        add("127.0.0.3");
        globals::PushRawPacket("127.0.0.3", bytes(100, 1));
    });
    auto waited = std::async(std::launch::async, [] { globals::WaitPushSignal(); });
    EXPECT_EQ(waited.wait_for(1s), std::future_status::ready);
    release(waited);
}

// Every push wakes a waiting dispatcher, whatever part of a stripe it
// carries: the connection hands over what it has read, which need not end
// where a stripe ends, and an answer in it must not wait for more bytes.
TEST_F(raw_queues, every_push_wakes_a_waiting_dispatcher_whatever_its_size) {
    add("127.0.0.2");
    for (const size_t size :
         {size_t{1}, size_t{12}, size_t{1460}, size_t{2919}, size_t{2920}, size_t{3000}}) {
        SCOPED_TRACE(size);
        // The push is made once the waiter is about to wait; it takes the
        // lock that the waiter gives up only inside its wait, so it comes
        // while the waiter waits.
        std::promise<void> waiting;
        at_push_wait signal(push_wait_point::about_to_wait, [&] { waiting.set_value(); });
        auto waited = std::async(std::launch::async, [] { globals::WaitPushSignal(); });
        EXPECT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(globals::PushRawPacket("127.0.0.2", bytes(size, 1)));
        EXPECT_EQ(waited.wait_for(1s), std::future_status::ready);
        release(waited);
        bytes out;
        EXPECT_TRUE(globals::PopRawPacket("127.0.0.2", out));
        EXPECT_EQ(out.size(), size);
    }
}

TEST_F(raw_queues, forced_wake_up_ends_a_wait_without_data) {
    add("127.0.0.2");
    auto waited = std::async(std::launch::async, [] { globals::WaitPushSignal(); });
    // Without data and without a wake-up the wait goes on.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The waiter may not be waiting yet when a wake-up comes; repeat it until
    // the wait has ended (bounded).
    for (int k = 0;
         k < 500 && waited.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
         ++k)
        globals::get()->ForceWakeupDispatcher();
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace
