#include "dpp_math.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "Boost_Log.h"
#include "InfInt.h"

namespace dpp_math {

namespace {

constexpr double sample_time = 8e-9;
constexpr double sqrt_two_pi = 2.5066282746310002;
// Points times kernel taps of the rise-time simulation; about a second of
// work at most.
constexpr double simulation_budget = 2e8;

}  // namespace

uint32_t trunc32(double value, const char* what) {
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
        throw std::out_of_range(what);
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

namespace {

// A field refused: named in the log with its value, and reported as out of
// range before anything is written to the board.
[[noreturn]] void refuse(const char* field, double value, const char* why,
                         const char* what = nullptr) {
    VXN_LOG("Functions", ::ERR) << "Functions. Configuration refused. Field: " << field
                                << ". Value: " << value << ". " << why;
    throw std::out_of_range(what != nullptr ? std::string(what)
                                            : std::string("configure: ") + field);
}

constexpr double two_28 = 268435456.0;
constexpr double two_31 = 2147483648.0;
constexpr double two_32 = 4294967296.0;

// A register value computed in double precision must be a whole 32-bit
// pattern below `limit` (the flag bits above it are the library's own).
void require_below(const char* field, double field_value, double register_value, double limit) {
    if (!std::isfinite(register_value) || register_value < 0 || register_value >= limit)
        refuse(field, field_value, "Its register value does not fit its register.");
}

}  // namespace

void validate(const configuration& cfg) {
    if (!std::isfinite(cfg.gain) || cfg.gain <= 0)
        refuse("gain", cfg.gain, "The gain must be a positive number.");
    if (!std::isfinite(cfg.max_risetime) || cfg.max_risetime < 0)
        refuse("max_risetime", cfg.max_risetime, "The limit must be 0 or a positive number.");
    if (cfg.max_risetime != 0) {
        // Without a peaking time the kernel is all zeros (or empty) and the
        // filter never responds: there is no figure to compute.
        if (cfg.edge_peaking_time == 0)
            refuse("max_risetime", cfg.max_risetime, "The fast filter has no peaking time.",
                   "configure: max_risetime with no fast filter");
        const double kernel = 2.0 * cfg.edge_peaking_time + cfg.edge_flat_top;
        const double points = 20.0 * cfg.max_risetime + 1;
        if (points * kernel > simulation_budget)
            refuse("max_risetime", cfg.max_risetime, "The rise-time simulation would be too long.");
    }
    if (cfg.max_peaking_time == 0 && cfg.peaking_time == 0)
        refuse("peaking_time", 0, "The gain is divided by it.");
    // 0 switches the decay correction off; a negative one has no meaning and
    // would give a factor far beyond its 25 bits.
    if (!std::isfinite(cfg.time_constant) || cfg.time_constant < 0)
        refuse("time_constant", cfg.time_constant, "The time constant must be 0 or positive.");

    // The values that carry a flag in bit 28 must stay below it.
    require_below("peaking_time", cfg.peaking_time, cfg.peaking_time, two_28);
    require_below("max_peaking_time", cfg.max_peaking_time, cfg.max_peaking_time, two_28);
    require_below("flat_top", cfg.flat_top, cfg.flat_top, two_28);
    require_below("flat_top", cfg.flat_top, 2.0 * (double(cfg.flat_top) + cfg.peaking_time),
                  two_28);
    require_below("energy_filter_thr2", cfg.energy_filter_thr2,
                  std::trunc(cfg.energy_filter_thr2 / cfg.gain *
                             std::min<uint32_t>(cfg.peaking_time, 20) * 4),
                  two_28);
    // Whole 32-bit values.
    require_below("fast_filter_thr", cfg.fast_filter_thr,
                  std::trunc(cfg.fast_filter_thr / cfg.gain * cfg.edge_peaking_time), two_32);
    require_below("energy_filter_thr", cfg.energy_filter_thr,
                  std::trunc(cfg.energy_filter_thr / cfg.gain * cfg.peaking_time * 4), two_32);
    require_below(
        "gain", cfg.gain,
        std::trunc(cfg.max_peaking_time == 0 ? cfg.gain * 16777216.0 / cfg.peaking_time + two_28
                                             : cfg.gain * 65536.0 + two_28),
        two_32);
    if (cfg.time_constant != 0)
        require_below("base_offset", cfg.base_offset, double(cfg.base_offset) + 0x10000, two_32);
    // Bit 31 of the zero-peak parameter is its enable flag.
    if (!std::isfinite(cfg.zero_peak_freq) || cfg.zero_peak_freq < 0)
        refuse("zero_peak_freq", cfg.zero_peak_freq, "The frequency must be 0 or positive.");
    if (cfg.zero_peak_freq != 0)
        require_below("zero_peak_freq", cfg.zero_peak_freq,
                      std::trunc(1 / cfg.zero_peak_freq * 0.125 * 1e6), two_31);
    // The tail coefficient may be negative (two's complement), but it must
    // be a 32-bit value in one reading or the other.
    const double tail = std::trunc(262144.0 * cfg.tail_coefficient);
    if (!std::isfinite(tail) || tail < -two_31 || tail >= two_32)
        refuse("tail_coefficient", cfg.tail_coefficient,
               "Its register value does not fit its register.");
    // Four bits of POSITION_LIMIT.
    if (cfg.other_param > 15)
        refuse("other_param", cfg.other_param, "It has four bits.");
}

uint32_t rise_time_figure(const configuration& cfg) {
    const double T = cfg.max_risetime * sample_time;
    const double mu = 10 * T;
    const double sigma = T / 6;
    const double A = 4000 / cfg.gain / sqrt_two_pi / sigma * sample_time;

    // The time axis, built by repeated addition as the board's firmware
    // designers tabulated it.
    std::vector<double> t;
    const double end = 20 * T;
    for (double v = 0; v <= end; v += sample_time) t.push_back(v);

    // The preamplifier step: the integral of a Gaussian current pulse.
    std::vector<double> y(t.size(), 0.0);
    for (size_t i = 1; i < t.size(); ++i) {
        const double z = (t[i - 1] - mu) / sigma;
        y[i] = y[i - 1] + A * std::exp(-0.5 * z * z);
    }

    // The fast trapezoidal filter: +1 over the peaking time, 0 over the flat
    // top, -1 over the peaking time again.
    std::vector<double> h;
    h.insert(h.end(), cfg.edge_peaking_time, 1.0);
    h.insert(h.end(), cfg.edge_flat_top, 0.0);
    h.insert(h.end(), cfg.edge_peaking_time, -1.0);

    double above = 0;
    double peak = 0;
    for (size_t n = 0; n < y.size(); ++n) {
        double out = 0;
        for (size_t k = 0; k < h.size() && k <= n; ++k) out += h[k] * y[n - k];
        if (out > cfg.fast_filter_thr)
            above += out;
        peak = std::max(peak, out);
    }
    return trunc32(above / peak * 1024, "configure: max_risetime");
}

uint32_t decay_factor(double time_constant) {
    if (time_constant == 0)
        return 0;  // no decay correction (a negative zero included)
    return trunc32(std::round(std::exp(-sample_time / time_constant) * 33554432.0),
                   "configure: time_constant");
}

std::array<uint32_t, 8> baseline_stages(const std::array<uint16_t, 16>& table, uint32_t B,
                                        uint32_t P) {
    if (std::find(table.begin() + 1, table.begin() + 8, B) == table.begin() + 8)
        throw std::out_of_range("configure: baseline samples");
    std::array<uint32_t, 8> L{};
    for (int k = 1; k < 8; ++k) {
        const uint32_t t = table[k];
        if (B == P) {
            L[k] = t == B ? t : 0;
        } else if (B > P) {
            if (t == B)
                L[k] = t;
            else if (t > B)
                L[k] = 0;
            else if (t < P)
                L[k] = 2 * t > P ? P : 0;
            else
                L[k] = t;
        } else if (table[7] <= P) {
            L[k] = t >= B ? t : 0;
        } else {
            if (t == B)
                L[k] = t;
            else if (t < B)
                L[k] = 0;
            else if (t <= P)
                L[k] = t;
            else
                L[k] = t / 2 < P ? P : 0;
        }
    }
    return L;
}

line_fit_weights baseline_weights(uint32_t N) {
    InfInt x = 12;
    x *= InfInt(1ul << 46);
    // N^3 - N, as a product: N (N - 1) (N + 1).
    InfInt denominator = static_cast<unsigned long>(N);
    denominator *= InfInt(static_cast<unsigned long>(N) - 1);
    denominator *= InfInt(static_cast<unsigned long>(N) + 1);
    x /= denominator;

    InfInt y = 6;
    y *= InfInt(1ul << 37);
    InfInt pairs = static_cast<unsigned long>(N);
    pairs *= InfInt(static_cast<unsigned long>(N) + 1);
    y /= pairs;
    return {x.toUnsignedLongLong(), y.toUnsignedLongLong()};
}

}  // namespace dpp_math
