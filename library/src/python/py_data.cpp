// The data functions: the arrays they return are sized from the request,
// which is checked before they are allocated.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "Boost_Log.h"
#include "DLL_DPP.h"
#include "last_error.h"
#include "py_functions.h"

namespace vxnpy {

namespace {

// The largest spectrum: getData always hands out this many bins.
constexpr unsigned int spectrum_entries = 4096;

// A waveform buffer has length x 16384 slots, the length 1 to 2048.
constexpr unsigned int waveform_slots_per_length = 16384;
constexpr unsigned int longest_waveform_length = 2048;

// ----------------------------------------------------------------------------
// Requests are checked before their arrays are allocated
// ----------------------------------------------------------------------------
//
// The arrays a data function hands to Python are sized from the caller's
// numbers and must exist before the C call can look at those numbers. A
// request the C call is bound to refuse must not cost that memory first
// (2^31 waveform samples are 4 GB, and seconds of zero-filling), so a request
// whose arrays would take more than unchecked_bytes is put to the C interface
// beforehand. A refused one returns the function's failure with the error
// code the C call would have set, and arrays that take nothing (pygetData
// still its 4096 bins).

// What a request may allocate without a check: the bins pygetData hands out
// whatever is asked. Smaller requests go to the C call alone, as before.
constexpr size_t unchecked_bytes = spectrum_entries * sizeof(unsigned long);

// `count` records of `each` bytes, or the largest size_t when that overflows
// (no check lets so much through).
size_t bytes_of(size_t count, size_t each) {
    if (each != 0 && count > std::numeric_limits<size_t>::max() / each)
        return std::numeric_limits<size_t>::max();
    return count * each;
}

struct data_request {
    const char* function;
    size_t bytes;  // what its arrays take
    // False when every board refuses the sizes whatever it holds: they are
    // not a depth or a waveform buffer's length the header allows.
    bool within_header_limits;
    // The entries the C call takes out of the board's store, for the calls
    // that refuse to take more than it holds (getAvailableData counts them).
    std::optional<unsigned int> from_store;
};

// Whether the arrays of `request` may be allocated and the C call made. When
// not, the last error is the code the C call would have set.
//
// `probe` makes the same C call asked for nothing: a size or a count of 0, with
// arrays of one entry, all it can then write. It fails as the real call would
// wherever the failure does not depend on the amount asked (library not
// initialised, identifier, firmware, board, acquisition mode), and also where
// the size must be the depth or the waveform buffer's length, since 0 is
// refused there with the code of any other wrong size. A failing probe sets
// the last error, which a request that then succeeded would leave behind, so
// the probe runs only for a request that is refused unless the board's store
// holds enough.
template <class Probe>
bool admitted(const std::string& id, unsigned short board, const data_request& request,
              Probe probe) {
    if (request.bytes <= unchecked_bytes)
        return true;
    // A waveform buffer's length is told only by a refusal of another length
    // (getAvailableData tells it once the waveform is complete, not before),
    // so a length the header allows is allocated: 64 MB at most.
    if (request.within_header_limits && !request.from_store)
        return true;
    // The checks leave what a read tells once to the real call.
    const data_read_probe checking;
    if (!unlocked(probe))
        return false;
    if (request.within_header_limits) {
        unsigned int held = 0;
        if (!unlocked([&] { return int_getAvailableData(id.c_str(), board, &held); }))
            return false;
        if (*request.from_store <= held)
            return true;
    }
    vxn::set_last_error(EC_OUT_OF_RANGE);
    VXN_LOG("Functions", DBG) << "Functions. " << request.function << " " << id
                              << ", board: " << board << ": a request of " << request.bytes
                              << " bytes refused before allocation.";
    return false;
}

}  // namespace

PyObject* get_data(const arguments& a) {
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    unsigned int size = a.number<unsigned int>(2);
    // Past the largest spectrum only the list modes take a size, and no more
    // events than are waiting.
    const data_request request{"pygetData", bytes_of(size, sizeof(unsigned long)), true, size};
    const bool fits = admitted(id, board, request, [&] {
        unsigned long room[1];
        unsigned int nothing = 0;
        unsigned int probe_id = 0;
        statistics probe_stats{};
        return int_getData(id.c_str(), board, room, &probe_id, &probe_stats, &nothing);
    });
    // In list mode the library writes `size` events: the buffer must hold
    // them, even when that is more than the largest spectrum.
    ref data(py_vector<unsigned long>::make_zeros(fits ? std::max(spectrum_entries, size)
                                                       : spectrum_entries));
    unsigned int spectrum_id = 0;
    statistics stats{};
    unsigned long* bins = py_vector<unsigned long>::items(data.get()).data();
    const bool ok = fits && unlocked([&] {
                        return int_getData(id.c_str(), board, bins, &spectrum_id, &stats, &size);
                    });
    return tuple({from_bool(ok), data.release(), from_unsigned(spectrum_id),
                  py_record<statistics>::make(stats)});
}

PyObject* get_live_data_map(const arguments& a) {
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    unsigned int size = a.number<unsigned int>(2);
    const data_request request{"pygetLiveDataMap", bytes_of(size, sizeof(unsigned short)),
                               size <= spectrum_entries, std::nullopt};
    const bool fits = admitted(id, board, request, [&] {
        unsigned short room[1];
        unsigned int nothing = 0;
        unsigned int probe_id = 0;
        statistics probe_stats{};
        return int_getLiveDataMap(id.c_str(), board, room, &probe_id, &probe_stats, &nothing);
    });
    ref data(py_vector<unsigned short>::make_zeros(fits ? size : 0));
    unsigned int spectrum_id = 0;
    statistics stats{};
    unsigned short* bins = py_vector<unsigned short>::items(data.get()).data();
    static unsigned short no_bins[1];
    if (bins == nullptr)
        bins = no_bins;
    const bool ok =
        fits && unlocked([&] {
            return int_getLiveDataMap(id.c_str(), board, bins, &spectrum_id, &stats, &size);
        });
    return tuple({from_bool(ok), data.release(), from_unsigned(spectrum_id),
                  py_record<statistics>::make(stats)});
}

PyObject* get_list_wave_data(const arguments& a) {
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    unsigned int size = a.number<unsigned int>(2);
    unsigned long second[1] = {0};  // not written by the library; discarded
    const data_request request{"pygetListWaveData", bytes_of(size, sizeof(unsigned long)), true,
                               size};
    const bool fits = admitted(id, board, request, [&] {
        unsigned long room[1];
        unsigned int nothing = 0;
        unsigned int probe_id = 0;
        statistics probe_stats{};
        return int_getListWaveData(id.c_str(), board, room, second, &probe_id, &probe_stats,
                                   &nothing);
    });
    ref data(py_vector<unsigned long>::make_zeros(fits ? size : 0));
    unsigned int spectrum_id = 0;
    statistics stats{};
    unsigned long* values = py_vector<unsigned long>::items(data.get()).data();
    static unsigned long no_values[1];
    if (values == nullptr)
        values = no_values;
    const bool ok = fits && unlocked([&] {
                        return int_getListWaveData(id.c_str(), board, values, second, &spectrum_id,
                                                   &stats, &size);
                    });
    return tuple({from_bool(ok), data.release(), from_unsigned(spectrum_id),
                  py_record<statistics>::make(stats)});
}

PyObject* get_wave_data(const arguments& a) {
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    unsigned int size = a.number<unsigned int>(2);
    const bool a_buffer_length = size % waveform_slots_per_length == 0 && size != 0 &&
                                 size / waveform_slots_per_length <= longest_waveform_length;
    const data_request request{"pygetWaveData", bytes_of(size, sizeof(unsigned short)),
                               a_buffer_length, std::nullopt};
    const bool fits = admitted(id, board, request, [&] {
        unsigned short room[1];
        unsigned int nothing = 0;
        return int_getWaveData(id.c_str(), board, room, &nothing);
    });
    ref data(py_vector<unsigned short>::make_zeros(fits ? size : 0));
    unsigned short* samples = py_vector<unsigned short>::items(data.get()).data();
    static unsigned short no_samples[1];
    if (samples == nullptr)
        samples = no_samples;
    const bool ok =
        fits && unlocked([&] { return int_getWaveData(id.c_str(), board, samples, &size); });
    return tuple({from_bool(ok), data.release()});
}

// Counters per spectrum handed to Python; the library writes 22, one
// spectrum after the other, so the last 2 x count entries stay 0.
constexpr size_t counters_per_spectrum = 24;

PyObject* get_all_data(const arguments& a) {
    const std::string id = a.text(0);
    const auto board = a.number<unsigned short>(1);
    unsigned int size = a.number<unsigned int>(2);
    unsigned int count = a.number<unsigned int>(3);
    static unsigned short no_data[1];
    static unsigned int no_ids[1];
    static double no_rates[1];
    static unsigned long no_counters[1];
    // Asked for no spectrum, the C call checks the mode and the depth and
    // writes nothing.
    const size_t per_spectrum = bytes_of(size, sizeof(unsigned short)) + sizeof(unsigned int) +
                                4 * sizeof(double) + counters_per_spectrum * sizeof(unsigned long);
    const data_request request{"pygetAllData", bytes_of(count, per_spectrum),
                               size <= spectrum_entries, count};
    const bool fits = admitted(id, board, request, [&] {
        unsigned int probe_size = size;
        unsigned int nothing = 0;
        return int_getAllData(id.c_str(), board, no_data, no_ids, no_rates, no_counters,
                              &probe_size, &nothing);
    });
    // Refused with more spectra than are complete, also where the C call,
    // with a store still empty, would hand out nothing and succeed: those
    // arrays would be allocated only to stay zero.
    const size_t n = fits ? count : 0;
    ref data(py_vector<unsigned short>::make_zeros(static_cast<size_t>(size) * n));
    ref ids(py_vector<unsigned int>::make_zeros(n));
    ref rates(py_vector<double>::make_zeros(4 * n));
    ref counters(py_vector<unsigned long>::make_zeros(counters_per_spectrum * n));
    auto or_dummy = [](auto* p, auto* dummy) { return p != nullptr ? p : dummy; };
    unsigned short* d = or_dummy(py_vector<unsigned short>::items(data.get()).data(), no_data);
    unsigned int* i = or_dummy(py_vector<unsigned int>::items(ids.get()).data(), no_ids);
    double* r = or_dummy(py_vector<double>::items(rates.get()).data(), no_rates);
    unsigned long* c =
        or_dummy(py_vector<unsigned long>::items(counters.get()).data(), no_counters);
    const bool ok = fits && unlocked([&] {
                        return int_getAllData(id.c_str(), board, d, i, r, c, &size, &count);
                    });
    return tuple(
        {from_bool(ok), data.release(), ids.release(), rates.release(), counters.release()});
}

}  // namespace vxnpy
