// The resolver thread's own life: sleeping, waking, stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dpp_lan_resolver.h"
#include "globals.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;

unsigned long cycles_of(const dpp_lan_resolver& resolver) {
    vxn::LockGuard<vxn::Mutex> lock(globals::scan_mutex);
    return resolver.completed_cycles();
}

// Waits until the resolver has completed `cycles` resolving cycles.
bool cycles_reach(dpp_lan_resolver& resolver, unsigned long cycles,
                  std::chrono::milliseconds timeout) {
    globals* registry = globals::get();
    vxn::UniqueLock<vxn::Mutex> lock(globals::scan_mutex);
    return registry->scan_done.wait_for(lock, timeout, [&]() REQUIRES(globals::scan_mutex) {
        return resolver.completed_cycles() >= cycles;
    });
}

TEST(resolver_thread, cycles_only_while_initialised_and_awake) {
    globals* registry = globals::get();
    dpp_lan_resolver resolver;
    resolver.Start();
    // Not initialised: the thread idles, no cycle is completed.
    EXPECT_FALSE(cycles_reach(resolver, 1, 300ms));
    registry->set_Initialized();
    EXPECT_TRUE(cycles_reach(resolver, 1, 3s));

    resolver.GoAsleep();
    // The cycle under way may still end; after it, no more.
    cycles_reach(resolver, cycles_of(resolver) + 1, 1500ms);
    const unsigned long asleep_at = cycles_of(resolver);
    EXPECT_FALSE(cycles_reach(resolver, asleep_at + 1, 1500ms));
    resolver.WakeUp();
    EXPECT_TRUE(cycles_reach(resolver, asleep_at + 1, 3s));

    // Stop ends a sleeping resolver too, promptly; a second Stop does nothing.
    resolver.GoAsleep();
    cycles_reach(resolver, cycles_of(resolver) + 1, 1500ms);
    const auto start = std::chrono::steady_clock::now();
    resolver.Stop();
    resolver.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    registry->unset_Initialized();
}

// InitLibrary starts the thread, sets the flag and waits for a cycle. When
// the thread looked just before the flag was set, its idle pass must not
// hold that first cycle up for a whole slow pause: it takes the fast one.
TEST(resolver_thread, an_idle_pass_takes_the_fast_pause) {
    logtest::captured_log log;
    globals* registry = globals::get();
    dpp_lan_resolver resolver;
    resolver.Start();
    const auto count = [&](const char* text) { return log.count("Lan resolver", INF, text); };
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    while (count("Lan resolver. Fast cycle.") + count("Lan resolver. Slow cycle.") == 0 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(count("Lan resolver. Slow cycle."), 0u);
    EXPECT_GE(count("Lan resolver. Fast cycle."), 1u);

    registry->set_Initialized();
    EXPECT_TRUE(cycles_reach(resolver, 1, 3s));
    resolver.Stop();
    registry->unset_Initialized();
}

TEST(resolver_thread, stops_within_a_slow_cycle_pause) {
    globals* registry = globals::get();
    registry->set_Initialized();
    dpp_lan_resolver resolver;
    resolver.Start();
    ASSERT_TRUE(cycles_reach(resolver, 1, 3s));  // now in its one-second pause
    const auto start = std::chrono::steady_clock::now();
    resolver.Stop();
    // Waiting the pause out would take about a second from here; the bound
    // leaves room for a loaded machine's scheduling.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
    registry->unset_Initialized();
}

}  // namespace
