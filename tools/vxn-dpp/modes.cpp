/*
 * Runs the five acquisition modes (spectrum, map, list, waveform, listwave) through the `modes`
 * table, which gives each mode the same set of functions over a shared Run. Each mode has a start,
 * a poll that reads what arrived and returns a running count, a finish test, a final read, a text
 * summary, a CSV writer, a file writer and a plot builder, in that order in every entry. Every
 * data call clears the library's error first and checks for EC_COMMUNICATION after it. When a lost
 * connection is reported together with data, the data are stored before the run ends with a
 * Failure. The per-board results gathered in BoardData (bins, map points, list units, waveforms,
 * statistics) are the single source for the summaries, CSV rows, file writes and plots. Only
 * find_mode and stats_text are visible outside the file.
 */
#include "modes.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "interrupt.h"

namespace vxntool {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Spaces become underscores because the label is used inside plot names, as map_plots does: a name
// "a b" gives "a_b".
std::string board_label(const Run& r, const BoardData& b) {
    std::string name = r.board_name(b);
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// --- Reading what arrived -----------------------------------------------------------

// The library tells of a lost connection once, to the first data call on the
// board after it: with false when the call has nothing to hand out, with true
// when it hands out data that arrived before the loss. Each call therefore
// starts from a clear error, and a loss told with data ends the run once
// those data are kept.
void before_data_call() {
    resetLastError();
}

// Only EC_COMMUNICATION counts; any other error code a call leaves is not treated as a lost
// connection here.
bool loss_told() {
    return last_error() == EC_COMMUNICATION;
}

// The Failure carries EC_COMMUNICATION as its code. Every caller stores whatever the data call
// handed out before calling this.
void end_at_loss(const Run& r, const BoardData& b) {
    throw Failure("the connection to " + r.chains[b.chain].address + " was lost while " +
                      r.board_name(b) + " acquired",
                  EC_COMMUNICATION);
}

// received is filled through a reference. check runs before the loss test, so a call that fails
// outright is reported as that failure rather than as a loss.
bool last_data(const Run& r, const BoardData& b) {
    bool received = false;
    before_data_call();
    check(isLastDataReceived(r.address(b), b.index, received),
          "asking " + r.board_name(b) + " whether its data are complete");
    if (loss_told())
        end_at_loss(r, b);
    return received;
}

// Stops at the first board without its last data, so later boards are not asked in that round.
bool all_last_data(const Run& r) {
    for (const BoardData& b : r.boards)
        if (!last_data(r, b))
            return false;
    return true;
}

unsigned int available(const Run& r, const BoardData& b) {
    // count is 0 until the library fills it, so a call that gives no count reads as nothing
    // waiting.
    unsigned int count = 0;
    before_data_call();
    check(getAvailableData(r.address(b), b.index, count),
          "asking " + r.board_name(b) + " for its data");
    // Only a count was handed out: what arrived stays in the store for the
    // reads after the stop.
    if (loss_told())
        end_at_loss(r, b);
    return count;
}

// Each call replaces every board's bins with the whole spectrum so far rather than adding to it.
// The buffer is sized by --bins, and size passes that capacity in.
void read_spectra(Run& r) {
    for (BoardData& b : r.boards) {
        b.bins.assign(r.options.bins, 0);
        unsigned int id = 0, size = r.options.bins;
        statistics s{};
        before_data_call();
        check(getData(r.address(b), b.index, b.bins.data(), id, s, size),
              "reading the spectrum of " + r.board_name(b));
        // No record yet leaves the statistics untouched: all zero.
        b.stats = s;
        // A real time of 0 is taken as no statistics yet, so the summaries and the file leave them
        // out.
        b.have_stats = s.real_time != 0;
        // The loss is tested only after bins and statistics were stored, so a spectrum handed out
        // with the loss is kept.
        if (loss_told())
            end_at_loss(r, b);
    }
}

// Appends every waiting map point of each board to b.points in one read per board. rates carries
// four values per point (real time, live time, ICR, OCR), and data carries bins values per point
// back to back.
void drain_map(Run& r) {
    for (BoardData& b : r.boards) {
        const unsigned int count = available(r, b);
        if (count == 0)
            continue;
        const unsigned int bins = r.options.bins;
        std::vector<unsigned short> data(static_cast<std::size_t>(count) * bins);
        std::vector<unsigned int> ids(count);
        std::vector<double> rates(4 * static_cast<std::size_t>(count));
        std::vector<unsigned long> counters(22 * static_cast<std::size_t>(count));
        unsigned int size = bins;
        // taken passes the capacity in points and holds how many were handed out afterwards; only
        // that many are copied.
        unsigned int taken = count;
        before_data_call();
        check(getAllData(r.address(b), b.index, data.data(), ids.data(), rates.data(),
                         counters.data(), size, taken),
              "reading the map of " + r.board_name(b));
        // Remembered here and acted on after the copy, so points handed out together with the loss
        // are kept.
        const bool lost = loss_told();
        for (unsigned int k = 0; k < taken; ++k) {
            vxnnexus::MapPoint p;
            p.id = ids[k];
            p.real_time_us = rates[4 * k];
            p.live_time_us = rates[4 * k + 1];
            p.icr_kcps = rates[4 * k + 2];
            p.ocr_kcps = rates[4 * k + 3];
            // Point k's bins are the slice from k*bins to (k+1)*bins: with 1024 bins, point 2
            // takes elements 2048 to 3071.
            p.bins.assign(data.begin() + static_cast<std::ptrdiff_t>(k) * bins,
                          data.begin() + static_cast<std::ptrdiff_t>(k + 1) * bins);
            b.points.push_back(std::move(p));
        }
        if (lost)
            end_at_loss(r, b);
    }
}

// List and list-wave: every event or unit waiting, with the statistics of the
// last statistics packet; the units go to the file's writer as they come.
void drain_units(Run& r, bool listwave) {
    for (BoardData& b : r.boards) {
        // Keeps reading one board until it reports nothing waiting, so each board is drained
        // before the next one is asked.
        for (;;) {
            unsigned int count = available(r, b);
            if (count == 0)
                break;
            // count is both the capacity passed in and, after the call, the number of units handed
            // out; block is trimmed to that number below.
            std::vector<uint64_t> block(count);
            unsigned int id = 0;
            // Starts from the statistics already kept, so if the call leaves s untouched the
            // earlier statistics stay.
            statistics s = b.stats;
            bool ok;
            before_data_call();
            if (listwave) {
                unsigned long unused = 0;
                ok = getListWaveData(r.address(b), b.index, block.data(), &unused, id, s, count);
            } else {
                ok = getData(r.address(b), b.index, block.data(), id, s, count);
            }
            check(ok, "reading the events of " + r.board_name(b));
            const bool lost = loss_told();
            block.resize(count);
            // Every list unit is an event; list-wave units are told apart
            // by bit 62.
            if (!listwave)
                b.events += count;
            else
                for (uint64_t u : block) ++((u >> 62 & 1) == 0 ? b.events : b.samples);
            b.stats = s;
            b.have_stats = s.real_time != 0;
            // keep_units collects every unit for the CSV writers, and stream hands each block to
            // the file writer. Either, both or neither may be set, and block is moved only after
            // it was copied.
            if (r.keep_units)
                b.units.insert(b.units.end(), block.begin(), block.end());
            if (r.stream)
                r.stream->push(b.file_key, std::move(block));
            if (lost)
                end_at_loss(r, b);
        }
    }
}

uint64_t unit_count(const Run& r) {
    uint64_t n = 0;
    for (const BoardData& b : r.boards) n += b.events + b.samples;
    return n;
}

void read_waveforms(Run& r) {
    // The buffer holds wave_length times 16384 slots: a wave_length of 2 gives 32768 slots and
    // 32767 kept samples.
    const unsigned int slots = r.settings.wave_length * 16384u;
    for (BoardData& b : r.boards) {
        b.wave.assign(slots, 0);
        unsigned int size = slots;
        check(getWaveData(r.address(b), b.index, b.wave.data(), size),
              "reading the waveform of " + r.board_name(b));
        // The board never fills the buffer's last slot.
        b.wave.resize(slots - 1);
    }
}

// --- Regions of interest ------------------------------------------------------------

struct RoiSum {
    uint64_t counts = 0;
    double live_s = 0;
    // A region with no live time reports a rate of 0 rather than dividing by zero.
    double rate() const { return live_s > 0 ? static_cast<double>(counts) / live_s : 0.0; }
};

template <class Bins>
uint64_t sum_bins(const Bins& bins, const BoardRoi& roi) {
    uint64_t total = 0;
    // Both ends are inclusive, and bins past the end of the data are skipped: a region 100-5000 on
    // 4096 bins sums bins 100 to 4095.
    for (unsigned int k = roi.first; k <= roi.last && k < bins.size(); ++k) total += bins[k];
    return total;
}

// Spectrum mode sums the region over the single spectrum and takes its live time. Otherwise the
// region and the live time are summed over every map point, so the rate is counts per second of
// live time across the whole map.
std::vector<RoiSum> roi_sums(const Run& r, const BoardData& b) {
    std::vector<RoiSum> sums;
    for (const BoardRoi& roi : b.rois) {
        RoiSum s;
        if (std::string(r.mode->name) == "spectrum") {
            s.counts = sum_bins(b.bins, roi);
            // live_time is in microseconds: 2500000 gives 2.5 s.
            s.live_s = static_cast<double>(b.stats.live_time) / 1e6;
        } else {
            for (const vxnnexus::MapPoint& p : b.points) {
                s.counts += sum_bins(p.bins, roi);
                s.live_s += p.live_time_us / 1e6;
            }
        }
        sums.push_back(s);
    }
    return sums;
}

std::string roi_text(const Run& r, const BoardData& b) {
    std::ostringstream o;
    o.setf(std::ios::fixed);
    const std::vector<RoiSum> sums = roi_sums(r, b);
    for (std::size_t i = 0; i < b.rois.size(); ++i) {
        const BoardRoi& roi = b.rois[i];
        o << (i == 0 ? "" : "; ") << "ROI " << roi.name << " (bins " << roi.first << "-"
          << roi.last;
        // keV limits are shown only for a calibrated board and come from the region itself, not
        // from the calibration.
        if (b.calibration.calibrated()) {
            o.precision(3);
            o << ", " << roi.from_keV << "-" << roi.to_keV << " keV";
        }
        // Precision is set back to 1 for each region, since the keV part may have set it to 3.
        o.precision(1);
        o << ") " << sums[i].counts << " counts, " << sums[i].rate() << " cps";
    }
    return o.str();
}

// --- Summaries ----------------------------------------------------------------------

std::string seconds(double microseconds) {
    // Microseconds to seconds with six decimals: 1500000 gives "1.500000 s".
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(6);
    o << microseconds / 1e6 << " s";
    return o.str();
}

// Map: statistics summed over the points.
std::string map_stats_text(const BoardData& b) {
    // ICR is averaged weighted by each point's live time, and OCR by each point's real time. A
    // point at 10 kcps over 1 s and one at 20 kcps over 3 s of live time give an ICR of 17.5 kcps.
    // Dead time comes from the summed live and real times.
    double real = 0, live = 0, in = 0, out = 0;
    for (const vxnnexus::MapPoint& p : b.points) {
        real += p.real_time_us;
        live += p.live_time_us;
        in += p.icr_kcps * p.live_time_us;
        out += p.ocr_kcps * p.real_time_us;
    }
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(3);
    o << b.points.size() << " points, real time " << seconds(real) << ", live time "
      << seconds(live) << ", ICR " << (live > 0 ? in / live : 0.0) << " kcps, OCR "
      << (real > 0 ? out / real : 0.0) << " kcps, dead time "
      << (real > 0 ? 100.0 * (1.0 - live / real) : 0.0) << " %";
    return o.str();
}

void spectrum_summary(std::ostream& out, const Run& r, const BoardData& b) {
    uint64_t total = 0;
    // The noise peak at the bottom of the scale is no line.
    const unsigned int noise = static_cast<unsigned int>(b.bins.size() / 64);
    unsigned int peak = noise;
    for (unsigned int k = 0; k < b.bins.size(); ++k) {
        total += b.bins[k];
        // The comparison is strict, so on a tie the lower bin stays the peak.
        if (k > noise && b.bins[k] > b.bins[peak])
            peak = k;
    }
    out << total << " counts";
    if (total > 0) {
        out << ", strongest line at bin " << peak;
        if (b.calibration.calibrated()) {
            std::ostringstream e;
            e.setf(std::ios::fixed);
            e.precision(3);
            e << " (" << b.calibration.keV(peak) << " keV)";
            out << e.str();
        }
    }
    if (b.have_stats)
        out << ", " << stats_text(b.stats);
    if (!b.rois.empty())
        out << "; " << roi_text(r, b);
}

void map_summary(std::ostream& out, const Run& r, const BoardData& b) {
    out << map_stats_text(b);
    if (!b.rois.empty())
        out << "; " << roi_text(r, b);
}

void list_summary(std::ostream& out, const Run&, const BoardData& b) {
    out << b.events << " events";
    if (b.have_stats)
        out << ", " << stats_text(b.stats);
}

void listwave_summary(std::ostream& out, const Run&, const BoardData& b) {
    out << b.events << " events with " << b.samples << " waveform samples";
    if (b.have_stats)
        out << ", " << stats_text(b.stats);
}

void waveform_summary(std::ostream& out, const Run&, const BoardData& b) {
    // b.wave was trimmed to one less than the buffer, so adding 1 gives the buffer size back.
    out << b.wave.size() << " samples (a buffer of " << b.wave.size() + 1
        << " slots, whose last the board never fills)";
}

// --- CSV rows -----------------------------------------------------------------------

// A list's CSV may take seconds: a Ctrl-C while it is written ends it there,
// with what was written (looked at every 65536 rows).
void row_written(const Run& r, uint64_t& rows) {
    // rows & 0xFFFF is 0 at every 65536th row. Signals are compared with the count taken before
    // writing began, so a signal received earlier does not also cut the CSV.
    if ((++rows & 0xFFFF) == 0 && interrupt::count() > r.signals_before_writing)
        throw CutShort{rows};
}

bool several_chains(const Run& r) {
    return r.chains.size() > 1;
}

// The first columns of a row of one board: "board" alone, or "chain,board"
// when the run has several chains.
std::string board_columns(const Run& r) {
    return several_chains(r) ? "chain,board" : "board";
}
// Must match board_columns: with several chains the address and a comma go before the index, as in
// "ADDR,3".
std::string board_cells(const Run& r, const BoardData& b) {
    return (several_chains(r) ? r.chains[b.chain].address + "," : std::string()) +
           std::to_string(b.index);
}

// Names one board's column in the spectrum, waveform and map-line data; gnuplot reads it back
// through columnhead.
std::string column_name(const Run& r, const BoardData& b) {
    return several_chains(r) ? r.chains[b.chain].address + ":board" + std::to_string(b.index)
                             : "board" + std::to_string(b.index);
}

// Every board's bins must hold r.options.bins entries, as read_spectra makes them; the rows are
// indexed by that count.
void spectrum_csv(std::ostream& csv, const Run& r) {
    csv << "bin";
    for (const BoardData& b : r.boards) csv << "," << column_name(r, b);
    // Energies follow the counts, one column per calibrated board.
    for (const BoardData& b : r.boards)
        if (b.calibration.calibrated())
            csv << ",energy_keV_" << column_name(r, b);
    csv << "\n";
    for (unsigned int k = 0; k < r.options.bins; ++k) {
        csv << k;
        for (const BoardData& b : r.boards) csv << "," << b.bins[k];
        for (const BoardData& b : r.boards)
            if (b.calibration.calibrated())
                csv << "," << b.calibration.keV(k);
        csv << "\n";
    }
}

void map_csv(std::ostream& csv, const Run& r) {
    // The header lists one column per bin, so every row's bins must have r.options.bins entries,
    // as drain_map copies them.
    csv << board_columns(r) << ",point,real_time_us,live_time_us,icr_kcps,ocr_kcps,counts";
    for (unsigned int k = 0; k < r.options.bins; ++k) csv << ",bin" << k;
    csv << "\n";
    uint64_t rows = 0;
    for (const BoardData& b : r.boards)
        for (const vxnnexus::MapPoint& p : b.points) {
            row_written(r, rows);
            uint64_t counts = 0;
            for (unsigned short c : p.bins) counts += c;
            csv << board_cells(r, b) << "," << p.id << "," << p.real_time_us << ","
                << p.live_time_us << "," << p.icr_kcps << "," << p.ocr_kcps << "," << counts;
            for (unsigned short c : p.bins) csv << "," << c;
            csv << "\n";
        }
}

// Selects the 46 bits above a unit's low 16 bits, which the CSV writes as the timestamp.
constexpr uint64_t timestamp_mask = (1ull << 46) - 1;

void list_csv(std::ostream& csv, const Run& r) {
    csv << board_columns(r) << ",timestamp_10ns,energy\n";
    uint64_t rows = 0;
    for (const BoardData& b : r.boards) {
        const std::string cells = board_cells(r, b);
        for (unsigned long e : b.units) {
            row_written(r, rows);
            // A unit 0x0000000500000123 gives timestamp 0x50000 (327680) and energy 0x123 (291).
            csv << cells << "," << ((e >> 16) & timestamp_mask) << "," << (e & 0xFFFF) << "\n";
        }
    }
}

void listwave_csv(std::ostream& csv, const Run& r) {
    csv << board_columns(r) << ",event,timestamp_10ns,energy,sample_index,sample\n";
    uint64_t rows = 0;
    for (const BoardData& b : r.boards) {
        const std::string cells = board_cells(r, b);
        // event starts at -1 so the first event unit is numbered 0. Sample units that come before
        // any event are written with -1.
        long event = -1;
        for (unsigned long u : b.units) {
            row_written(r, rows);
            if ((u >> 62 & 1) == 0) {
                ++event;
                csv << cells << "," << event << "," << ((u >> 16) & timestamp_mask) << ","
                    << (u & 0xFFFF) << ",,\n";
            } else {
                // Sample units leave timestamp and energy empty and write bits 16 to 26 as
                // sample_index and the low 16 bits as sample.
                csv << cells << "," << event << ",,," << ((u >> 16) & 0x7FF) << "," << (u & 0xFFFF)
                    << "\n";
            }
        }
    }
}

void waveform_csv(std::ostream& csv, const Run& r) {
    csv << "sample";
    for (const BoardData& b : r.boards) csv << "," << column_name(r, b);
    csv << "\n";
    // The row count is taken from the first board, since read_waveforms gives every board the same
    // length.
    const std::size_t n = r.boards.empty() ? 0 : r.boards.front().wave.size();
    for (std::size_t k = 0; k < n; ++k) {
        csv << k;
        for (const BoardData& b : r.boards) csv << "," << b.wave[k];
        csv << "\n";
    }
}

// --- The file at the end ------------------------------------------------------------

std::vector<vxnnexus::RoiResult> roi_results(const Run& r, const BoardData& b) {
    std::vector<vxnnexus::RoiResult> results;
    const std::vector<RoiSum> sums = roi_sums(r, b);
    for (std::size_t i = 0; i < b.rois.size(); ++i)
        results.push_back({b.rois[i].name, sums[i].counts, sums[i].rate()});
    return results;
}

void file_statistics(Run& r) {
    for (const BoardData& b : r.boards)
        if (b.have_stats)
            r.file->write_statistics(b.file_key, b.stats);
}

void spectrum_file(Run& r) {
    for (const BoardData& b : r.boards) {
        // Counts are widened to 64-bit for the file writer.
        r.file->write_spectrum(b.file_key, std::vector<uint64_t>(b.bins.begin(), b.bins.end()));
        r.file->write_rois(b.file_key, roi_results(r, b));
    }
    file_statistics(r);
}

void map_file(Run& r) {
    vxnnexus::Grid grid;
    grid.cols = r.options.grid_cols;
    grid.rows = r.options.grid_rows;
    grid.snake = r.options.snake;
    for (const BoardData& b : r.boards) {
        // A grid is passed only when --grid set its column count; otherwise nullptr is passed.
        r.file->write_map(b.file_key, b.points, grid.cols != 0 ? &grid : nullptr);
        r.file->write_rois(b.file_key, roi_results(r, b));
    }
}

void units_file(Run& r) {
    file_statistics(r);
}

void waveform_file(Run& r) {
    // One sample per tick of the 8 ns processing clock, times the decimation.
    const double period_us = 0.008 * r.settings.wave_decimation;
    for (const BoardData& b : r.boards)
        r.file->write_waveform(b.file_key, std::vector<uint16_t>(b.wave.begin(), b.wave.end()),
                               period_us);
}

// --- Plots --------------------------------------------------------------------------

std::string plot_title(const Run& r) {
    return std::string(r.mode->name) + " of " + r.identifiers() + ", " + r.date;
}

std::vector<PlotSpec> spectrum_plots(const Run& r) {
    PlotSpec p;
    p.title = plot_title(r);
    std::ostringstream data;
    spectrum_csv(data, r);
    p.data = data.str();
    // Energy on the x axis when every board is calibrated.
    bool calibrated = !r.boards.empty();
    for (const BoardData& b : r.boards) calibrated = calibrated && b.calibration.calibrated();
    p.xlabel = calibrated ? "energy (keV)" : "bin";
    p.ylabel = "counts";
    p.logscale_y = true;
    p.style = "steps";
    const std::size_t n = r.boards.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string c = std::to_string(i + 2);
        // spectrum_csv writes the n count columns first and then the energies, so board i's energy
        // is column i+2+n. This holds only when every board is calibrated, which the flag ensures.
        const std::string x = calibrated ? "$" + std::to_string(i + 2 + n) : "1";
        // Zero counts are plotted as NaN because the y axis is logarithmic.
        p.curves.push_back(
            {"(" + x + "):($" + c + " > 0 ? $" + c + " : NaN)", "columnhead(" + c + ")"});
    }
    return {p};
}

// The points of a board in grid order: rows of `cols` values of `value(p)`,
// every second row backwards on a serpentine scan; missing points are 0.
template <class Value>
std::string grid_matrix(const Run& r, const BoardData& b, Value value) {
    const unsigned int cols = r.options.grid_cols, rows = r.options.grid_rows;
    std::vector<double> cells(static_cast<std::size_t>(cols) * rows, 0.0);
    // Points beyond cols×rows are dropped, and cells without a point stay 0.
    for (std::size_t k = 0; k < b.points.size() && k < cells.size(); ++k) {
        const std::size_t row = k / cols;
        std::size_t col = k % cols;
        // On a serpentine scan odd rows are mirrored: with 4 columns, point 5 (row 1, column 1)
        // lands in column 2.
        if (r.options.snake && row % 2 == 1)
            col = cols - 1 - col;
        cells[row * cols + col] = value(b.points[k]);
    }
    std::ostringstream o;
    // Written as one line per row of space-separated values, the matrix form the image plots read.
    for (unsigned int row = 0; row < rows; ++row) {
        for (unsigned int col = 0; col < cols; ++col)
            o << (col == 0 ? "" : " ") << cells[static_cast<std::size_t>(row) * cols + col];
        o << "\n";
    }
    return o.str();
}

std::vector<PlotSpec> map_plots(const Run& r) {
    // Without --grid, one line plot of each board's total counts per point. A board with fewer
    // points than the longest gets NaN there, so no value is drawn.
    if (r.options.grid_cols == 0) {
        PlotSpec p;
        p.title = plot_title(r);
        p.xlabel = "map point";
        p.ylabel = "counts per point";
        p.style = "linespoints";
        std::ostringstream data;
        data << "point";
        for (const BoardData& b : r.boards) data << "," << column_name(r, b);
        data << "\n";
        std::size_t points = 0;
        for (const BoardData& b : r.boards) points = std::max(points, b.points.size());
        for (std::size_t k = 0; k < points; ++k) {
            data << k;
            for (const BoardData& b : r.boards) {
                data << ",";
                if (k < b.points.size()) {
                    uint64_t counts = 0;
                    for (unsigned short c : b.points[k].bins) counts += c;
                    data << counts;
                } else {
                    data << "NaN";
                }
            }
            data << "\n";
        }
        p.data = data.str();
        for (std::size_t i = 0; i < r.boards.size(); ++i) {
            const std::string c = std::to_string(i + 2);
            p.curves.push_back({"1:" + c, "columnhead(" + c + ")"});
        }
        return {p};
    }
    // A grid: a heat map of the counts per point, and one per region.
    std::vector<PlotSpec> plots;
    // One heat map of all counts per board, followed by one per region of interest of that board.
    for (const BoardData& b : r.boards) {
        const std::string board = board_label(r, b);
        PlotSpec total;
        total.name = board;
        total.image = true;
        total.title = plot_title(r) + ", " + r.board_name(b) + ", all counts";
        total.xlabel = "column";
        total.ylabel = "row";
        total.cblabel = "counts";
        total.data = grid_matrix(r, b, [](const vxnnexus::MapPoint& p) {
            double counts = 0;
            for (unsigned short c : p.bins) counts += c;
            return counts;
        });
        plots.push_back(total);
        for (const BoardRoi& roi : b.rois) {
            // Copies the total's labels and image flag; only the name, title and data change.
            PlotSpec image = total;
            image.name = "roi_" + roi.name + "_" + board;
            image.title = plot_title(r) + ", " + r.board_name(b) + ", ROI " + roi.name;
            image.data = grid_matrix(r, b, [&roi](const vxnnexus::MapPoint& p) {
                return static_cast<double>(sum_bins(p.bins, roi));
            });
            plots.push_back(image);
        }
    }
    return plots;
}

std::vector<PlotSpec> waveform_plots(const Run& r) {
    PlotSpec p;
    p.title = plot_title(r);
    std::ostringstream data;
    waveform_csv(data, r);
    p.data = data.str();
    p.xlabel = "sample";
    p.ylabel = "ADC value";
    for (std::size_t i = 0; i < r.boards.size(); ++i) {
        const std::string c = std::to_string(i + 2);
        p.curves.push_back({"1:" + c, "columnhead(" + c + ")"});
    }
    return {p};
}

std::vector<PlotSpec> no_plots(const Run&) {
    return {};
}

// --- Starting and ending ------------------------------------------------------------

void spectrum_start(Run& r, Session& s) {
    await_answer(
        s,
        start(r.identifiers().c_str(), r.options.time, static_cast<unsigned short>(r.options.bins)),
        "starting the acquisition");
}

uint64_t spectrum_poll(Run& r) {
    // Returns the total counts over every board, recounted from the full spectra on each poll.
    read_spectra(r);
    uint64_t total = 0;
    for (const BoardData& b : r.boards)
        for (unsigned long c : b.bins) total += c;
    return total;
}

bool spectrum_finished(Run& r, Session&) {
    return all_last_data(r);
}

void map_start(Run& r, Session& s) {
    await_answer(s,
                 start_map(r.identifiers().c_str(), r.map_point_ms, r.options.points,
                           static_cast<unsigned short>(r.options.bins)),
                 "starting the map");
}

uint64_t map_poll(Run& r) {
    drain_map(r);
    uint64_t n = 0;
    // The count of map points kept so far over every board.
    for (const BoardData& b : r.boards) n += b.points.size();
    return n;
}

bool map_finished(Run& r, Session&) {
    if (!all_last_data(r))
        return false;
    // After the last data mark, one more drain picks up points that arrived between the last poll
    // and the mark.
    drain_map(r);
    return true;
}

void list_start(Run& r, Session& s) {
    await_answer(s, start_list(r.identifiers().c_str(), r.options.time),
                 "starting the list acquisition");
}

uint64_t list_poll(Run& r) {
    drain_units(r, false);
    return unit_count(r);
}

bool list_finished(Run& r, Session&) {
    if (!all_last_data(r))
        return false;
    // A final drain after the last data mark, for the same reason as in map_finished.
    drain_units(r, false);
    return true;
}

void waveform_start(Run& r, Session& s) {
    const Settings& st = r.settings;
    await_answer(
        s,
        start_waveform(r.identifiers().c_str(), 3, static_cast<unsigned short>(st.wave_decimation),
                       st.wave_trigger_mask, st.wave_trigger_level, r.options.time,
                       static_cast<unsigned short>(st.wave_length)),
        "starting the waveform");
}

uint64_t waveform_poll(Run& r) {
    uint64_t samples = 0;
    // The count includes the never-filled last slot.
    for (const BoardData& b : r.boards) samples += std::max(available(r, b), 1u) - 1;
    return samples;
}

bool waveform_finished(Run& r, Session&) {
    // Finished only when every board holds a full buffer; the first short board ends the test.
    const unsigned int slots = r.settings.wave_length * 16384u;
    for (const BoardData& b : r.boards)
        if (available(r, b) < slots)
            return false;
    return true;
}

void listwave_start(Run& r, Session&) {
    const Settings& st = r.settings;
    // The list-wave start is done by the call itself: no answer follows.
    check(start_listwave(r.identifiers().c_str(), r.options.time,
                         static_cast<unsigned short>(st.listwave_decimation),
                         static_cast<unsigned short>(st.listwave_length),
                         static_cast<unsigned short>(st.listwave_extra)) != 0,
          "starting the list-wave acquisition");
}

uint64_t listwave_poll(Run& r) {
    drain_units(r, true);
    return unit_count(r);
}

// List-wave data carry no end mark: the acquisition is over when every
// master stopped acquiring and no more data came for half a second.
bool listwave_finished(Run& r, Session& s) {
    // Before the acquisition time has passed, nothing is read or asked.
    if (r.since_start() < r.options.time)
        return false;
    drain_units(r, true);
    // Any new unit restarts the half-second quiet window.
    if (unit_count(r) != r.units_seen) {
        r.units_seen = unit_count(r);
        r.quiet_since = clock_type::now();
        return false;
    }
    if (clock_type::now() - r.quiet_since < 500ms)
        return false;
    for (const ChainData& c : r.chains) {
        // Each chain's master is asked in turn. An empty answer or a nonzero first word counts as
        // still acquiring.
        const Answer a = await_answer(s, isRunning_system(c.address.c_str(), 0),
                                      "asking the master of " + c.address + " for its state");
        if (a.words.empty() || a.words[0] != 0)
            return false;
    }
    return true;
}

void spectrum_rest(Run& r) {
    read_spectra(r);
}
void list_rest(Run& r) {
    drain_units(r, false);
}
void listwave_rest(Run& r) {
    drain_units(r, true);
}

// The third to fifth fields are flags read through Mode. Waveform data are read only by the final
// read, and map's final read is its drain.
const Mode modes[] = {
    {"spectrum", "counts", true, false, true, spectrum_start, spectrum_poll, spectrum_finished,
     spectrum_rest, spectrum_summary, spectrum_csv, spectrum_file, spectrum_plots},
    {"map", "points", true, false, true, map_start, map_poll, map_finished, drain_map, map_summary,
     map_csv, map_file, map_plots},
    {"list", "events", false, true, false, list_start, list_poll, list_finished, list_rest,
     list_summary, list_csv, units_file, no_plots},
    {"waveform", "samples", false, false, true, waveform_start, waveform_poll, waveform_finished,
     read_waveforms, waveform_summary, waveform_csv, waveform_file, waveform_plots},
    {"listwave", "units", false, true, false, listwave_start, listwave_poll, listwave_finished,
     listwave_rest, listwave_summary, listwave_csv, units_file, no_plots},
};

}  // namespace

// Returns nullptr for a name not in the table; the names match the choices main allows for --mode.
const Mode* find_mode(const std::string& name) {
    for (const Mode& m : modes)
        if (name == m.name)
            return &m;
    return nullptr;
}

std::string stats_text(const statistics& s) {
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(3);
    o << "real time " << seconds(static_cast<double>(s.real_time));
    // Dead time is derived from real and live time: 2 s real and 1.5 s live give 25 %.
    if (s.live_time <= s.real_time) {
        const double dead =
            s.real_time > 0 ? 100.0 * (1.0 - static_cast<double>(s.live_time) / s.real_time) : 0.0;
        o << ", live time " << seconds(static_cast<double>(s.live_time)) << ", ICR " << s.ICR
          << " kcps, OCR " << s.OCR << " kcps, dead time " << dead << " %";
    } else {
        // The live time wraps when the dead-time counter runs past the real
        // time: neither it nor the input rate can be told.
        o << ", live time unknown (dead-time counter past the real time), OCR " << s.OCR << " kcps";
    }
    // detected and measured are printed whether or not the live time could be trusted.
    o << ", detected " << s.detected << ", measured " << s.measured;
    return o.str();
}

}  // namespace vxntool
