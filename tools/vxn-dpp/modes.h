// The acquisition modes of vxn-dpp, one entry each: how a mode starts, reads
// what arrived, knows it is over, sums it up and writes it. acquire.cpp runs
// any of them the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "interrupt.h"
#include "output.h"
#include "run.h"
#include "session.h"

namespace vxntool {

// The answer of a command of the run; a Ctrl-C ends the wait (Interrupted).
inline Answer await_answer(Session& session, unsigned int call_id, const std::string& what) {
    return session.wait_answer(call_id, what, std::chrono::seconds(60), interrupt::requested);
}

// A CSV whose writing a Ctrl-C cut short after `rows` rows.
struct CutShort {
    uint64_t rows;
};

struct Mode {
    const char* name;
    const char* unit;  // what the progress line counts
    bool spectral;     // --bins and the regions of interest apply
    bool streamed;     // written into the file while the boards acquire
    bool plotted;
    // Starts every chain of the run.
    void (*start)(Run&, Session&);
    // Takes what arrived; returns the amount so far, in `unit`.
    uint64_t (*poll)(Run&);
    // The acquisition is over: every board sent its last data.
    bool (*finished)(Run&, Session&);
    // After the stop: what is left in the library's stores.
    void (*take_rest)(Run&);
    // The end-of-run line of one board, after "board N: ".
    void (*summary)(std::ostream&, const Run&, const BoardData&);
    // The CSV's data rows (its header is common to every mode).
    void (*csv)(std::ostream&, const Run&);
    // What the file gets at the end (streamed data are already in).
    void (*file)(Run&);
    // The plots: one spec per picture, its file name suffix in `name`.
    std::vector<PlotSpec> (*plots)(const Run&);
};

// The mode of that name (spectrum, map, list, waveform, listwave); null for
// another.
const Mode* find_mode(const std::string& name);

// The statistics in words, for headers and summaries.
std::string stats_text(const statistics& s);

}  // namespace vxntool
