#include "acquire.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "VXN_DPP.h"
#include "output.h"
#include "session.h"
#include "settings.h"

namespace vxntool {

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// --- Interruption -------------------------------------------------------------

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int s) {
    stop_signal = s;
}

// Ctrl-C (or SIGTERM) asks the acquisition to stop and the data that arrived
// to be written; a second one ends the program at once (SA_RESETHAND).
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// --- Progress on standard error -------------------------------------------------

class Progress {
  public:
    Progress() : on_(isatty(STDERR_FILENO) == 1) {}
    void show(double elapsed, double total, uint64_t amount, const char* unit) {
        if (!on_)
            return;
        const int width = 30;
        const double part = total > 0 ? std::min(1.0, elapsed / total) : 1.0;
        const int filled = static_cast<int>(part * width);
        std::fprintf(stderr, "\r  [%s%s] %6.1f / %.1f s  %llu %s ",
                     std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                     elapsed, total, static_cast<unsigned long long>(amount), unit);
        std::fflush(stderr);
        shown_ = true;
    }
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

// --- What was acquired ------------------------------------------------------------

struct MapPoint {
    unsigned int id = 0;
    double rates[4] = {0, 0, 0, 0};  // period, live time (us), ICR, OCR (counts per ms)
    std::vector<unsigned short> bins;
};

struct BoardData {
    unsigned short index = 0;
    std::string firmware;
    statistics stats{};
    bool have_stats = false;
    std::vector<unsigned long> bins;   // spectrum
    std::vector<MapPoint> points;      // map
    std::vector<unsigned long> units;  // list events, list-wave units
    std::vector<unsigned short> wave;  // waveform
};

enum class Outcome { complete, interrupted, overdue };

struct Run {
    AcquireOptions options;
    Settings settings;
    std::string address;
    unsigned short chain_boards = 0;
    std::vector<BoardData> boards;
    std::string date;
    Outcome outcome = Outcome::complete;
    unsigned int map_point_ms = 0;
    double started = 0;  // seconds on the run clock when the boards started
    clock_type::time_point t0;

