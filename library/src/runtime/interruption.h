// Giving up a long wait on the caller's behalf.
//
// Some calls block for long: a command function waits for the previous
// command's task (minutes for a firmware update), InitLibrary for the first
// pass over the address query (up to 30 s), wait_chain_ready for as long as
// it was told. A program that drives the library from an interpreter wants
// such a call to end when its user presses Ctrl-C, and only the caller knows
// how to tell that a signal arrived.
//
// So the calling thread may install a give-up test for the length of a call.
// The waits above ask it at least every give_up_poll; once it says give up,
// the call ends with its failure value and sets no error code (the caller
// knows why it ended). Nothing else changes: the task that was running goes
// on and answers as usual, and the library stays usable. A thread without a
// test, every C program's, waits exactly as before.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>

namespace vxn {

// Asked on the thread of the waiting call; true: give up the call.
using give_up_test = bool (*)();

// The longest a wait goes without asking the test.
inline constexpr std::chrono::milliseconds give_up_poll{100};

// Installs `test` as the calling thread's give-up test while it exists, and
// puts back the one before it (tests nest with the calls they belong to).
class give_up_scope {
  public:
    explicit give_up_scope(give_up_test test);
    ~give_up_scope();
    give_up_scope(const give_up_scope&) = delete;
    give_up_scope& operator=(const give_up_scope&) = delete;

    // Whether a wait of this scope gave up.
    bool given_up() const;

  private:
    give_up_test outer_test_;
    bool outer_given_up_;
};

// Asks the calling thread's test. Once it said give up, the answer stays true
// for the rest of its scope without asking again: a call that waits twice
// must not go on because a signal was already taken. False without a test.
bool should_give_up();

// Ends a call whose wait gave up. The exported functions' frame returns the
// function's failure value for it without setting an error code.
class call_interrupted : public std::exception {
  public:
    const char* what() const noexcept override;
};

// Throws call_interrupted when should_give_up().
void give_up_point();

// Waits by `slice(until)`, which waits at most until the time it is given
// and returns whether the awaited state was reached, in slices of at most
// give_up_poll, until it returns true (true) or `deadline` passes (false).
// Throws call_interrupted when the test says give up before a slice.
template <class Clock, class Duration, class Slice>
bool wait_giving_up(std::chrono::time_point<Clock, Duration> deadline, Slice slice) {
    for (;;) {
        give_up_point();
        const auto next = Clock::now() + give_up_poll;
        const std::chrono::time_point<Clock, Duration> until =
            std::min(deadline, std::chrono::time_point_cast<Duration>(next));
        if (slice(until))
            return true;
        if (Clock::now() >= deadline)
            return false;
    }
}

}  // namespace vxn
