/*
 * Runs one acquisition, from the parsed options to the written files. run_acquire checks the
 * options and formats (a Usage becomes status 2), loads the settings and opens the outputs; run
 * then connects the chains, picks the boards, resolves calibrations and regions, reads the
 * firmware, configures the chains, prepares the NeXus file and calls acquire. acquire starts the
 * mode, polls it through wait_for_end, always stops the boards and collects what remains.
 * Afterwards run closes the NeXus file, writes the CSV, prints the summaries, closes the library
 * and draws the plots. One Run carries the options, chains, boards, settings, mode, open file or
 * stream and outcome through every step, while Outputs holds the paths and the files created so
 * far.
 */
#include "acquire.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "VXN_DPP.h"
#include "interrupt.h"
#include "modes.h"
#include "output.h"
#include "run.h"
#include "session.h"
#include "settings.h"

namespace vxntool {

// Joins the chain addresses with '|', the same form the address argument uses: chains A and B give
// "A|B". The result is what stop() receives and what names the run in titles and headers.
std::string Run::identifiers() const {
    std::string ids;
    for (const ChainData& c : chains) ids += (ids.empty() ? "" : "|") + c.address;
    return ids;
}

// The chain's address is prefixed only when there are several chains: "board 2" with one chain, "A
// board 2" with two.
std::string Run::board_name(const BoardData& b) const {
    return (chains.size() > 1 ? chains[b.chain].address + " " : std::string()) + "board " +
           std::to_string(b.index);
}

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A command line whose options do not fit together: exit status 2.
struct Usage {
    std::string what;
};

// --- Progress on standard error -------------------------------------------------

class Progress {
  public:
    // The bar is drawn only when standard error is a terminal, so a redirected log gets no
    // carriage-return lines.
    Progress() : on_(isatty(STDERR_FILENO) == 1) {}
    void show(double elapsed, double total, uint64_t amount, const char* unit) {
        if (!on_)
            return;
        const int width = 30;
        // The fraction is capped at 1, and a total of 0 counts as full. At 5 s of 20 s, part is
        // 0.25 and filled is 7 (7.5 truncated), leaving 23 dots.
        const double part = total > 0 ? std::min(1.0, elapsed / total) : 1.0;
        const int filled = static_cast<int>(part * width);
        // The leading \r redraws over the same line; shown_ records that a line is open so that
        // done() can end it.
        std::fprintf(stderr, "\r  [%s%s] %6.1f / %.1f s  %llu %s ",
                     std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                     elapsed, total, static_cast<unsigned long long>(amount), unit);
        std::fflush(stderr);
        shown_ = true;
    }
    // Called by the destructor too, so any return from wait_for_end leaves the cursor on a fresh
    // line. Resetting shown_ keeps a second call from printing another newline.
    void done() {
        if (shown_)
            std::fprintf(stderr, "\n");
        shown_ = false;
    }
    ~Progress() { done(); }

  private:
    bool on_;
    bool shown_ = false;
};

// --- The files, created before anything is sent -----------------------------------

struct Outputs {
    OutputFiles files;
    bool nexus = false, csv = false;
    vxnnexus::Compression compression = vxnnexus::Compression::bitshuffle_lz4;
    std::ofstream csv_file;
    // Paths are added right after each file is created. Clearing after removal makes a second call
    // do nothing.
    std::vector<std::string> created;  // removed again when nothing is acquired

