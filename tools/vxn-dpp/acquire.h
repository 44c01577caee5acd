// vxn-dpp acquire: configure, acquire, write the data and plot them.
#pragma once

#include <string>

namespace vxntool {

struct AcquireOptions {
    std::string address;            // one master, or several joined by '|'
    std::string mode = "spectrum";  // spectrum, map, list, waveform, listwave
    double time = 0;                // seconds
    unsigned int bins = 4096;       // spectrum and map
    unsigned int points = 10;       // map
    bool points_given = false;
    unsigned int grid_cols = 0, grid_rows = 0;  // map on a grid; 0 when none
    bool snake = false;                         // serpentine grid scan
    std::string board = "all";
    std::string config;  // settings file; defaults when empty
    std::string output;
    std::string format = "nexus";            // nexus, csv, or nexus,csv
    std::string compression = "bitshuffle";  // bitshuffle, deflate, none
    bool format_given = false;               // -o - writes CSV unless a format is asked for
    bool no_plot = false;
    double timeout = 10;  // seconds to wait for the chain
};

// Returns the exit status: 0, 1 on failure, 2 for options that do not fit
// together, 130 when stopped by Ctrl-C.
int run_acquire(const AcquireOptions& options);

}  // namespace vxntool
