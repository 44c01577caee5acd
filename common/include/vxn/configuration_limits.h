// The values the fields of `configuration` (VXN_DPP.h) may take, written once
// as data and rules that programs read: configure() refuses a record through
// them before anything is written, vxn-dpp refuses a settings file through
// them before it connects, and the Python module can offer them.
//
// Two strengths of limit. configure() refuses only what cannot be written at
// all (a register word that would run into a flag bit or past 32 bits, a
// number that is not one), so that programs that relied on the rest keep
// working. The range texts of configuration_fields.h say more: the values that
// give the setting the field names (a baseline of 65 samples reaches the board
// and is refused half-way; a gain of 20 x peaking_time saturates the energy).
// A program that makes a record from a person's input holds it to both.
//
// C++ only (the library, its Python module and the tools are C++): a C
// program learns of a refused record from configure()'s EC_OUT_OF_RANGE, and
// the exported interface stays as it is.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "VXN_DPP.h"
#include "vxn/configuration_fields.h"

namespace vxn {

// What one field takes on its own.
struct field_limits {
    const char* field;
    double lowest;         // the range: from lowest (excluded when lowest_excluded)
    double highest;        // to highest, included; infinity: no upper bound
    bool lowest_excluded;  // "above lowest"
    bool zero_is_off;      // 0 is taken apart from the range: it switches the function off
    const uint32_t* values = nullptr;  // else the only values taken (0 apart, as above)
    std::size_t value_count = 0;
    bool configure_refuses = false;  // configure() holds the field to this too
};

inline constexpr double no_bound = std::numeric_limits<double>::infinity();
inline constexpr double two_27 = 134217728.0;
inline constexpr double two_28 = 268435456.0;
inline constexpr double two_31 = 2147483648.0;
inline constexpr double two_32 = 4294967296.0;
inline constexpr double u32_max = 4294967295.0;

// The lengths the board's baseline filter has stages of.
inline constexpr uint32_t baseline_lengths[] = {8, 16, 32, 64, 128, 256, 512};

// One entry per field of VXN_CONFIGURATION_FIELDS, in its order (checked
// below), as its range text says.
// clang-format off
inline constexpr field_limits configuration_field_limits[] = {
    {"fast_filter_thr",     0, u32_max, false, false},
    {"energy_filter_thr",   0, u32_max, false, false},
    {"energy_filter_thr2",  0, u32_max, false, false},
    {"max_risetime",        0, no_bound, false, false, nullptr, 0, true},
    {"gain",                0, no_bound, true, false, nullptr, 0, true},
    {"peaking_time",        1, two_27, false, false},
    {"max_peaking_time",    1, two_28 - 1, false, true, nullptr, 0, true},
    {"flat_top",            0, two_28 - 1, false, false},
    {"edge_peaking_time",   1, u32_max, false, false},
    {"edge_flat_top",       0, u32_max, false, false},
    {"reset_recovery_time", 0, u32_max, false, false},
    {"zero_peak_freq",      0.00006, no_bound, true, true},
    {"baseline_samples",    0, 0, false, true, baseline_lengths, std::size(baseline_lengths)},
    {"inverted_input",      0, 1, false, false},
    {"time_constant",       0, no_bound, false, false, nullptr, 0, true},
    {"base_offset",         0, 0xFFFEFFFF, false, false},
    {"overflow_recovery",   0, u32_max, false, false},
    {"reset_threshold",     0, u32_max, false, false},
    {"tail_coefficient",    -8192, 8192, false, false},
    {"other_param",         0, 15, false, false, nullptr, 0, true},
};
// clang-format on

namespace detail {

constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

#define VXN_LIMITS_FIELD_NAME(name, kind, unit, range, python, doc) #name,
inline constexpr const char* field_names[] = {VXN_CONFIGURATION_FIELDS(VXN_LIMITS_FIELD_NAME)};
#undef VXN_LIMITS_FIELD_NAME

constexpr bool limits_follow_fields() {
    if (std::size(field_names) != std::size(configuration_field_limits))
        return false;
    for (std::size_t i = 0; i < std::size(field_names); ++i)
        if (!same_text(field_names[i], configuration_field_limits[i].field))
            return false;
    return true;
}

}  // namespace detail

static_assert(detail::limits_follow_fields(),
              "configuration_field_limits must list the fields of VXN_CONFIGURATION_FIELDS, "
              "in their order");

// The value of the field at `index` of the list, as a double (every u32 is
// exact in one).
inline double field_value(const configuration& c, std::size_t index) {
    std::size_t i = 0;
    double value = 0;
#define VXN_LIMITS_FIELD_VALUE(name, kind, unit, range, python, doc) \
    if (i++ == index)                                                \
        value = static_cast<double>(c.name);
    VXN_CONFIGURATION_FIELDS(VXN_LIMITS_FIELD_VALUE)
#undef VXN_LIMITS_FIELD_VALUE
    return value;
}

inline bool within(const field_limits& f, double v) {
    if (!std::isfinite(v))
        return false;
    if (f.zero_is_off && v == 0)
        return true;
    if (f.values != nullptr) {
        for (std::size_t i = 0; i < f.value_count; ++i)
            if (v == f.values[i])
                return true;
        return false;
    }
    return (f.lowest_excluded ? v > f.lowest : v >= f.lowest) && v <= f.highest;
}

namespace detail {

inline std::string number(double v) {
    std::ostringstream o;
    o.precision(12);
    o << v;
    return o.str();
}

}  // namespace detail

// The limits in words, completing "FIELD must ...": "be 0, 8, 16, 32, 64,
// 128, 256 or 512", "be from 1 to 134217728", "be 0 or above 6e-05".
inline std::string describe(const field_limits& f) {
    std::string text = "be ";
    if (f.values != nullptr) {
        const std::size_t count = f.value_count + (f.zero_is_off ? 1 : 0);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0)
                text += i + 1 == count ? " or " : ", ";
            const std::size_t k = f.zero_is_off ? i - 1 : i;
            text += f.zero_is_off && i == 0 ? "0" : detail::number(f.values[k]);
        }
        return text;
    }
    if (f.zero_is_off)
        text += "0 or ";
    if (f.highest == no_bound)
        return text + (f.lowest_excluded ? "above " + detail::number(f.lowest)
                                         : detail::number(f.lowest) + " or above");
    return text + (f.lowest_excluded ? "above " : "from ") + detail::number(f.lowest) + " to " +
           detail::number(f.highest);
}

