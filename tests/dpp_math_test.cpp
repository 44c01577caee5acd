// The arithmetic of configure, against references computed here from the
// definitions, and the big-integer type it uses.
#include "dpp_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "InfInt.h"

namespace {

// Builds a record from the five inputs of the rise-time simulation. Every other field is
// zero-initialised except peaking_time, which is set to 10 because validate refuses a peaking time
// of 0 (see "peaking time 0 divides the gain"), so the base record `ok` passes.
configuration record(double max_risetime, double gain, uint32_t edge_peaking_time,
                     uint32_t edge_flat_top, uint32_t fast_filter_thr) {
    configuration cfg{};
    cfg.max_risetime = max_risetime;
    cfg.gain = gain;
    cfg.edge_peaking_time = edge_peaking_time;
    cfg.edge_flat_top = edge_flat_top;
    cfg.fast_filter_thr = fast_filter_thr;
    cfg.peaking_time = 10;
    return cfg;
}

// The rise-time figure straight from its definition: a Gaussian current
// pulse integrated into a step, filtered by the full convolution with the
// trapezoid kernel, and the part of the response above the threshold
// relative to its peak.
uint32_t reference_figure(const configuration& c) {
    // Samples are 8 ns apart. T is the rise-time limit in seconds. The pulse is centred at 10 T
    // and its sigma is T/6, so the grid from 0 to 20 T holds the whole pulse. For max_risetime 40,
    // T is 320 ns and the grid has about 801 samples.
    const double dt = 8e-9;
    const double T = c.max_risetime * dt, mu = 10 * T, sigma = T / 6;
    // The Gaussian is divided by sqrt(2π)·sigma and multiplied by dt, so its samples sum to about
    // 1 and the integrated step climbs to about 4000/gain.
    const double A = 4000 / c.gain / std::sqrt(2 * M_PI) / sigma * dt;
    std::vector<double> t;
    for (double v = 0; v <= 20 * T; v += dt) t.push_back(v);
    std::vector<double> y(t.size());
    // A running sum that starts from y[0] = 0 and adds the pulse sample one step behind. This
    // turns the current pulse into a voltage step.
    for (size_t i = 1; i < y.size(); ++i)
        y[i] = y[i - 1] + A * std::exp(-0.5 * std::pow((t[i - 1] - mu) / sigma, 2));
    const long P = c.edge_peaking_time, F = c.edge_flat_top;
    // Trapezoid kernel of length 2P+F: P ones, F zeros, then P minus ones. For P = 8 and F = 2, k
    // 0–7 gives 1, k 8–9 gives 0, and k 10–17 gives −1.
    auto h = [&](long k) { return k < P ? 1.0 : k < P + F ? 0.0 : -1.0; };
    double S = 0, M = 0;
    for (long n = 0; n < long(y.size()); ++n) {
        double out = 0;
        // Full causal convolution: the bound k <= n keeps early outputs to the samples that
        // already exist.
        for (long k = 0; k < 2 * P + F && k <= n; ++k) out += h(k) * y[n - k];
        // Only outputs strictly above the threshold add to S. M tracks the peak over all outputs,
        // so the figure is that area measured in units of the peak.
        if (out > c.fast_filter_thr)
            S += out;
        M = std::max(M, out);
    }
    // The ratio is scaled by 1024 and cut through int64 before it narrows to uint32.
    return static_cast<uint32_t>(static_cast<int64_t>(S / M * 1024));
}

// The library figure must equal the reference exactly, not within a tolerance, and must be
// positive. On a mismatch the five inputs are printed.
TEST(dpp_math, rise_time_figure_matches_its_definition) {
    const configuration records[] = {
        record(40, 1, 8, 2, 100),  // a realistic set-up
        record(40, 1, 8, 2, 0),   record(12, 2.5, 4, 0, 30), record(100, 0.5, 16, 5, 1000),
        record(3, 1, 1, 1, 10),   record(40, 1, 1, 0, 5),
    };
    for (const auto& c : records) {
        const uint32_t figure = dpp_math::rise_time_figure(c);
        EXPECT_EQ(figure, reference_figure(c))
            << c.max_risetime << " " << c.gain << " " << c.edge_peaking_time << " "
            << c.edge_flat_top << " " << c.fast_filter_thr;
        EXPECT_GT(figure, 0u);
    }
    // With a threshold of 0 every positive output counts: the area over the peak.
    EXPECT_GT(dpp_math::rise_time_figure(record(40, 1, 8, 2, 0)),
              dpp_math::rise_time_figure(record(40, 1, 8, 2, 100)));
}

// Each bad case is `ok` with one or two fields changed. validate must throw std::out_of_range for
// every one, and the label names the case that failed.
TEST(dpp_math, records_that_make_no_sense_are_refused) {
    const configuration ok = record(40, 1, 8, 2, 100);
    EXPECT_NO_THROW(dpp_math::validate(ok));
    struct bad_case {
        const char* what;
        configuration cfg;
    };
    std::vector<bad_case> cases;
    // Copies the passing record, applies the change, and stores it under its label.
    auto with = [&](const char* what, auto change) {
        configuration c = ok;
        change(c);
        cases.push_back({what, c});
    };
    with("empty fast-filter kernel",
         [](configuration& c) { c.edge_peaking_time = c.edge_flat_top = 0; });
    with("fast-filter kernel of zeros only", [](configuration& c) { c.edge_peaking_time = 0; });
    with("negative rise-time limit", [](configuration& c) { c.max_risetime = -1; });
    with("rise-time limit not a number", [](configuration& c) { c.max_risetime = NAN; });
    with("rise-time limit beyond any simulation", [](configuration& c) { c.max_risetime = 1e9; });
    with("gain 0", [](configuration& c) { c.gain = 0; });
    with("gain infinite", [](configuration& c) { c.gain = INFINITY; });
    with("peaking time 0 divides the gain", [](configuration& c) { c.peaking_time = 0; });
    // Values that would reach the board wrapped or undefined.
    with("gain negative", [](configuration& c) { c.gain = -1; });
    with("time constant negative", [](configuration& c) { c.time_constant = -1e-6; });
    with("time constant not a number", [](configuration& c) { c.time_constant = NAN; });
    with("peaking time into the flag bit", [](configuration& c) { c.peaking_time = 1u << 28; });
    with("max peaking time into the flag bit",
         [](configuration& c) { c.max_peaking_time = 0x10000000; });
    with("flat top into the flag bit", [](configuration& c) { c.flat_top = 0x10000000; });
    // These pair with the fitting edge below. A peaking time of 0x07FFFFFF with flat top 0 passes,
    // but a flat top of 0x07FFFFFF plus a peaking time of 2 sums to 0x08000001 and is refused.
    with("flat top and peaking time sum past the flag bit", [](configuration& c) {
        c.flat_top = 0x07FFFFFF;
        c.peaking_time = 2;
    });
    with("second threshold into the flag bit", [](configuration& c) {
        c.energy_filter_thr2 = 0xFFFFFFFF;
        c.gain = 0.001;
    });
    // With max_risetime 0 no simulation runs (see no_limit below), so only the threshold's own
    // size can cause the refusal.
    with("fast threshold past 32 bits", [](configuration& c) {
        c.max_risetime = 0;
        c.fast_filter_thr = 0xFFFFFFFF;
        c.edge_peaking_time = 2;
    });
    with("energy threshold past 32 bits", [](configuration& c) {
        c.energy_filter_thr = 0xFFFFFFFF;
        c.peaking_time = 2;
    });
    with("gain factor past 32 bits", [](configuration& c) { c.gain = 1e6; });
    // This is refused while 0xFFFEFFFF with the same time constant passes: the boundary lies
    // within the 0x10000 between them.
    with("base offset wraps", [](configuration& c) {
        c.time_constant = 50e-6;
        c.base_offset = 0xFFFFFFFF;
    });
    with("zero-peak frequency negative", [](configuration& c) { c.zero_peak_freq = -10; });
    with("zero-peak frequency into the enable bit",
         [](configuration& c) { c.zero_peak_freq = 1e-5; });
    with("tail coefficient past 32 bits", [](configuration& c) { c.tail_coefficient = 1e5; });
    with("tail coefficient below 32 bits", [](configuration& c) { c.tail_coefficient = -1e5; });
    with("other parameter past its four bits", [](configuration& c) { c.other_param = 16; });
    for (const auto& c : cases)
        EXPECT_THROW(dpp_math::validate(c.cfg), std::out_of_range) << c.what;

    // The edges that fit are taken.
    std::vector<bad_case> fitting;
    // Same builder as `with`, but these records sit just inside the limits and must be accepted.
    auto fits = [&](const char* what, auto change) {
        configuration c = ok;
        change(c);
        fitting.push_back({what, c});
    };
    // A time constant of 0 is accepted; decay_factor(0) returns 0.
    fits("time constant 0: no decay correction", [](configuration& c) { c.time_constant = 0; });
    fits("base offset at its largest", [](configuration& c) {
        c.time_constant = 50e-6;
        c.base_offset = 0xFFFEFFFF;
    });
    fits("peaking time below the flag bit", [](configuration& c) {
        c.peaking_time = 0x07FFFFFF;
        c.flat_top = 0;
        c.gain = 1;
    });
    fits("negative tail coefficient", [](configuration& c) { c.tail_coefficient = -0.5; });
    fits("other parameter 15", [](configuration& c) { c.other_param = 15; });
    for (const auto& c : fitting) EXPECT_NO_THROW(dpp_math::validate(c.cfg)) << c.what;

    // An empty kernel is refused when max_risetime is 40, but is accepted when max_risetime is 0.
    configuration no_limit = ok;
    no_limit.max_risetime = 0;
    no_limit.edge_peaking_time = no_limit.edge_flat_top = 0;  // no simulation: fine
    EXPECT_NO_THROW(dpp_math::validate(no_limit));
}

// 2^25 is 33554432. For 50 µs the product is about 33549063.7, so the expected 33549064 lies above
// its truncation. For tau = 8 ns it is 2^25/e.
TEST(dpp_math, decay_factor) {
    EXPECT_EQ(dpp_math::decay_factor(0), 0u);
    // exp(-8 ns / tau) x 2^25, worked out by hand.
    EXPECT_EQ(dpp_math::decay_factor(50e-6), 33549064u);
    EXPECT_EQ(dpp_math::decay_factor(1e-6), 33287067u);
    EXPECT_EQ(dpp_math::decay_factor(8e-9), 12343986u);  // e^-1
    EXPECT_THROW(dpp_math::decay_factor(-1e-12), std::out_of_range);
}

// −2.9 becomes −2, wrapped to 4294967294. 2^32 + 5 keeps its low 32 bits, 5. NaN and 1e30 are
// refused instead of wrapped.
TEST(dpp_math, trunc32_cuts_toward_zero_and_keeps_the_low_bits) {
    EXPECT_EQ(dpp_math::trunc32(2.9, "x"), 2u);
    EXPECT_EQ(dpp_math::trunc32(-2.9, "x"), uint32_t(-2));
    EXPECT_EQ(dpp_math::trunc32(4294967296.0 + 5, "x"), 5u);
    EXPECT_THROW(dpp_math::trunc32(NAN, "x"), std::out_of_range);
    EXPECT_THROW(dpp_math::trunc32(1e30, "x"), std::out_of_range);
}

// Only the first nine entries are given; the other seven are zero.
const std::array<uint16_t, 16> table{0, 8, 16, 32, 64, 128, 256, 512, 1};

// B and P are the inputs. L[i] is the expected stage for table[i], for the first eight entries.
struct stage_case {
    uint32_t B, P;
    std::array<uint32_t, 8> L;
};

// Worked case 16/100: the entries 16, 32 and 64 stay; 128 becomes 100 because its half, 64, is
// below 100; 256 gives 0 because its half, 128, is not below 100.
TEST(dpp_math, baseline_stages_for_each_relation_of_length_and_peaking_time) {
    const stage_case cases[] = {
        {64, 64, {0, 0, 0, 0, 64, 0, 0, 0}},  // B = P
        // B > P: below P a length becomes P when twice it passes P, else 0.
        {64, 20, {0, 0, 20, 32, 64, 0, 0, 0}},
        {64, 10, {0, 10, 16, 32, 64, 0, 0, 0}},
        {16, 600, {0, 0, 16, 32, 64, 128, 256, 512}},  // B < P, 512 <= P
        // B < P < 512: above P a length becomes P while its half is below P.
        {16, 100, {0, 0, 16, 32, 64, 100, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dpp_math::baseline_stages(table, c.B, c.P), c.L) << c.B << "/" << c.P;
    // A length of 100, which equals no table entry, is refused, and so is a length of 0.
    EXPECT_THROW(dpp_math::baseline_stages(table, 100, 64), std::out_of_range);
    EXPECT_THROW(dpp_math::baseline_stages(table, 0, 64), std::out_of_range);
}

// For N = 8 the denominators are N³ − N = 504 and N(N+1) = 72. The other sizes are checked against
// the same formulas in 128-bit integer division, which truncates.
TEST(dpp_math, baseline_weights_are_exact) {
    const auto w8 = dpp_math::baseline_weights(8);
    EXPECT_EQ(w8.x, (12ull << 46) / 504);
    EXPECT_EQ(w8.y, (6ull << 37) / 72);
    for (uint32_t N : {16u, 64u, 512u, 1000u}) {
        const auto w = dpp_math::baseline_weights(N);
        const unsigned __int128 n = N;
        EXPECT_EQ(w.x, uint64_t((unsigned __int128)(12ull << 46) / (n * n * n - n))) << N;
        EXPECT_EQ(w.y, uint64_t((unsigned __int128)(6ull << 37) / (n * (n + 1)))) << N;
    }
}

// Magnitudes come from right shifts of 1 to 40 bits for a and b, and 20 to 59 bits for c. Every
// third a is negative, and b and c are forced odd, so they are never zero. A product of two values
// below 2^63 fits in __int128, which gives an exact reference.
TEST(InfInt, products_and_quotients_agree_with_128_bit_arithmetic) {
    std::mt19937_64 random(7);
    for (int k = 0; k < 2000; ++k) {
        const long a = static_cast<long>(random() >> (1 + random() % 40)) * (k % 3 == 0 ? -1 : 1);
        const unsigned long b = (random() >> (1 + random() % 40)) | 1;
        const unsigned long c = (random() >> (20 + random() % 40)) | 1;
        InfInt x = a;
        x *= InfInt(b);
        x /= InfInt(c);
        const __int128 expected = static_cast<__int128>(a) * static_cast<__int128>(b) /
                                  static_cast<__int128>(c);  // truncates toward zero too
        // Three outcomes: the result fits an unsigned 64-bit value, the result is negative (which
        // must be flagged and must refuse conversion), or the result is too large to convert.
        if (expected >= 0 && expected <= static_cast<__int128>(~0ull)) {
            EXPECT_EQ(x.toUnsignedLongLong(), static_cast<unsigned long long>(expected));
        } else if (expected < 0) {
            EXPECT_TRUE(x.is_negative());
            EXPECT_THROW(x.toUnsignedLongLong(), std::out_of_range);
        } else {
            EXPECT_THROW(x.toUnsignedLongLong(), std::out_of_range);
        }
    }
}

// −7/2 gives −3 and times −1 gives 3. (2^64 − 1)·2 no longer converts. INT64_MIN / −1 gives 2^63,
// which a 64-bit signed division could not hold. Dividing by zero throws std::domain_error.
TEST(InfInt, edges) {
    InfInt zero = 0;
    EXPECT_TRUE(zero.is_zero());
    EXPECT_EQ(zero.toUnsignedLongLong(), 0u);
    InfInt minus = -7;
    minus /= InfInt(2);
    EXPECT_TRUE(minus.is_negative());  // -3, truncated toward zero
    minus *= InfInt(-1);
    EXPECT_EQ(minus.toUnsignedLongLong(), 3u);
    InfInt max = static_cast<unsigned long>(~0ul);
    EXPECT_EQ(max.toUnsignedLongLong(), ~0ull);
    max *= InfInt(2);
    EXPECT_THROW(max.toUnsignedLongLong(), std::out_of_range);
    InfInt lowest = static_cast<long>(INT64_MIN);
    lowest /= InfInt(-1);  // 2^63
    EXPECT_EQ(lowest.toUnsignedLongLong(), 1ull << 63);
    EXPECT_THROW(InfInt(1) /= InfInt(0), std::domain_error);
}

}  // namespace