    explicit Outputs(const std::string& out) : files(out) {}
    void remove_created() {
        for (const std::string& path : created) std::remove(path.c_str());
        created.clear();
    }
};

// Must be called right after the failing call, before anything else can change errno.
std::string errno_text() {
    return std::strerror(errno);
}

// Splits the comma list. Repeats such as "csv,csv" pass, while an empty item between commas, as in
// ",nexus", matches neither name and is refused.
void parse_formats(const AcquireOptions& o, Outputs& out) {
    std::stringstream list(o.format);
    std::string f;
    while (std::getline(list, f, ',')) {
        if (f == "nexus")
            out.nexus = true;
        else if (f == "csv")
            out.csv = true;
        else
            throw Usage{"--format must be nexus, csv or nexus,csv, not " + o.format};
    }
    if (!out.nexus && !out.csv)
        throw Usage{"--format must be nexus, csv or nexus,csv"};
    if (!vxnnexus::parse_compression(o.compression, out.compression))
        throw Usage{"--compression must be bitshuffle, deflate or none, not " + o.compression};
    // With -o - the CSV is forced. Only an explicit --format with nexus is refused; the default
    // "nexus" is replaced without a word.
    if (out.files.to_stdout) {
        // Standard output takes text: the CSV.
        if (o.format_given && out.nexus)
            throw Usage{"-o - writes the CSV to standard output; a NeXus file needs a file name"};
        out.nexus = false;
        out.csv = true;
    }
}

// --- What goes into the file besides the data ----------------------------------------

std::vector<vxnnexus::Setting> file_settings(const Run& r) {
    std::vector<vxnnexus::Setting> out;
    // The waveform and listwave groups are dropped unless the group is the current mode. In
    // waveform mode, for example, the waveform keys stay and the listwave keys go.
    const std::string mode = r.mode->name;
    // The pulse processing, and the keys of this mode's own table.
    for (const SettingValue& v : setting_values(r.settings))
        if ((v.group != "waveform" && v.group != "listwave") || v.group == mode)
            out.push_back({v.name, v.value, v.text, v.units, v.doc});
    // Bins are recorded for the two spectral modes; map adds the point count and the rounded time
    // per point from check_options.
    if (mode == "spectrum" || mode == "map") {
        out.push_back({"bins", double(r.options.bins), "", "", "1024, 2048 or 4096"});
        if (mode == "map") {
            out.push_back({"points", double(r.options.points), "", "", "map points"});
            out.push_back({"point_time", double(r.map_point_ms), "", "ms", "time per point"});
        }
    }
    out.push_back({"time", r.options.time, "", "s", "acquisition time"});
    return out;
}

// Copies one board's metadata for the file. Each region repeats the board's calibrated flag,
// because its keV bounds are only set when the board is calibrated.
vxnnexus::BoardInfo file_board(const Run& r, const BoardData& b) {
    vxnnexus::BoardInfo info;
    info.chain = r.chains[b.chain].address;
    info.index = b.index;
    info.firmware = b.firmware;
    info.settings = file_settings(r);
    info.calibration.offset_keV = b.calibration.offset_keV;
    info.calibration.gain_keV_per_bin = b.calibration.gain_keV_per_bin;
    info.calibration.quadratic_keV_per_bin2 = b.calibration.quadratic_keV_per_bin2;
    info.calibration.calibrated = b.calibration.calibrated();
    for (const BoardRoi& roi : b.rois) {
        vxnnexus::Roi f;
        f.name = roi.name;
        f.first_bin = roi.first;
        f.last_bin = roi.last;
        f.from_keV = roi.from_keV;
        f.to_keV = roi.to_keV;
        f.calibrated = b.calibration.calibrated();
        info.rois.push_back(f);
    }
    return info;
}

// --- Connecting and configuring ------------------------------------------------------

void connect(Run& r, Session& session) {
    std::vector<std::string> addresses;
    for (const ChainData& c : r.chains) addresses.push_back(c.address);
    std::vector<std::string> failures;
    // The time-out in seconds becomes milliseconds (10 s gives 10000 ms), and interrupt::requested
    // is passed along with it. Only the first failure is reported.
    const std::vector<unsigned short> boards = session.connect(
        addresses, std::chrono::milliseconds(static_cast<long>(r.options.timeout * 1000)), failures,
        interrupt::requested);
    if (!failures.empty())
        throw Failure(failures.front(), 0);
    // The counts are matched to chains by position, in the order the addresses were passed.
    for (std::size_t i = 0; i < boards.size(); ++i) r.chains[i].boards = boards[i];
}

// With "all", every board of every chain is taken. A number must name a board in each chain:
// "--board 3" fails for a chain of three boards (0 to 2).
void choose_boards(Run& r) {
    const AcquireOptions& o = r.options;
    for (std::size_t c = 0; c < r.chains.size(); ++c) {
        const unsigned short in_chain = r.chains[c].boards;
        if (o.board == "all") {
            for (unsigned short b = 0; b < in_chain; ++b) {
                BoardData d;
                d.chain = c;
                d.index = b;
                r.boards.push_back(d);
            }
            continue;
        }
        char* end = nullptr;
        const unsigned long b = std::strtoul(o.board.c_str(), &end, 10);
        // The empty check is needed because strtoul gives 0 for "" with end already at the
        // terminator. *end rejects trailing text such as "2x".
        if (o.board.empty() || *end != '\0' || b >= in_chain)
            throw Failure("--board must be all or a board of the chain " + r.chains[c].address +
                              ", 0 to " + std::to_string(in_chain - 1),
                          0);
        BoardData d;
        d.chain = c;
        d.index = static_cast<unsigned short>(b);
        r.boards.push_back(d);
    }
}

// Calibrations and regions of interest, resolved for each board before any
// board is configured: a region in keV on a board without calibration is an
// error of the settings file.
void resolve_regions(Run& r) {
    // The calibration is looked up for every board, but regions only for spectral modes.
    for (BoardData& b : r.boards) {
        b.calibration = r.settings.calibration_for(r.chains[b.chain].address, b.index);
        if (!r.mode->spectral)
            continue;
        for (const Roi& roi : r.settings.rois) {
            // A region that lies outside this board's spectrum only gets a warning and is skipped;
            // the other regions and boards go on.
            const auto bins = roi.bin_range(b.calibration, r.options.bins);
            if (!bins) {
                std::cerr << "vxn-dpp: ROI " << roi.name << " lies outside the spectrum of "
                          << r.board_name(b) << "\n";
                continue;
            }
            BoardRoi br;
            br.name = roi.name;
            br.first = bins->first;
            br.last = bins->second;
            // The keV bounds are filled only when the board is calibrated, from the resolved bins
            // rather than the region's own numbers.
            if (b.calibration.calibrated()) {
                br.from_keV = b.calibration.keV(br.first);
                br.to_keV = b.calibration.keV(br.last);
            }
            b.rois.push_back(br);
        }
    }
}

void read_firmware(Run& r, Session& session) {
    for (BoardData& b : r.boards) {
        // Boards are asked one after another. An answer with fewer than four words leaves the
        // firmware text as it was; words 1, 2, 3 and 7 give "1.2.3 type 7".
        const Answer a = await_answer(session, getFirmware(r.address(b), b.index),
                                      "reading the firmware of " + r.board_name(b));
        if (a.words.size() >= 4)
            b.firmware = std::to_string(a.words[0]) + "." + std::to_string(a.words[1]) + "." +
                         std::to_string(a.words[2]) + " type " + std::to_string(a.words[3]);
    }
}

void configure_chains(Run& r, Session& session) {
    // Each chain gets the same settings, in the order dpp, then input coupling, then gating. The
    // last two are sent only when the settings hold them, and each call is awaited before the
    // next.
    for (const ChainData& c : r.chains) {
        const char* id = c.address.c_str();
        await_answer(session, configure(id, 255, r.settings.dpp),
                     "configuring the boards of " + c.address);
        if (r.settings.input)
            await_answer(session, configure_input(id, 255, *r.settings.input),
                         "setting the input coupling of " + c.address);
        if (r.settings.gating)
            await_answer(session, configure_gating(id, *r.settings.gating, 255),
                         "setting the gating of " + c.address);
    }
}

// --- The acquisition --------------------------------------------------------------

// After the stop: whether every board's last data came (a failure counts as
// no, the reads that follow report it).
bool all_last_data(const Run& r) {
    // Stops at the first board that is not done or whose query fails.
    for (const BoardData& b : r.boards) {
        bool received = false;
        if (!isLastDataReceived(r.address(b), b.index, received) || !received)
            return false;
    }
    return true;
}

// Polls until the mode is finished, the user stops, or the boards are overdue.
Outcome wait_for_end(Run& r, Session& session) {
    Progress progress;
    const double total = r.options.time;
    // The boards' own clock starts with the acquisition; allow for the
    // stream's delay and the library's polling before calling them overdue.
    const double overdue = total + 15.0;
    auto next_poll = clock_type::now();
    uint64_t amount = 0;
    for (;;) {
        // The interrupt is checked first in each round, so a Ctrl-C is answered within one 20 ms
        // sleep.
        if (interrupt::requested())
            return Outcome::interrupted;
        const double elapsed = r.since_start();
        if (clock_type::now() >= next_poll) {
            // The amount from the last poll is what the bar shows between polls.
            amount = r.mode->poll(r);
            // Streamed data are taken as they come, so that the library's
            // stores stay small; the others are only looked at.
            next_poll = clock_type::now() + (r.mode->streamed ? 20ms : 250ms);
        }
        // Elapsed time is capped at the total, so the bar stops at full while the boards are still
        // reporting their end.
        progress.show(std::min(elapsed, total), total, amount, r.mode->unit);
        if (r.mode->finished(r, session)) {
            // One more poll, so the last count shown includes the final data.
            progress.show(std::min(elapsed, total), total, r.mode->poll(r), r.mode->unit);
            return Outcome::complete;
        }
        if (elapsed > overdue)
            return Outcome::overdue;
        std::this_thread::sleep_for(20ms);
    }
}

void acquire(Run& r, Session& session) {
    // Stored before start(), so elapsed time counts the mode's start-up too.
    r.started = clock_type::now();
    try {
        r.mode->start(r, session);
        r.outcome = wait_for_end(r, session);
    } catch (const Interrupted&) {
        r.outcome = Outcome::interrupted;
    } catch (const std::exception& e) {
        r.outcome = Outcome::failed;
        r.reason = e.what();
    }
    // Whatever happened, the boards are stopped: boards left acquiring would
    // go on sending into a library that no longer reads, and the next run
    // would be refused. Stopping also lets the library rescan the chains;
    // after an interruption it makes every board send its last data at once.
    try {
        // A failed stop is only reported and leaves the outcome as it was; 10 s bounds the wait
        // for its answer.
        session.wait_answer(stop(r.identifiers().c_str()), "stopping the acquisition", 10s);
    } catch (const Failure& e) {
        std::cerr << "vxn-dpp: " << e.what() << "\n";
    }
    const std::string mode = r.mode->name;
    // A second Ctrl-C hurries the end: the last data are not waited for.
    if ((r.outcome == Outcome::interrupted || r.outcome == Outcome::overdue) &&
        mode != "waveform" && mode != "listwave") {
        const auto until = clock_type::now() + 3s;
        while (clock_type::now() < until && interrupt::count() < 2 && !all_last_data(r))
            std::this_thread::sleep_for(20ms);
    }
    try {
        // A failure here overrides only a complete or overdue outcome; an interruption or an
        // earlier failure keeps its own reason.
        r.mode->take_rest(r);
    } catch (const std::exception& e) {
        if (r.outcome == Outcome::complete || r.outcome == Outcome::overdue) {
            r.outcome = Outcome::failed;
            r.reason = e.what();
        }
    }
}

// --- Writing ------------------------------------------------------------------------

void write_csv_header(std::ostream& csv, const Run& r) {
    const AcquireOptions& o = r.options;
    const std::string mode = r.mode->name;
    // With one chain the list reads "0,1"; with two it reads "A:0,A:1,B:0".
    std::string boards;
    for (const BoardData& b : r.boards)
        boards += (boards.empty() ? "" : ",") +
                  (r.chains.size() > 1 ? r.chains[b.chain].address + ":" : std::string()) +
                  std::to_string(b.index);
    std::string chain_sizes;
    for (const ChainData& c : r.chains)
        chain_sizes += (chain_sizes.empty() ? "" : ", ") + std::to_string(c.boards);
    csv << "# vxn-dpp " << tool_version() << " acquire\n"
        << "# date: " << r.date << "\n"
        << "# address: " << r.identifiers() << "\n"
        << "# boards: " << boards << " (chain of " << chain_sizes << ")\n";
    for (const BoardData& b : r.boards)
        csv << "# firmware " << r.board_name(b) << ": " << b.firmware << "\n";
    csv << "# mode: " << mode << "\n"
        << "# time: " << o.time << " s\n";
    if (r.mode->spectral)
        csv << "# bins: " << o.bins << "\n";
    if (mode == "map") {
        csv << "# points: " << o.points << " of " << r.map_point_ms << " ms\n";
        if (o.grid_cols != 0)
            csv << "# grid: " << o.grid_cols << " columns x " << o.grid_rows << " rows, "
                << (o.snake ? "serpentine" : "raster") << " order\n";
    }
    if (mode == "waveform")
        csv << "# waveform: decimation " << r.settings.wave_decimation << ", trigger mask "
            << r.settings.wave_trigger_mask << ", trigger level " << r.settings.wave_trigger_level
            << ", buffer " << r.settings.wave_length * 16384u << " slots, "
            << r.settings.wave_length * 16384u - 1
            << " samples (the board never fills the last slot)\n";
    if (mode == "listwave")
        csv << "# listwave: decimation " << r.settings.listwave_decimation << ", length "
            << r.settings.listwave_length << " samples per event, extra "
            << r.settings.listwave_extra << "\n";
    csv << "# settings: " << r.settings.source << ": " << settings_summary(r.settings) << "\n";
    for (const BoardData& b : r.boards)
        if (b.calibration.calibrated())
            csv << "# calibration " << r.board_name(b) << ": energy = " << b.calibration.offset_keV
                << " + " << b.calibration.gain_keV_per_bin << " x bin + "
                << b.calibration.quadratic_keV_per_bin2 << " x bin^2 keV\n";
    // Only the first matching outcome is written; a complete run adds no line.
    if (r.outcome == Outcome::interrupted)
        csv << "# interrupted: stopped by the user; the data that arrived until then\n";
    else if (r.outcome == Outcome::overdue)
        csv << "# incomplete: the boards did not report the end of the acquisition\n";
    else if (r.outcome == Outcome::failed)
        csv << "# incomplete: " << r.reason << "; the data that arrived until then\n";
    // Map mode always calls summary, even without statistics; the other modes need have_stats, and
    // waveform mode has none.
    for (const BoardData& b : r.boards) {
        csv << "# statistics " << r.board_name(b) << ": ";
        if (mode == "waveform")
            csv << "none in waveform mode\n";
        else if (mode != "map" && !b.have_stats)
            csv << "no statistics received\n";
        else
            r.mode->summary(csv, r, b), csv << "\n";
    }
    if (mode == "list")
        csv << "# events: timestamp in 10 ns ticks since the start, energy in bins (0-65535)\n";
    if (mode == "listwave")
        csv << "# units: an event row (timestamp in 10 ns ticks, energy) is followed by the rows "
               "of its waveform samples (index, value)\n";
}

// False when the stream failed; errno then says why. A Ctrl-C while the rows
// are written ends the file with a line that says how far it got.
bool write_csv(std::ostream& csv, Run& r) {
    write_csv_header(csv, r);
    try {
        r.mode->csv(csv, r);
    } catch (const CutShort& cut) {
        csv << "# cut short by Ctrl-C after " << cut.rows << " rows\n";
        r.csv_cut = cut.rows;
    }
    csv.flush();
    // Checked after the flush, so buffered rows that fail to reach the stream also return false.
    return static_cast<bool>(csv);
}

// The end-of-run part of the file; the streamed part is already in it.
void finish_file(Run& r) {
    // Streamed modes keep the File inside the StreamWriter, and close() hands it back. The writer
    // is moved out first, so r.stream is empty even if close throws.
    if (r.stream) {
        std::unique_ptr<vxnnexus::StreamWriter> stream = std::move(r.stream);
        r.file = stream->close();
    }
    // Nothing is done without a NeXus file, as with CSV-only output.
    if (!r.file)
        return;
    r.mode->file(r);
    std::string reason;
    if (r.outcome == Outcome::interrupted)
        reason = "stopped by the user (signal " + std::to_string(interrupt::first_signal()) + ")";
    else if (r.outcome == Outcome::overdue)
        reason = "the boards did not report the end of the acquisition";
    else if (r.outcome == Outcome::failed)
        reason = r.reason;
    // Any outcome other than complete marks the file incomplete, with the reason built above. The
    // reset then closes the file.
    r.file->finish(utc_now(), r.outcome != Outcome::complete, reason);
    r.file.reset();
}

void print_summary(std::ostream& out, const Run& r) {
    for (const BoardData& b : r.boards) {
        out << r.board_name(b) << ": ";
        r.mode->summary(out, r, b);
        out << "\n";
    }
}

// Checks everything that needs no board. It also derives the map timing and the chain list that
// the later steps rely on.
void check_options(Run& r) {
    AcquireOptions& o = r.options;
    r.mode = find_mode(o.mode);
    if (r.mode == nullptr)
        throw Usage{"--mode must be spectrum, map, list, waveform or listwave"};
    if (!(o.time > 0) || o.time > 4294967.0)
        throw Usage{"--time must be above 0 and at most 4294967 s"};
    if (r.mode->spectral && o.bins != 1024 && o.bins != 2048 && o.bins != 4096)
        throw Usage{"--bins must be 1024, 2048 or 4096"};
    if (o.grid_cols != 0) {
        if (std::string(r.mode->name) != "map")
            throw Usage{"--grid belongs to --mode map"};
        // Multiplied in 64 bits so that large grids cannot wrap. A 100x200 grid gives 20000 points
        // and replaces the default of 10, unless --points was given with another number.
        const uint64_t cells = uint64_t(o.grid_cols) * o.grid_rows;
        if (cells == 0 || cells > 0xFFFFFF)
            throw Usage{"--grid COLSxROWS must give 1 to 16777215 points"};
        if (o.points_given && o.points != cells)
            throw Usage{"--points " + std::to_string(o.points) + " does not match --grid " +
                        std::to_string(o.grid_cols) + "x" + std::to_string(o.grid_rows)};
        o.points = static_cast<unsigned int>(cells);
    } else if (o.snake) {
        throw Usage{"--snake needs --grid"};
    }
    if (std::string(r.mode->name) == "map") {
        if (o.points == 0 || o.points > 0xFFFFFF)
            throw Usage{"--points must be from 1 to 16777215"};
        // Rounded to whole milliseconds: 10 s over 3 points gives 3333.3 and then 3333. 0.005 s
        // over 10 points gives 0.5 ms and is refused.
        const double ms = o.time * 1000.0 / o.points;
        if (ms < 1 || ms > 4294967295.0)
            throw Usage{"--time / --points must give at least 1 ms per point"};
        r.map_point_ms = static_cast<unsigned int>(ms + 0.5);
    }
    std::stringstream list(o.address);
    std::string address;
    // Empty pieces are skipped, so "A||B" gives two chains and "|" gives none.
    while (std::getline(list, address, '|'))
        if (!address.empty())
            r.chains.push_back(ChainData{address, 0});
    if (r.chains.empty())
        throw Usage{"ADDR names no chain"};
}

// Opens every output before the boards are touched, so that a path that
// cannot be written is reported at once rather than after the acquisition.
void open_outputs(Run& r, Outputs& out) {
    // The compression filter is required before the file is created, so a missing filter leaves
    // nothing on disk.
    if (out.nexus) {
        vxnnexus::require_filter(out.compression);
        vxnnexus::RunInfo info;
        info.title = std::string(r.mode->name) + " of " + r.identifiers();
        info.mode = r.mode->name;
        info.program_version = tool_version();
        info.start_time = utc_now();
        info.samples_per_event = r.settings.listwave_length;
        r.file = std::make_unique<vxnnexus::File>(out.files.nexus, out.compression, info);
        out.created.push_back(out.files.nexus);
    }
    // Nothing is opened when the CSV goes to standard output.
    if (out.csv && !out.files.to_stdout) {
        out.csv_file.open(out.files.data);
        if (!out.csv_file)
            throw Failure("cannot write to " + out.files.data + ": " + errno_text(), 0);
        out.created.push_back(out.files.data);
    }
    // The plots are written next to the data: their folder is the same.
}

void prepare_file(Run& r) {
    if (!r.file)
        return;
    // Each board's key from add_board is kept so the mode can write that board's data under it
    // later.
    for (BoardData& b : r.boards) b.file_key = r.file->add_board(file_board(r, b));
    r.file->set_start_time(r.date);
    if (r.mode->streamed) {
        // SWMR is started before the File is moved into the writer. From here until finish_file,
        // r.file is empty and only r.stream holds it.
        r.file->start_swmr();
        // 32 MB waiting for the disk is a tenth of a second of a chain at
        // full rate: room for the disk's hiccups, little against the
        // library's own stores.
        r.stream = std::make_unique<vxnnexus::StreamWriter>(
            std::move(r.file), std::string(r.mode->name) == "listwave", r.settings.listwave_length,
            std::size_t{32} << 20);
    }
}

// Drives one run after the outputs are open and returns the exit status. Write failures come
// first, then a CSV cut short by Ctrl-C, then the acquisition's outcome, then plot problems.
int run(Run& r, Outputs& out) {
    const AcquireOptions& o = r.options;
    // When the CSV goes to standard output, messages go to standard error so they do not mix with
    // the data.
    std::ostream& talk = out.files.to_stdout ? std::cerr : std::cout;
    r.t0 = clock_type::now();
    // Held in an optional so the library can be closed at a chosen point, before gnuplot runs.
    std::optional<Session> library;
    bool started = false;
    try {
        library.emplace();
        Session& session = *library;
        connect(r, session);
        choose_boards(r);
        resolve_regions(r);
        read_firmware(r, session);
        configure_chains(r, session);
        r.date = utc_now();
        prepare_file(r);
        talk << o.mode << " from " << r.identifiers() << ", " << o.time << " s, "
             << (o.board == "all" ? "all boards" : "board " + o.board) << " (Ctrl-C stops)\n"
             << std::flush;
        started = true;
        acquire(r, session);
    } catch (const Interrupted&) {
        // Once acquisition has started, nothing is removed: the exception goes on to the caller.
        if (started)
            throw;
        r.stream.reset();
        r.file.reset();
        out.remove_created();
        std::cerr << "vxn-dpp: interrupted before the acquisition started; nothing was written\n";
        // The shell convention: SIGINT (2) gives 130.
        return 128 + interrupt::first_signal();
    } catch (...) {
        if (started)
            throw;
        r.stream.reset();
        r.file.reset();
        out.remove_created();
        throw;
    }
    r.end_date = utc_now();
    const auto acquired = clock_type::now();

    // The data first: nothing of what arrived may be lost to a plot failure.
    int status = 0;
    std::vector<std::string> write_failures;
    try {
        finish_file(r);
    } catch (const std::exception& e) {
        write_failures.push_back(e.what());
    }
    // Seconds from the end of the acquisition until the NeXus file is closed, shown next to its
    // size.
    const double closing = std::chrono::duration<double>(clock_type::now() - acquired).count();
    if (out.csv) {
        // Records how many signals had come before the CSV was written.
        r.signals_before_writing = interrupt::count();
        if (out.files.to_stdout) {
            // Standard output's failure is reported, with its reason, when
            // the program ends.
            if (!write_csv(std::cout, r))
                status = 1;
        } else if (!write_csv(out.csv_file, r)) {
            write_failures.push_back("cannot write to " + out.files.data + ": " + errno_text());
        }
        out.csv_file.close();
    }
    print_summary(talk, r);
    // The library is closed before gnuplot is started: nothing of ours runs
    // beside the plot's child process.
    library.reset();
    if (!out.files.to_stdout) {
        if (out.nexus && write_failures.empty()) {
            struct stat st {};
            // The size is shown in decimal megabytes; a failed stat shows 0.0.
            const double mb = stat(out.files.nexus.c_str(), &st) == 0 ? st.st_size / 1e6 : 0.0;
            char line[160];
            std::snprintf(line, sizeof line, " (%.1f MB, closed %.2f s after the acquisition)", mb,
                          closing);
            talk << "data: " << out.files.nexus << line << "\n";
        }
        if (out.csv && write_failures.empty())
            talk << "data: " << out.files.data << "\n";
        if (r.mode->plotted && !o.no_plot) {
            for (const PlotSpec& spec : r.mode->plots(r)) {
                write_plot_script(out.files, spec);
                bool missing = false;
                const std::string problem = run_gnuplot(out.files, spec, missing);
                if (problem.empty()) {
                    talk << "plot: " << out.files.plot(spec.name) << " (script "
                         << out.files.script(spec.name) << ")\n";
                } else {
                    std::cerr << "vxn-dpp: no plot: " << problem << "; the data and the script "
                              << out.files.script(spec.name) << " are written\n";
                    // A missing gnuplot leaves the status alone and skips the remaining plots. Any
                    // other problem sets status 1, and the next plot is still tried.
                    if (!missing)
                        status = 1;
                    if (missing)
                        break;
                }
            }
        }
    }
    for (const std::string& f : write_failures) std::cerr << "vxn-dpp: " << f << "\n";
    if (!write_failures.empty())
        return 1;
    // Checked before the outcome, so a Ctrl-C while writing gives the signal's status even when
    // the acquisition itself completed.
    if (r.csv_cut) {
        std::cerr << "vxn-dpp: interrupted while the CSV was written: it ends after " << *r.csv_cut
                  << " rows" << (out.nexus ? "; the NeXus file holds everything" : "") << "\n";
        return 128 + interrupt::first_signal();
    }
    switch (r.outcome) {
        case Outcome::interrupted:
            std::cerr << "vxn-dpp: interrupted; the data that arrived are written\n";
            return 128 + interrupt::first_signal();
        case Outcome::overdue:
            std::cerr << "vxn-dpp: the boards did not report the end of the acquisition within "
                      << o.time + 15 << " s; the data that arrived are written\n";
            return 1;
        case Outcome::failed:
            std::cerr << "vxn-dpp: " << r.reason << "; the data that arrived are written\n";
            return 1;
        case Outcome::complete:
            break;
    }
    return status;
}

}  // namespace

