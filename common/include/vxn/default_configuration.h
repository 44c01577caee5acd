/* The pulse-processing settings that vxn-dpp starts from, the C demo
 * configures and the Python module's default_configuration() returns: they
 * suit the simulator and a typical silicon drift detector preamplifier. C and
 * C++, so that every one of them takes them from here. */
#pragma once

#include <string.h>

#include "VXN_DPP.h"

static inline configuration vxn_default_configuration(void) {
    configuration c;
    memset(&c, 0, sizeof c);
    c.fast_filter_thr = 100;
    c.energy_filter_thr = 50;
    c.max_risetime = 40;
    c.gain = 1;
    c.peaking_time = 64;
    c.flat_top = 8;
    c.edge_peaking_time = 8;
    c.edge_flat_top = 2;
    c.reset_recovery_time = 200;
    c.baseline_samples = 64;
    c.time_constant = 50e-6;
    return c;
}