// A rule over several fields, or a bound of a register word.
struct configuration_rule {
    const char* field;  // the field a refusal names
    const char* must;   // completes "FIELD must ..."
    bool configure_refuses;
    bool (*holds)(const configuration&);
};

namespace detail {

// A value computed in double precision as the library writes it: cut
// toward zero, a whole pattern below `limit`.
inline bool cut_below(double value, double limit) {
    const double cut = std::trunc(value);
    return std::isfinite(cut) && cut >= 0 && cut < limit;
}

// Points times kernel taps of configure()'s rise-time simulation: about a
// second of work at most.
inline constexpr double rise_time_budget = 2e8;

}  // namespace detail

// Rules that divide by the gain or the peaking time come after the field
// limits, which make both sensible.
inline const configuration_rule configuration_rules[] = {
    {"max_risetime", "be 0 while edge_peaking_time is 0 (the fast filter it needs is off)", true,
     [](const configuration& c) { return c.max_risetime == 0 || c.edge_peaking_time != 0; }},
    {"max_risetime",
     "be 0 or keep (20 x max_risetime + 1) x (2 x edge_peaking_time + edge_flat_top) within 2e8 "
     "(configure() simulates the filter that long)",
     true,
     [](const configuration& c) {
         return c.max_risetime == 0 ||
                (20.0 * c.max_risetime + 1) * (2.0 * c.edge_peaking_time + c.edge_flat_top) <=
                    detail::rise_time_budget;
     }},
    {"peaking_time", "be above 0 while max_peaking_time is 0 (the gain is divided by it)", true,
     [](const configuration& c) { return c.max_peaking_time != 0 || c.peaking_time != 0; }},
    {"peaking_time", "be below 2^28 (bit 28 of its word is a flag)", true,
     [](const configuration& c) { return c.peaking_time < two_28; }},
    {"flat_top", "be below 2^28 (bit 28 of its word is a flag)", true,
     [](const configuration& c) { return c.flat_top < two_28; }},
    {"flat_top", "keep 2 x (flat_top + peaking_time) below 2^28", true,
     [](const configuration& c) { return 2.0 * (double(c.flat_top) + c.peaking_time) < two_28; }},
    {"energy_filter_thr2", "keep energy_filter_thr2 / gain x min(peaking_time, 20) x 4 below 2^28",
     true,
     [](const configuration& c) {
         return detail::cut_below(
             c.energy_filter_thr2 / c.gain * std::min<uint32_t>(c.peaking_time, 20) * 4, two_28);
     }},
    {"fast_filter_thr", "keep fast_filter_thr / gain x edge_peaking_time below 2^32", true,
     [](const configuration& c) {
         return detail::cut_below(c.fast_filter_thr / c.gain * c.edge_peaking_time, two_32);
     }},
    {"energy_filter_thr", "keep energy_filter_thr / gain x peaking_time x 4 below 2^32", true,
     [](const configuration& c) {
         return detail::cut_below(c.energy_filter_thr / c.gain * c.peaking_time * 4, two_32);
     }},
    {"energy_filter_thr", "keep energy_filter_thr / gain x peaking_time x 4 below 2^28", false,
     [](const configuration& c) {
         return detail::cut_below(c.energy_filter_thr / c.gain * c.peaking_time * 4, two_28);
     }},
    {"gain",
     "be below 240 x peaking_time, or below 61440 with a max_peaking_time (its word has 32 "
     "bits)",
     true,
     [](const configuration& c) {
         return detail::cut_below(c.max_peaking_time == 0
                                      ? c.gain * 16777216.0 / c.peaking_time + two_28
                                      : c.gain * 65536.0 + two_28,
                                  two_32);
     }},
    {"gain", "be below 16 x peaking_time, or below 4096 with a max_peaking_time", false,
     [](const configuration& c) {
         return c.max_peaking_time == 0 ? c.gain < 16.0 * c.peaking_time : c.gain < 4096;
     }},
    {"base_offset", "be at most 0xFFFEFFFF while a time_constant is set", true,
     [](const configuration& c) {
         return c.time_constant == 0 || double(c.base_offset) + 0x10000 < two_32;
     }},
    {"zero_peak_freq", "be 0 or above 0.125e6 / 2^31 Hz (its period word has 31 bits)", true,
     [](const configuration& c) {
         return std::isfinite(c.zero_peak_freq) &&
                (c.zero_peak_freq == 0 ||
                 (c.zero_peak_freq > 0 && detail::cut_below(0.125e6 / c.zero_peak_freq, two_31)));
     }},
    {"tail_coefficient", "keep 2^18 x tail_coefficient within 32 bits, signed or not", true,
     [](const configuration& c) {
         const double tail = std::trunc(262144.0 * c.tail_coefficient);
         return std::isfinite(tail) && tail >= -two_31 && tail < two_32;
     }},
};

