// The acquisition settings of vxn-dpp: the pulse-processing record and the
// mode-specific values, from a TOML file or from the defaults below.
#pragma once

#include <optional>
#include <string>

#include "VXN_DPP.h"

namespace vxntool {

struct Settings {
    configuration dpp{};
    std::optional<InputMode> input;    // unchanged on the boards when absent
    std::optional<GatingMode> gating;  // likewise
    // Waveform mode.
    unsigned int wave_decimation = 1;  // 1 to 32
    unsigned int wave_trigger_mask = 0;
    unsigned int wave_trigger_level = 0;  // 0 to 65535
    unsigned int wave_length = 1;         // buffers of 16384 samples
    // List-wave mode.
    unsigned int listwave_decimation = 1;
    unsigned int listwave_length = 64;  // samples per event, 8 to 1256, a multiple of 4
    unsigned int listwave_extra = 0;
    std::string source = "defaults";  // the file they came from
};

// The defaults: settings that suit the simulator and a typical silicon drift
// detector preamplifier.
Settings default_settings();

// Reads a settings file; every key is optional (missing ones keep their
// default), unknown keys and wrong types are refused with Failure.
Settings load_settings(const std::string& path);

// A complete settings file holding `s`, with a comment per key.
std::string settings_text(const Settings& s);

// One line "key=value ..." of every pulse-processing value, for the data
// files' headers.
std::string settings_summary(const Settings& s);

}  // namespace vxntool
