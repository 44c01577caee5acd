#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace vxntool::interrupt {

namespace {

// Lock-free atomics are safe to touch in a signal handler.
std::atomic<int> first{0};
std::atomic<unsigned int> received{0};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<unsigned int>::is_always_lock_free);

extern "C" void on_signal(int s) {
    int none = 0;
    first.compare_exchange_strong(none, s);
    received.fetch_add(1);
}

}  // namespace

void catch_signals() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    // Interrupted system calls resume: the waits poll count() in slices.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int first_signal() {
    return first.load();
}

unsigned int count() {
    return received.load();
}

}  // namespace vxntool::interrupt
