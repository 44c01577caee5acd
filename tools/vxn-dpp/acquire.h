// vxn-dpp acquire: configure, acquire, write the data and plot them.
#pragma once

#include <string>

namespace vxntool {

struct AcquireOptions {
    std::string address;
    std::string mode = "spectrum";  // spectrum, map, list, waveform, listwave
    double time = 0;                // seconds
    unsigned int bins = 4096;       // spectrum and map
    unsigned int points = 10;       // map
    std::string board = "all";
    std::string config;  // settings file; defaults when empty
    std::string output;
    bool no_plot = false;
    double timeout = 10;  // seconds to wait for the chain
};

// Returns the exit status: 0, 1 on failure, 128 + signal when interrupted.
int run_acquire(const AcquireOptions& options);

}  // namespace vxntool
