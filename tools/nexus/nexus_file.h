// The data file of an acquisition: NeXus on HDF5, as the field's readers
// (h5py, silx, PyMca, NeXus tools) open it without a converter.
//
//   /                                   @default = "entry"
//   /entry                  NXentry     @default = "data"
//     start_time, end_time              ISO 8601 text
//     program_name                      "vxn-dpp" with @version
//     title, mode                       text
//     interrupted                       0 or 1, with @reason
//     instrument            NXinstrument
//       chain_<address>     NXcollection
//         board_<n>         NXdetector  firmware_release, configuration
//                                       (NXparameters, one dataset per
//                                       setting with @units), calibration,
//                                       real_time, live_time, icr, ocr,
//                                       dead_time, detected_events,
//                                       measured_events, statistics
//                                       (NXcollection: every word as read),
//                                       rois (NXcollection), and the
//                                       streamed list datasets
//     chain_<address>_board_<n>  NXdata  the board's data, signal and axes set
//     data                  NXdata      every board at once
//
// One File belongs to one thread at a time; StreamWriter (stream_writer.h)
// owns one on its writer thread while an acquisition runs.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VXN_DPP.h"

namespace vxnnexus {

// Every failure of the file: the message names the file and the reason
// (e.g. "out.h5: No space left on device").
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Compression {
    bitshuffle_lz4,   // the default: fast enough for a GbE link of list data
    deflate_shuffle,  // readable everywhere, without a filter plugin
    none,
};

// "bitshuffle" / "deflate" / "none"; nothing for another text.
bool parse_compression(const std::string& text, Compression& out);
const char* compression_name(Compression c);

// Throws Error when the filter is not available to this HDF5 (the
// bitshuffle plugin missing from the plugin path), naming the package and
// the option that does without it. Called before anything is acquired.
void require_filter(Compression c);

struct RunInfo {
    std::string title;
    std::string mode;  // spectrum, map, list, waveform, listwave
    std::string program_version;
    std::string start_time;  // ISO 8601
    // List-wave: the samples per event the boards were set to; the waveform
    // dataset is made this wide before the data arrive.
    unsigned int samples_per_event = 0;
};

// A setting as it went to the boards.
struct Setting {
    std::string name;
    double value = 0;   // numbers and booleans (0/1)
    std::string text;   // for settings given by name (coupling, gating); "" otherwise
    std::string units;  // "" for none
    std::string doc;    // one line: what it sets and its range
};

struct Calibration {
    double offset_keV = 0, gain_keV_per_bin = 0, quadratic_keV_per_bin2 = 0;
    bool calibrated = false;
};

// A region of interest resolved to bins of one board's spectrum.
struct Roi {
    std::string name;
    unsigned int first_bin = 0, last_bin = 0;  // both included
    double from_keV = 0, to_keV = 0;           // when calibrated
    bool calibrated = false;
};

struct BoardInfo {
    std::string chain;  // the master's address
    unsigned short index = 0;
    std::string firmware;  // "4.2.1 type 0"
    std::vector<Setting> settings;
    Calibration calibration;
    std::vector<Roi> rois;
};

// The counts of one region: in a spectrum, or summed over a map's points.
struct RoiResult {
    std::string name;
    uint64_t counts = 0;
    double rate_cps = 0;  // counts per second of live time; 0 without one
};

// One map point as the library hands it out.
struct MapPoint {
    unsigned int id = 0;
    double real_time_us = 0, live_time_us = 0, icr_kcps = 0, ocr_kcps = 0;
    std::vector<uint16_t> bins;
};

// A map on a grid: points = cols x rows in raster order, or serpentine
// (every second row scanned backwards) with `snake`.
struct Grid {
    unsigned int cols = 0, rows = 0;
    bool snake = false;
};

using BoardKey = std::size_t;  // the order in which add_board was called

class File {
  public:
    // Creates (truncates) `path` with libver 1.10. Error when it cannot.
    File(const std::string& path, Compression compression, const RunInfo& info);
    ~File();  // closes; never throws
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Every board is declared before the first data; the file then switches
    // to single-writer/multiple-reader mode, so h5py reads it while it grows.
    BoardKey add_board(const BoardInfo& board);
    // The file is made before the boards are reached, and its start_time is
    // then the run's start; the acquisition's own start replaces it (before
    // start_swmr, which allows no new datasets).
    void set_start_time(const std::string& iso_time);
    void start_swmr();

    // Streamed data, any number of calls while the acquisition runs.
    // List events as getData hands them out; list-wave units as
    // getListWaveData does (an event unit, then its waveform samples; an
    // event's samples may come in the next call). `samples_per_event` is the
    // list-wave length the boards were set to.
    void append_list(BoardKey board, const uint64_t* events, std::size_t count);
    void append_listwave(BoardKey board, const uint64_t* units, std::size_t count,
                         unsigned int samples_per_event);
    // Makes what was appended visible to readers.
    void flush();

    // Data written once, at the end (or at an interruption).
    void write_statistics(BoardKey board, const statistics& s);
    void write_spectrum(BoardKey board, const std::vector<uint64_t>& counts);
    void write_map(BoardKey board, const std::vector<MapPoint>& points, const Grid* grid);
    void write_waveform(BoardKey board, const std::vector<uint16_t>& samples,
                        double sample_period_us);
    void write_rois(BoardKey board, const std::vector<RoiResult>& rois);

    // Writes end_time, interrupted (with `reason` when interrupted), the
    // NXdata groups and the default attributes, and closes the file. A file
    // that is not finished (the destructor alone) is still a valid HDF5 file
    // with what was flushed.
    void finish(const std::string& end_time, bool interrupted, const std::string& reason);

    const std::string& path() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vxnnexus