    const char* id() const { return address.c_str(); }
    double elapsed() const { return std::chrono::duration<double>(clock_type::now() - t0).count(); }
};

bool last_data(const Run& r, unsigned short board) {
    bool received = false;
    return isLastDataReceived(r.id(), board, received) && received;
}

bool all_last_data(const Run& r) {
    for (const BoardData& b : r.boards)
        if (!last_data(r, b.index))
            return false;
    return true;
}

unsigned int available(const Run& r, unsigned short board) {
    unsigned int count = 0;
    check(getAvailableData(r.id(), board, count),
          "asking board " + std::to_string(board) + " for its data");
    return count;
}

// The data that arrived, taken out of the library's stores; each mode's own.
void read_spectra(Run& r) {
    for (BoardData& b : r.boards) {
        b.bins.assign(r.options.bins, 0);
        unsigned int id = 0, size = r.options.bins;
        statistics s{};
        check(getData(r.id(), b.index, b.bins.data(), id, s, size),
              "reading the spectrum of board " + std::to_string(b.index));
        // No record yet leaves the statistics untouched: all zero.
        b.stats = s;
        b.have_stats = s.real_time != 0;
    }
}

uint64_t spectrum_counts(const Run& r) {
    uint64_t total = 0;
    for (const BoardData& b : r.boards)
        for (unsigned long c : b.bins) total += c;
    return total;
}

void drain_map(Run& r) {
    for (BoardData& b : r.boards) {
        unsigned int count = available(r, b.index);
        if (count == 0)
            continue;
        const unsigned int bins = r.options.bins;
        std::vector<unsigned short> data(static_cast<std::size_t>(count) * bins);
        std::vector<unsigned int> ids(count);
        std::vector<double> rates(4 * static_cast<std::size_t>(count));
        std::vector<unsigned long> counters(22 * static_cast<std::size_t>(count));
        unsigned int size = bins;
        check(getAllData(r.id(), b.index, data.data(), ids.data(), rates.data(), counters.data(),
                         size, count),
              "reading the map of board " + std::to_string(b.index));
        for (unsigned int k = 0; k < count; ++k) {
            MapPoint p;
            p.id = ids[k];
            std::copy(rates.begin() + 4 * k, rates.begin() + 4 * k + 4, p.rates);
            p.bins.assign(data.begin() + static_cast<std::ptrdiff_t>(k) * bins,
                          data.begin() + static_cast<std::ptrdiff_t>(k + 1) * bins);
            b.points.push_back(std::move(p));
        }
    }
}

// List and list-wave: every event or unit waiting, with the statistics of
// the last statistics packet.
void drain_units(Run& r, bool listwave) {
    for (BoardData& b : r.boards) {
        for (;;) {
            unsigned int count = available(r, b.index);
            if (count == 0)
                break;
            const std::size_t before = b.units.size();
            b.units.resize(before + count);
            unsigned int id = 0;
            statistics s = b.stats;
            bool ok;
            if (listwave) {
                unsigned long unused = 0;
                ok = getListWaveData(r.id(), b.index, b.units.data() + before, &unused, id, s,
                                     count);
            } else {
                ok = getData(r.id(), b.index, b.units.data() + before, id, s, count);
            }
            if (!ok) {
                b.units.resize(before);
                check(false, "reading the events of board " + std::to_string(b.index));
            }
            b.units.resize(before + count);
            b.stats = s;
            b.have_stats = s.real_time != 0;
        }
    }
}

uint64_t unit_count(const Run& r) {
    uint64_t n = 0;
    for (const BoardData& b : r.boards) n += b.units.size();
    return n;
}

void read_waveforms(Run& r) {
    const unsigned int slots = r.settings.wave_length * 16384u;
    for (BoardData& b : r.boards) {
        b.wave.assign(slots, 0);
        unsigned int size = slots;
        check(getWaveData(r.id(), b.index, b.wave.data(), size),
              "reading the waveform of board " + std::to_string(b.index));
        // The board never fills the buffer's last slot.
        b.wave.resize(slots - 1);
    }
}

// --- The acquisition --------------------------------------------------------------

// Polls until `finished` says so, the user stops, or the boards are overdue.
template <class Finished, class Poll>
Outcome wait_for_end(Run& r, Session&, Finished finished, Poll poll, const char* unit) {
    Progress progress;
    const double total = r.options.time;
    // The boards' own clock starts with the acquisition; allow for the
    // stream's delay and the library's polling before calling them overdue.
    const double overdue = total + 15.0;
    auto next_poll = clock_type::now();
    uint64_t amount = 0;
    for (;;) {
        if (stop_signal != 0)
            return Outcome::interrupted;
        const double elapsed = r.elapsed() - r.started;
        if (clock_type::now() >= next_poll) {
            amount = poll();
            next_poll = clock_type::now() + 250ms;
        }
        progress.show(std::min(elapsed, total), total, amount, unit);
        if (finished()) {
            progress.show(std::min(elapsed, total), total, poll(), unit);
            return Outcome::complete;
        }
        if (elapsed > overdue)
            return Outcome::overdue;
        std::this_thread::sleep_for(20ms);
    }
}

void wait_last_data(const Run& r, std::chrono::milliseconds limit) {
    const auto until = clock_type::now() + limit;
    while (clock_type::now() < until && !all_last_data(r)) std::this_thread::sleep_for(20ms);
}

// Starts the acquisition of the mode and waits for its end, the user's stop
// or the boards' silence.
void run_until_end(Run& r, Session& session) {
    const AcquireOptions& o = r.options;
    const std::string& mode = o.mode;
    if (mode == "spectrum") {
        session.wait_answer(start(r.id(), o.time, static_cast<unsigned short>(o.bins)),
                            "starting the acquisition");
        r.outcome = wait_for_end(
            r, session, [&] { return all_last_data(r); },
            [&] {
                read_spectra(r);
                return spectrum_counts(r);
            },
            "counts");
    } else if (mode == "map") {
        session.wait_answer(
            start_map(r.id(), r.map_point_ms, o.points, static_cast<unsigned short>(o.bins)),
            "starting the map");
        r.outcome = wait_for_end(
            r, session,
            [&] {
                if (!all_last_data(r))
                    return false;
                drain_map(r);
                return true;
            },
            [&] {
                drain_map(r);
                uint64_t n = 0;
                for (const BoardData& b : r.boards) n += b.points.size();
                return n;
            },
            "points");
    } else if (mode == "list") {
        session.wait_answer(start_list(r.id(), o.time), "starting the list acquisition");
        r.outcome = wait_for_end(
            r, session,
            [&] {
                if (!all_last_data(r))
                    return false;
                drain_units(r, false);
                return true;
            },
            [&] {
                drain_units(r, false);
                return unit_count(r);
            },
            "events");
    } else if (mode == "waveform") {
        const Settings& s = r.settings;
        session.wait_answer(
            start_waveform(r.id(), 3, static_cast<unsigned short>(s.wave_decimation),
                           s.wave_trigger_mask, s.wave_trigger_level, o.time,
                           static_cast<unsigned short>(s.wave_length)),
            "starting the waveform");
        const unsigned int slots = s.wave_length * 16384u;
        uint64_t samples = 0;
        r.outcome = wait_for_end(
            r, session,
            [&] {
                for (const BoardData& b : r.boards)
                    if (available(r, b.index) < slots)
                        return false;
                return true;
            },
            [&] {
                samples = 0;
                // The count includes the never-filled last slot.
                for (const BoardData& b : r.boards) samples += available(r, b.index) - 1;
                return samples;
            },
            "samples");
    } else {  // listwave
        const Settings& s = r.settings;
        // The list-wave start is done by the call itself: no answer follows.
        check(start_listwave(r.id(), o.time, static_cast<unsigned short>(s.listwave_decimation),
                             static_cast<unsigned short>(s.listwave_length),
                             static_cast<unsigned short>(s.listwave_extra)) != 0,
              "starting the list-wave acquisition");
        // List-wave data carry no end mark: the acquisition is over when the
        // master stops acquiring and no more data comes.
        auto quiet_since = clock_type::now();
        uint64_t seen = 0;
        r.outcome = wait_for_end(
            r, session,
            [&] {
                if (r.elapsed() - r.started < o.time)
                    return false;
                drain_units(r, true);
                if (unit_count(r) != seen) {
                    seen = unit_count(r);
                    quiet_since = clock_type::now();
                    return false;
                }
                if (clock_type::now() - quiet_since < 500ms)
                    return false;
                const Answer a =
                    session.wait_answer(isRunning_system(r.id(), 0), "asking the master's state");
                return !a.words.empty() && a.words[0] == 0;
            },
            [&] {
                drain_units(r, true);
                return unit_count(r);
            },
            "units");
    }
}

void acquire(Run& r, Session& session) {
    catch_stop_signals();
    r.started = r.elapsed();
    try {
        run_until_end(r, session);
    } catch (...) {
        // Boards left acquiring would go on sending into a library that no
        // longer reads: stop them before reporting.
        stop(r.id());
        throw;
    }
    const std::string& mode = r.options.mode;
    // Stopping also lets the library rescan the chains again; after an
    // interruption it makes every board send its last data at once.
    try {
        session.wait_answer(stop(r.id()), "stopping the acquisition", 10s);
    } catch (const Failure& e) {
        std::cerr << "vxn-dpp: " << e.what() << "\n";
    }
    if (r.outcome != Outcome::complete && mode != "waveform" && mode != "listwave")
        wait_last_data(r, 3000ms);
    if (mode == "spectrum")
        read_spectra(r);
    else if (mode == "map")
        drain_map(r);
    else if (mode == "list")
        drain_units(r, false);
    else if (mode == "listwave")
        drain_units(r, true);
    else
        read_waveforms(r);
}

// --- Writing ------------------------------------------------------------------------

std::string seconds(uint64_t microseconds) {
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(6);
    o << static_cast<double>(microseconds) / 1e6 << " s";
    return o.str();
}

std::string stats_text(const statistics& s) {
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(3);
    const double dead =
        s.real_time > 0 ? 100.0 * (1.0 - static_cast<double>(s.live_time) / s.real_time) : 0.0;
    o << "real time " << seconds(s.real_time) << ", live time " << seconds(s.live_time) << ", ICR "
      << s.ICR << " kcps, OCR " << s.OCR << " kcps, dead time " << dead << " %, detected "
      << s.detected << ", measured " << s.measured;
    return o.str();
}

// Map: statistics summed over the points.
std::string map_stats_text(const BoardData& b) {
    double real = 0, live = 0, in = 0, out = 0;
    for (const MapPoint& p : b.points) {
        real += p.rates[0];
        live += p.rates[1];
        in += p.rates[2] * p.rates[1];
        out += p.rates[3] * p.rates[0];
    }
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(3);
    o << b.points.size() << " points, real time " << seconds(static_cast<uint64_t>(real))
      << ", live time " << seconds(static_cast<uint64_t>(live)) << ", ICR "
      << (live > 0 ? in / live : 0.0) << " kcps, OCR " << (real > 0 ? out / real : 0.0)
      << " kcps, dead time " << (real > 0 ? 100.0 * (1.0 - live / real) : 0.0) << " %";
    return o.str();
}

void write_header(std::ostream& csv, const Run& r) {
    const AcquireOptions& o = r.options;
    std::string boards;
    for (const BoardData& b : r.boards)
        boards += (boards.empty() ? "" : ",") + std::to_string(b.index);
    csv << "# vxn-dpp " << tool_version() << " acquire\n"
        << "# date: " << r.date << "\n"
        << "# address: " << r.address << "\n"
        << "# boards: " << boards << " (chain of " << r.chain_boards << ")\n";
    for (const BoardData& b : r.boards)
        csv << "# firmware board " << b.index << ": " << b.firmware << "\n";
    csv << "# mode: " << o.mode << "\n"
        << "# time: " << o.time << " s\n";
    if (o.mode == "spectrum" || o.mode == "map")
        csv << "# bins: " << o.bins << "\n";
    if (o.mode == "map")
        csv << "# points: " << o.points << " of " << r.map_point_ms << " ms\n";
    if (o.mode == "waveform")
        csv << "# waveform: decimation " << r.settings.wave_decimation << ", trigger mask "
            << r.settings.wave_trigger_mask << ", trigger level " << r.settings.wave_trigger_level
            << ", buffer " << r.settings.wave_length * 16384u << " slots, "
            << r.settings.wave_length * 16384u - 1
            << " samples (the board never fills the last slot)\n";
    if (o.mode == "listwave")
        csv << "# listwave: decimation " << r.settings.listwave_decimation << ", length "
            << r.settings.listwave_length << " samples per event, extra "
            << r.settings.listwave_extra << "\n";
    csv << "# settings: " << r.settings.source << ": " << settings_summary(r.settings) << "\n";
    if (r.outcome == Outcome::interrupted)
        csv << "# interrupted: stopped by the user; the data that arrived until then\n";
    else if (r.outcome == Outcome::overdue)
        csv << "# incomplete: the boards did not report the end of the acquisition\n";
    for (const BoardData& b : r.boards) {
        csv << "# statistics board " << b.index << ": ";
        if (o.mode == "map")
            csv << map_stats_text(b) << "\n";
        else if (o.mode == "waveform")
            csv << "none in waveform mode\n";
        else if (!b.have_stats)
            csv << "no statistics received\n";
        else
            csv << stats_text(b.stats) << "\n";
    }
    if (o.mode == "list")
        csv << "# events: timestamp in 10 ns ticks since the start, energy in bins (0-65535)\n";
    if (o.mode == "listwave")
        csv << "# units: an event row (timestamp in 10 ns ticks, energy) is followed by the rows "
               "of its waveform samples (index, value)\n";
}

void write_data(std::ostream& csv, const Run& r) {
    const std::string& mode = r.options.mode;
    if (mode == "spectrum") {
        csv << "bin";
        for (const BoardData& b : r.boards) csv << ",board" << b.index;
        csv << "\n";
        for (unsigned int k = 0; k < r.options.bins; ++k) {
            csv << k;
            for (const BoardData& b : r.boards) csv << "," << b.bins[k];
            csv << "\n";
        }
    } else if (mode == "map") {
        csv << "board,point,real_time_us,live_time_us,icr_kcps,ocr_kcps,counts";
        for (unsigned int k = 0; k < r.options.bins; ++k) csv << ",bin" << k;
        csv << "\n";
        for (const BoardData& b : r.boards)
            for (const MapPoint& p : b.points) {
                uint64_t counts = 0;
                for (unsigned short c : p.bins) counts += c;
                csv << b.index << "," << p.id << "," << p.rates[0] << "," << p.rates[1] << ","
                    << p.rates[2] << "," << p.rates[3] << "," << counts;
                for (unsigned short c : p.bins) csv << "," << c;
                csv << "\n";
            }
    } else if (mode == "list") {
        csv << "board,timestamp_10ns,energy\n";
        for (const BoardData& b : r.boards)
            for (unsigned long e : b.units)
                csv << b.index << "," << ((e >> 16) & ((1ull << 46) - 1)) << "," << (e & 0xFFFF)
                    << "\n";
    } else if (mode == "waveform") {
        csv << "sample";
        for (const BoardData& b : r.boards) csv << ",board" << b.index;
        csv << "\n";
        const std::size_t n = r.boards.empty() ? 0 : r.boards.front().wave.size();
        for (std::size_t k = 0; k < n; ++k) {
            csv << k;
            for (const BoardData& b : r.boards) csv << "," << b.wave[k];
            csv << "\n";
        }
    } else {
        csv << "board,event,timestamp_10ns,energy,sample_index,sample\n";
        for (const BoardData& b : r.boards) {
            long event = -1;
            for (unsigned long u : b.units) {
                if ((u >> 62 & 1) == 0) {
                    ++event;
                    csv << b.index << "," << event << "," << ((u >> 16) & ((1ull << 46) - 1)) << ","
                        << (u & 0xFFFF) << ",,\n";
                } else {
                    csv << b.index << "," << event << ",,," << ((u >> 16) & 0x7FF) << ","
                        << (u & 0xFFFF) << "\n";
                }
            }
        }
    }
}

PlotSpec plot_spec(const Run& r) {
    PlotSpec p;
    const std::string& mode = r.options.mode;
    p.title = mode + " of " + r.address + ", " + r.date;
    if (mode == "spectrum") {
        p.xlabel = "bin";
        p.ylabel = "counts";
        p.logscale_y = true;
        p.style = "steps";
        for (std::size_t i = 0; i < r.boards.size(); ++i) {
            const std::string c = std::to_string(i + 2);
            p.curves.push_back({"1:($" + c + " > 0 ? $" + c + " : NaN)", "columnhead(" + c + ")"});
        }
    } else if (mode == "map") {
        p.xlabel = "map point";
        p.ylabel = "counts per point";
        p.style = "linespoints";
        for (const BoardData& b : r.boards) {
            const std::string i = std::to_string(b.index);
            p.curves.push_back({"2:($1 == " + i + " ? $7 : NaN)", "'board " + i + "'"});
        }
    } else {
        p.xlabel = "sample";
        p.ylabel = "ADC value";
        for (std::size_t i = 0; i < r.boards.size(); ++i) {
            const std::string c = std::to_string(i + 2);
            p.curves.push_back({"1:" + c, "columnhead(" + c + ")"});
        }
    }
    return p;
}

void print_summary(std::ostream& out, const Run& r) {
    for (const BoardData& b : r.boards) {
        out << "board " << b.index << ": ";
        const std::string& mode = r.options.mode;
        if (mode == "spectrum") {
            uint64_t total = 0;
            // The noise peak at the bottom of the scale is no line.
            const unsigned int noise = static_cast<unsigned int>(b.bins.size() / 64);
            unsigned int peak = noise;
            for (unsigned int k = 0; k < b.bins.size(); ++k) {
                total += b.bins[k];
                if (k > noise && b.bins[k] > b.bins[peak])
                    peak = k;
            }
            out << total << " counts";
            if (total > 0)
                out << ", strongest line at bin " << peak;
            if (b.have_stats)
                out << ", " << stats_text(b.stats);
        } else if (mode == "map") {
            out << map_stats_text(b);
        } else if (mode == "waveform") {
            out << b.wave.size() << " samples (a buffer of " << b.wave.size() + 1
                << " slots, whose last the board never fills)";
        } else if (mode == "list") {
            out << b.units.size() << " events";
            if (b.have_stats)
                out << ", " << stats_text(b.stats);
        } else {
            uint64_t events = 0;
            for (unsigned long u : b.units) events += (u >> 62 & 1) == 0 ? 1 : 0;
            out << events << " events with " << b.units.size() - events << " waveform samples";
            if (b.have_stats)
                out << ", " << stats_text(b.stats);
        }
        out << "\n";
    }
}

}  // namespace

