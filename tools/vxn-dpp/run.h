// One acquisition of vxn-dpp: its chains, its boards and what they sent, as
// the modes fill it in and the writers read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VXN_DPP.h"
#include "acquire.h"
#include "nexus_file.h"
#include "settings.h"
#include "stream_writer.h"

namespace vxntool {

struct Mode;

struct ChainData {
    std::string address;
    unsigned short boards = 0;  // boards in the chain
};

// A region of interest resolved to the bins of one board.
struct BoardRoi {
    std::string name;
    unsigned int first = 0, last = 0;  // bins, both included
    double from_keV = 0, to_keV = 0;   // when calibrated
};

struct BoardData {
    std::size_t chain = 0;  // in Run::chains
    unsigned short index = 0;
    std::string firmware;
    Calibration calibration;
    std::vector<BoardRoi> rois;
    statistics stats{};
    bool have_stats = false;
    std::vector<unsigned long> bins;         // spectrum
    std::vector<vxnnexus::MapPoint> points;  // map
    std::vector<unsigned long> units;        // list events, list-wave units (kept for CSV only)
    uint64_t events = 0, samples = 0;        // list and list-wave units taken so far
    std::vector<unsigned short> wave;        // waveform
    vxnnexus::BoardKey file_key = 0;         // in the NeXus file
};

enum class Outcome {
    complete,
    interrupted,  // Ctrl-C or SIGTERM
    overdue,      // the boards did not report the end
    failed,       // a board lost, a read or the file failed: `reason` says which
};

struct Run {
    AcquireOptions options;
    Settings settings;
    const Mode* mode = nullptr;
    std::vector<ChainData> chains;
    std::vector<BoardData> boards;
    std::string date, end_date;
    Outcome outcome = Outcome::complete;
    std::string reason;  // of a failed run
    unsigned int map_point_ms = 0;
    bool keep_units = false;                         // the CSV needs the units at the end
    unsigned int signals_before_writing = 0;         // a signal past these cuts the CSV short
    std::optional<uint64_t> csv_cut;                 // rows written when it did
    std::unique_ptr<vxnnexus::StreamWriter> stream;  // list and list-wave into the file
    std::unique_ptr<vxnnexus::File> file;            // the file outside the streaming
    std::chrono::steady_clock::time_point t0, started;
    // List-wave data carry no end mark: the run watches for silence.
    uint64_t units_seen = 0;
    std::chrono::steady_clock::time_point quiet_since;

    // The chains of the run in the library's list form, "A|B".
    std::string identifiers() const;
    const char* address(const BoardData& b) const { return chains[b.chain].address.c_str(); }
    double since_start() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    // "board 1" for one chain, "127.0.0.2 board 1" for several.
    std::string board_name(const BoardData& b) const;
};

}  // namespace vxntool
