// The acquisition settings of vxn-dpp: the pulse-processing record and the
// mode-specific values, from a TOML file or from the defaults below.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VXN_DPP.h"

namespace vxntool {

// Energy of a spectrum bin: offset + gain x bin + quadratic x bin^2, in keV,
// bin counted from 0 at the depth the spectrum was taken with.
struct Calibration {
    double offset_keV = 0;
    double gain_keV_per_bin = 0;
    double quadratic_keV_per_bin2 = 0;
    // Where it came from, for messages: "calibration.\"127.0.0.2\".board_1".
    std::string name;
    // A calibration that was given: any coefficient other than 0.
    bool calibrated() const;
    double keV(double bin) const;
    // The bin, not cut to a whole one, of an energy: the inverse of keV() on
    // the rising side, from bin 0 up (infinity past the top of a parabola
    // that turns down).
    double bin(double keV) const;
};

// A region of interest: a name (letters, digits and '_', so that it can name
// a dataset and a column), and its limits, both included, in keV (resolved
// through a board's calibration) or in bins.
struct Roi {
    std::string name;
    double from = 0, to = 0;
    bool in_keV = true;
    // The first and last bin of a spectrum of `bins` bins that the region
    // covers, cut to the spectrum; nothing when the region lies outside it.
    // A region in keV needs a calibrated board: Failure otherwise.
    std::optional<std::pair<unsigned int, unsigned int>> bin_range(const Calibration& c,
                                                                   unsigned int bins) const;
};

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
    // [calibration]: for every board, with entries for one chain or one
    // board that override it. The most particular entry that matches wins.
    struct CalibrationEntry {
        std::string chain;  // "" for every chain
        int board = -1;     // -1 for every board
        Calibration calibration;
    };
    std::vector<CalibrationEntry> calibrations;
    std::vector<Roi> rois;  // [[roi]], in the file's order
    Calibration calibration_for(const std::string& chain, unsigned short board) const;
};

// The defaults: settings that suit the simulator and a typical silicon drift
// detector preamplifier.
Settings default_settings();

// Reads a settings file; every key is optional (missing ones keep their
// default), unknown keys and wrong types are refused with Failure.
Settings load_settings(const std::string& path);

// One setting as it goes to the boards: its key, its value (numbers and
// true/false as 0/1; a named choice also as its name in `text`), its unit
// and what it sets. `group` is its table: dpp, input, gating, waveform or
// listwave.
struct SettingValue {
    std::string group, name;
    double value = 0;
    std::string text, units, doc;
};

// Every setting of `s`, in the file's order; input and gating only when
// given. Keys of [waveform] and [listwave] are named table_key.
std::vector<SettingValue> setting_values(const Settings& s);

// A complete settings file holding `s`, with a comment per key.
std::string settings_text(const Settings& s);

// One line "key=value ..." of every pulse-processing value, for the data
// files' headers.
std::string settings_summary(const Settings& s);

}  // namespace vxntool