int run_acquire(const AcquireOptions& options) {
    // Signals are caught first, so a Ctrl-C at any later step is counted rather than ending the
    // process.
    interrupt::catch_signals();
    Run r;
    r.options = options;
    Outputs out(options.output);
    try {
        // Everything that can be checked without the boards is checked first.
        check_options(r);
        parse_formats(r.options, out);
    } catch (const Usage& u) {
        std::cerr << "vxn-dpp: " << u.what << "\n";
        return 2;
    }
    // Settings are loaded after the usage checks, so their failures do not end with status 2.
    r.settings = r.options.config.empty() ? default_settings() : load_settings(r.options.config);
    // A region in keV needs a calibration; without any in the file, no board
    // can have one.
    for (const Roi& roi : r.settings.rois)
        if (roi.in_keV && r.settings.calibrations.empty())
            throw Failure(r.settings.source + ": roi " + roi.name +
                              " is in keV, but the file has no [calibration]",
                          0);
    r.keep_units = out.csv;
    try {
        open_outputs(r, out);
    } catch (const vxnnexus::Error& e) {
        r.file.reset();
        out.remove_created();
        throw Failure(e.what(), 0);
    } catch (...) {
        r.file.reset();
        out.remove_created();
        throw;
    }
    return run(r, out);
}

}  // namespace vxntool