int run_acquire(const AcquireOptions& options) {
    Run r;
    r.options = options;
    r.address = options.address;
    const AcquireOptions& o = r.options;
    // Everything that can be checked without the boards is checked first.
    if (!(o.time > 0) || o.time > 4294967.0)
        throw Failure("--time must be above 0 and at most 4294967 s", 0);
    if ((o.mode == "spectrum" || o.mode == "map") && o.bins != 1024 && o.bins != 2048 &&
        o.bins != 4096)
        throw Failure("--bins must be 1024, 2048 or 4096", 0);
    if (o.mode == "map") {
        if (o.points == 0 || o.points > 0xFFFFFF)
            throw Failure("--points must be from 1 to 16777215", 0);
        const double ms = o.time * 1000.0 / o.points;
        if (ms < 1 || ms > 4294967295.0 / o.points)
            throw Failure("--time / --points must give at least 1 ms per point", 0);
        r.map_point_ms = static_cast<unsigned int>(ms + 0.5);
    }
    r.settings = o.config.empty() ? default_settings() : load_settings(o.config);
    const OutputFiles files(o.output);
    std::ostream& talk = files.to_stdout ? std::cerr : std::cout;

    r.t0 = clock_type::now();
    std::optional<Session> library;
    library.emplace();
    Session& session = *library;
    r.chain_boards =
        session.connect(r.address, std::chrono::milliseconds(static_cast<long>(o.timeout * 1000)));
    if (o.board == "all") {
        for (unsigned short b = 0; b < r.chain_boards; ++b) r.boards.push_back(BoardData{});
        for (unsigned short b = 0; b < r.chain_boards; ++b) r.boards[b].index = b;
    } else {
        char* end = nullptr;
        const unsigned long b = std::strtoul(o.board.c_str(), &end, 10);
        if (o.board.empty() || *end != '\0' || b >= r.chain_boards)
            throw Failure("--board must be all or a board of the chain, 0 to " +
                              std::to_string(r.chain_boards - 1),
                          0);
        r.boards.push_back(BoardData{});
        r.boards[0].index = static_cast<unsigned short>(b);
    }
    for (BoardData& b : r.boards) {
        const Answer a =
            session.wait_answer(getFirmware(r.id(), b.index),
                                "reading the firmware of board " + std::to_string(b.index));
        if (a.words.size() >= 4)
            b.firmware = std::to_string(a.words[0]) + "." + std::to_string(a.words[1]) + "." +
                         std::to_string(a.words[2]) + " type " + std::to_string(a.words[3]);
    }
    session.wait_answer(configure(r.id(), 255, r.settings.dpp), "configuring the boards");
    if (r.settings.input)
        session.wait_answer(configure_input(r.id(), 255, *r.settings.input),
                            "setting the input coupling");
    if (r.settings.gating)
        session.wait_answer(configure_gating(r.id(), *r.settings.gating, 255),
                            "setting the gating");
    r.date = utc_now();
    talk << o.mode << " from " << r.address << ", " << o.time << " s, "
         << (o.board == "all" ? "all boards" : "board " + o.board) << " (Ctrl-C stops)\n"
         << std::flush;
    acquire(r, session);

    // The data first: nothing of what arrived may be lost to a plot failure.
    if (files.to_stdout) {
        write_header(std::cout, r);
        write_data(std::cout, r);
        std::cout.flush();
    } else {
        std::ofstream csv(files.data);
        if (csv) {
            write_header(csv, r);
            write_data(csv, r);
        }
        if (!csv)
            throw Failure("cannot write " + files.data, 0);
    }
    print_summary(talk, r);
    // The library is closed before gnuplot is started: nothing of ours runs
    // beside the plot's child process.
    library.reset();
    int status = 0;
    if (!files.to_stdout) {
        talk << "data: " << files.data << "\n";
        const bool plotted = o.mode == "spectrum" || o.mode == "map" || o.mode == "waveform";
        if (plotted && !o.no_plot) {
            write_plot_script(files, plot_spec(r));
            bool missing = false;
            const std::string problem = run_gnuplot(files, missing);
            if (problem.empty()) {
                talk << "plot: " << files.plot << " (script " << files.script << ")\n";
            } else {
                std::cerr << "vxn-dpp: no plot: " << problem << "; the data and the script "
                          << files.script << " are written\n";
                if (!missing)
                    status = 1;
            }
        }
    }
    if (r.outcome == Outcome::interrupted) {
        std::cerr << "vxn-dpp: interrupted; the data that arrived are written\n";
        return 128 + static_cast<int>(stop_signal);
    }
    if (r.outcome == Outcome::overdue) {
        std::cerr << "vxn-dpp: the boards did not report the end of the acquisition within "
                  << o.time + 15 << " s; the data that arrived are written\n";
        return 1;
    }
    return status;
}

}  // namespace vxntool
