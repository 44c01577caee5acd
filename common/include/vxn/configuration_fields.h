// The fields of the pulse-processing record `configuration` of VXN_DPP.h,
// each listed once. The Python module's class `configuration` and the [dpp]
// table of vxn-dpp's settings file are made from this list; VXN_DPP.h, which
// C programs see, keeps the record itself and the full text on each field.
// configuration_fields_test holds the list to the record: it fails on a
// member of the record missing here, listed twice, out of the record's order
// or of another type.
//
// VXN_CONFIGURATION_FIELDS(X) expands X(member, kind, unit, range, python, doc)
// for every field, in the record's order:
//   member  the member's name, which is also the field's name in Python and
//           its key in the settings file;
//   kind    its C type: u32 (uint32_t), real (double) or boolean (bool);
//   unit    a text, "" for a plain number; an 8 ns sample is one tick of the
//           board's processing clock, an ADC unit one step of pulse height at
//           the input, before the gain;
//   range   a text: the values the board's parameter words hold (past them a
//           value is written cut to the word, which gives another setting);
//           vxn/configuration_limits.h holds the same limits as numbers and
//           rules, one entry per field of this list, for programs to check;
//   python  yes when the Python class has the field, py3 when only the
//           Python 3 module's class has it (the Python 2 module keeps the
//           class its scripts were written for, and sends 0), no when
//           neither has it;
//   doc     a line that says what the field sets.
// Only preprocessor text: it needs no other header.
#pragma once

// clang-format off
#define VXN_CONFIGURATION_FIELDS(X)                                                            \
    X(fast_filter_thr, u32, "ADC units",                                                       \
      "fast_filter_thr / gain x edge_peaking_time below 2^32", yes,                            \
      "fast (edge) filter threshold")                                                          \
    X(energy_filter_thr, u32, "ADC units",                                                     \
      "energy_filter_thr / gain x peaking_time x 4 below 2^28", yes,                           \
      "energy filter threshold")                                                               \
    X(energy_filter_thr2, u32, "ADC units", "0 = none, else as energy_filter_thr", py3,        \
      "second energy threshold, for long peaking times")                                       \
    X(max_risetime, real, "8 ns samples", "0 = no limit, else above 0", yes,                   \
      "longest accepted pulse rise time")                                                      \
    X(gain, real, "",                                                                          \
      "above 0, below 16 x peaking_time, below 4096 with max_peaking_time", yes,               \
      "digital gain, 1 = unity")                                                               \
    X(peaking_time, u32, "8 ns samples", "1 to 2^27", yes,                                     \
      "energy (trapezoidal) filter peaking time")                                              \
    X(max_peaking_time, u32, "8 ns samples", "0 = peaking_time, else 1 to 2^28 - 1", yes,      \
      "peaking time for baseline and gain scaling")                                            \
    X(flat_top, u32, "8 ns samples", "2 x (flat_top + peaking_time) below 2^28", yes,          \
      "energy filter flat top")                                                                \
    X(edge_peaking_time, u32, "8 ns samples", "1 to 2^32 - 1, typically 4 to 32", yes,         \
      "fast filter peaking time")                                                              \
    X(edge_flat_top, u32, "8 ns samples", "typically 0 to 8", yes, "fast filter flat top")     \
    X(reset_recovery_time, u32, "8 ns samples", "0 to 2^32 - 1", yes,                          \
      "processing pause after a preamplifier reset")                                           \
    X(zero_peak_freq, real, "Hz", "0 = off, else above 0.00006", yes,                          \
      "rate of zero-energy (baseline) events")                                                 \
    X(baseline_samples, u32, "8 ns samples",                                                   \
      "0 = none, else 8, 16, 32, 64, 128, 256 or 512", yes,                                    \
      "baseline filter length")                                                                \
    X(inverted_input, boolean, "", "false or true", yes,                                       \
      "true for negative-going pulses at the input")                                           \
    X(time_constant, real, "s", "0 = reset-type preamplifier, else e.g. 50e-6", yes,           \
      "preamplifier decay time constant")                                                      \
    X(base_offset, u32, "ADC units", "0 to 0xFFFEFFFF", yes,                                   \
      "baseline offset, used only with a time_constant")                                       \
    X(overflow_recovery, u32, "8 ns samples", "0 to 2^32 - 1", yes,                            \
      "processing pause after an ADC overflow")                                                \
    X(reset_threshold, u32, "ADC units", "0 to 2^32 - 1", yes,                                 \
      "preamplifier reset detection threshold")                                                \
    X(tail_coefficient, real, "", "-8192 to 8192 in steps of 2^-18, 0 = none", yes,            \
      "ballistic (tail) correction coefficient")                                               \
    X(other_param, u32, "", "0 to 15", yes,                                                    \
      "auxiliary 4-bit setting of the board")
// clang-format on
