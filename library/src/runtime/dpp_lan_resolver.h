// The background thread that turns the address query into connected chains
// and keeps them current: it connects new addresses, rescans the chains for
// slaves that appeared or vanished, and resets, trims or drops chains that
// stopped answering. One per initialisation of the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "globals.h"
#include "vxn/thread_safety.h"

class dpp_lan_resolver : public registry_worker {
  public:
    dpp_lan_resolver();
    ~dpp_lan_resolver() override;
    dpp_lan_resolver(const dpp_lan_resolver&) = delete;
    dpp_lan_resolver& operator=(const dpp_lan_resolver&) = delete;

    // Starts the thread (once per object).
    void Start();
    // Ends the thread within one cycle (waking it if asleep) and joins it. A
    // second call does nothing.
    void Stop() override;
    // Resumes scanning after GoAsleep.
    void WakeUp();
    // Asks the thread to sleep from its next cycle on; does not wait.
    void GoAsleep();
    // Whether GoAsleep was asked and no WakeUp since.
    bool IsAsleep() const { return asleep_; }
    // The library's initialised flag was just set: a thread waiting for it
    // goes on at once instead of at the end of its 100 ms wait.
    void LibraryInitialized();

    // A chain's connection was closed or reset by its peer. The resolver
    // (running, or asleep for an acquisition) makes one pass at once that
    // drops the chain and tries to connect it again. Safe from any thread
    // (the connection's own I/O thread included): takes no registry lock.
    // Every resolver made registers it as the registry's chain_lost_hook.
    static void ChainLost(const std::string& identifier);
    // An address was added to the query: the idle pause ends at once, so
    // that it is connected within a cycle rather than after up to a second.
    // Registered as the registry's query_added_hook; any thread, no lock.
    static void QueryAdded();

    // Resolving cycles completed while the library was initialised. Read and
    // advanced under the registry's scan_mutex, so that InitLibrary can wait
    // for a cycle that started after it set the initialised flag.
    unsigned long completed_cycles() const REQUIRES(globals::scan_mutex) {
        return completed_cycles_;
    }

  private:
    void ThreadMain();
    // One cycle: the lost chains dropped, then three passes over the query
    // and the chains; returns whether anything changed (the next cycle then
    // comes sooner).
    bool ResolvingCycle();
    bool stop_requested(std::chrono::milliseconds wait);
    // Waits up to `wait`; ends early when the thread is asked to stop, a
    // chain was lost or an address was added to the query.
    void pause(std::chrono::milliseconds wait);
    // The chains lost since the last call (signal_mutex_ taken inside).
    std::set<std::string> take_lost() EXCLUDES(signal_mutex_);
    bool lost_pending() REQUIRES(signal_mutex_);

    std::promise<void> stop_signal_;
    std::shared_future<void> stop_future_;
    std::once_flag stop_once_;
    std::thread thread_;
    std::atomic<bool> asleep_{false};
    unsigned long completed_cycles_ GUARDED_BY(globals::scan_mutex) = 0;

    // Sleeping, waking and lost chains. Shared by every resolver object (one
    // runs at a time), so that a connection can signal without finding it.
    // A leaf: a connection's I/O thread signals through it.
    static vxn::Mutex signal_mutex_;
    static std::condition_variable_any signal_;  // with signal_mutex_
    static std::set<std::string> lost_ GUARDED_BY(signal_mutex_);
    // An address was added since the last cycle began.
    static bool query_added_ GUARDED_BY(signal_mutex_);
};
