// Ctrl-C (SIGINT) and SIGTERM, for every command of vxn-dpp in one place.
// The handler only counts: what a signal means is decided where the program
// waits (an acquisition stops its boards and keeps what arrived, a flash
// goes on until the boards are safe), and no signal ends the program from
// inside the handler, so boards that were started are always stopped.
#pragma once

namespace vxntool::interrupt {

// Installs the handlers; later calls do nothing.
void catch_signals();

// The first signal received, 0 while there was none.
int first_signal();

// How many signals arrived (a second Ctrl-C may hurry what is left to do).
unsigned int count();

inline bool requested() {
    return count() != 0;
}

}  // namespace vxntool::interrupt