// Which limits a check holds a record to.
enum class limits_scope {
    configure,   // what configure() refuses
    documented,  // the range texts as well
};

struct configuration_fault {
    const char* field;
    double value;      // the field's value
    std::string must;  // completes "FIELD must ..."
};

// The first limit `c` breaks: the fields in their order, then the rules in
// theirs. Nothing when it keeps them all.
inline std::optional<configuration_fault> find_configuration_fault(const configuration& c,
                                                                   limits_scope scope) {
    const bool all = scope == limits_scope::documented;
    for (std::size_t i = 0; i < std::size(configuration_field_limits); ++i) {
        const field_limits& f = configuration_field_limits[i];
        const double v = field_value(c, i);
        if ((all || f.configure_refuses) && !within(f, v))
            return configuration_fault{f.field, v, describe(f)};
    }
    for (const configuration_rule& r : configuration_rules) {
        if ((all || r.configure_refuses) && !r.holds(c)) {
            std::size_t i = 0;
            while (!detail::same_text(configuration_field_limits[i].field, r.field)) ++i;
            return configuration_fault{r.field, field_value(c, i), r.must};
        }
    }
    return std::nullopt;
}

// The settings of the waveform and list-wave acquisitions (start_waveform,
// start_listwave), as VXN_DPP.h states them.
namespace acquisition_limits {
inline constexpr unsigned int decimation_min = 1;
inline constexpr unsigned int decimation_max = 32;
inline constexpr unsigned int trigger_mask_max = 7;  // three trigger sources
inline constexpr unsigned int trigger_level_max = 0xFFFF;
// Buffers of 16384 samples; the board takes length - 1 in 11 bits.
inline constexpr unsigned int waveform_length_min = 1;
inline constexpr unsigned int waveform_length_max = 2048;
// Samples per list-wave event.
inline constexpr unsigned int listwave_length_min = 8;
inline constexpr unsigned int listwave_length_max = 1256;
inline constexpr unsigned int listwave_length_step = 4;
inline constexpr unsigned int listwave_extra_max = 2047;  // 11 bits beside the length
}  // namespace acquisition_limits

}  // namespace vxn
