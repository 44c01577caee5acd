// Points inside the library where a test may run code of its own, so that a
// race between threads happens in the same order on every run. Nothing is
// called unless a test sets a seam; the library pays one atomic load per
// pass of the code concerned.
#pragma once

#include <atomic>

namespace test_seams {

// Where globals::WaitPushSignal calls push_wait.
enum class push_wait_point {
    chains_copied,  // the chain list is copied; no lock is held
    about_to_wait,  // nothing was found and the wait comes next; global_data_mutex is held
};
extern std::atomic<void (*)(push_wait_point)> push_wait;

}  // namespace test_seams
