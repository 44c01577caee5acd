// The statistics block that every spectrum record header and every list
// statistics packet carries: the board's time counter and ten counters.
//
// The same ten counters, under the same names, also make up part of the
// board read's adv_stats and of the public `statistics` record. They are named
// in one place only, for_each_counter, so that a copy, a sum or a difference
// can never leave one out or pair two different ones.
#pragma once

#include <cstdint>

struct stats_block {
    uint64_t time = 0;  // microseconds
    uint32_t detected = 0;
    uint32_t measured = 0;
    uint32_t edge_dt = 0;
    uint32_t filt1_dt = 0;
    uint32_t zerocounts = 0;
    uint32_t baselines_value = 0;
    uint32_t pup_value = 0;
    uint32_t pup_f1_value = 0;
    uint32_t pup_notf1_value = 0;
    uint32_t reset_counter_value = 0;

    // Calls f once per counter, in wire order, with that counter of each of
    // `records`: f(a.detected, b.detected), then f(a.measured, b.measured)...
    // A record may be of any type that has the ten members.
    template <typename F, typename... Records>
    static void for_each_counter(F&& f, Records&&... records) {
        f(records.detected...);
        f(records.measured...);
        f(records.edge_dt...);
        f(records.filt1_dt...);
        f(records.zerocounts...);
        f(records.baselines_value...);
        f(records.pup_value...);
        f(records.pup_f1_value...);
        f(records.pup_notf1_value...);
        f(records.reset_counter_value...);
    }

    // The ten counters of `from` into `to`; everything else of `to` stays.
    template <typename To, typename From>
    static void copy_counters(To& to, const From& from) {
        for_each_counter([](auto& t, const auto& f) { t = f; }, to, from);
    }

    // The time counter and the ten counters into `out`, a record with those
    // members; its other members stay as they are.
    template <typename Out>
    void put(Out& out) const {
        out.time = time;
        copy_counters(out, *this);
    }

    // The board's counters wrap, so sums and differences wrap with them.
    stats_block& operator+=(const stats_block& other) {
        time += other.time;
        for_each_counter([](uint32_t& a, uint32_t b) { a += b; }, *this, other);
        return *this;
    }
    stats_block& operator-=(const stats_block& other) {
        time -= other.time;
        for_each_counter([](uint32_t& a, uint32_t b) { a -= b; }, *this, other);
        return *this;
    }
    friend stats_block operator+(stats_block a, const stats_block& b) { return a += b; }
    friend stats_block operator-(stats_block a, const stats_block& b) { return a -= b; }

    friend bool operator==(const stats_block& a, const stats_block& b) {
        bool same = a.time == b.time;
        for_each_counter([&same](uint32_t x, uint32_t y) { same = same && x == y; }, a, b);
        return same;
    }
    friend bool operator!=(const stats_block& a, const stats_block& b) { return !(a == b); }
};
