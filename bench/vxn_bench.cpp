// The library next to a bare host, in one run, against the simulator running
// as a program of its own. Run by hand, one command per figure:
//
//   vxn-bench rtt       [--count N]              register round trip (advanced_read)
//   vxn-bench configure [--count N]              configure of one board
//   vxn-bench connect   [--chains N] [--boards B] connecting N chains of B boards,
//                                                then their idle processor time
//   vxn-bench list      [--chains N] [--seconds S] [--first K] [--bare 0] [--rate CPS|max]
//                       [--turns N] [--library-first 1]
//                                                list ingest (at full rate by default);
//                                                --turns: N runs, each side first in
//                                                turn, and the median ratios
//   vxn-bench scale     [--seconds S] [--rate CPS]
//                                                connect and list for 1 to 32 chains
//                                                and one chain of 1, 16 and 160 boards,
//                                                as a table (each row a child process)
//
// Every command prints the library's and the bare host's figures side by side
// and exits with status 0 only when nothing was lost or failed (every event
// of every board arrived exactly once, in order, as many as the board sent);
// the times themselves are never judged.
//
// Addresses: 127.0.80.x for the bare host, 127.0.81.x for the library.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VXN_DPP.h"
#include "answer_waiter.h"
#include "bare_reader.h"
#include "bench_common.h"
#include "vxnsim/board.h"
#include "vxnsim/cli.h"
#include "vxnsim/sim_chain.h"

namespace {

using bench::clock_type;
using bench::seconds_since;

const char* const bare_net = "127.0.80";
const char* const lib_net = "127.0.81";

// The release the simulator serves in `rtt`; the register read must return
// its FW_RELEASE word.
const char* const rtt_release = "4.3.7";

struct options {
    unsigned count = 2000;
    unsigned chains = 1;
    unsigned boards = 1;  // connect: boards per chain
    unsigned seconds = 10;
    unsigned first = 0;          // last byte of the first address; 0: the command's own
    unsigned bare = 1;           // list: 0 runs the library alone (repeated runs)
    std::string rate = "max";    // list: the simulator's --rate (counts per second per board)
    unsigned machine = 0;        // 1: end with a "RESULT key=value ..." line for `scale`
    unsigned turns = 1;          // list: runs in child processes, each side first in turn
    unsigned library_first = 0;  // list: the library's run before the bare host's
};

// The answer type of a command, or -1 when it did not come within 30 s.
int wait_answer(unsigned int call_id) {
    const auto a = vxnclient::library_answers().take(call_id, std::chrono::seconds(30));
    return a ? a->type : -1;
}

// Initialises the library, puts `ips` in the query and waits (bounded) until
// each chain has `boards` boards. Returns the seconds from InitLibrary's
// return until then, or a negative number when it did not happen in 30 s.
double start_library(const std::vector<std::string>& ips, unsigned boards,
                     double* init_seconds = nullptr) {
    vxnclient::listen_for_answers();
    const auto t_init = clock_type::now();
    if (!InitLibrary())
        return -1;
    if (init_seconds)
        *init_seconds = seconds_since(t_init);
    // The query takes addresses once the library is initialised.
    const auto t0 = clock_type::now();
    for (const auto& ip : ips)
        if (!add_to_query(ip.c_str()))
            return -1;
    while (seconds_since(t0) < 30) {
        unsigned ready = 0;
        for (const auto& ip : ips) {
            unsigned short n = 0;
            if (get_boards_in_chain(ip.c_str(), n) && n >= boards)
                ++ready;
        }
        if (ready == ips.size())
            return seconds_since(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

void print_side_by_side(const char* what, double library, double bare, const char* unit) {
    std::printf("%-28s library %10.3f %s   bare %10.3f %s   ratio %.2f\n", what, library, unit,
                bare, unit, bare > 0 ? library / bare : 0.0);
}

// --- Register round trip ---------------------------------------------------------

// The two sides take turns in blocks of this many reads, so that a change in
// the machine's load during the run (other programs, frequency) falls on both
// alike instead of on whichever ran second.
constexpr unsigned rtt_turn = 100;

int run_rtt(const options& o) {
    const std::string bare_ip = std::string(bare_net) + ".1";
    const std::string lib_ip = std::string(lib_net) + ".1";
    bench::SimProcess sim({bare_ip, lib_ip}, {"--fw", rtt_release});
    const uint32_t expected = vxnsim::parse_release(rtt_release);
    if (start_library({lib_ip}, 1) < 0) {
        std::fprintf(stderr, "the chain did not connect\n");
        return 1;
    }
    bare::Host host(bare_ip);
    bare::FrameWalker walker(1);
    std::vector<double> lib, bare;
    double lib_cpu = 0, bare_cpu = 0;
    unsigned failures = 0;
    for (unsigned done = 0; done < o.count; done += rtt_turn) {
        const unsigned n = std::min(rtt_turn, o.count - done);
        double cpu0 = bench::cpu_seconds();
        for (unsigned k = 0; k < n; ++k) {
            const uint8_t id = static_cast<uint8_t>(done + k);
            const auto t0 = clock_type::now();
            bare::round_trip(host, walker, bare::read_frame(0, id, 0, 1), id);
            bare.push_back(seconds_since(t0) * 1e6);
        }
        bare_cpu += bench::cpu_seconds() - cpu0;
        cpu0 = bench::cpu_seconds();
        for (unsigned k = 0; k < n; ++k) {
            resetLastError();
            const auto t0 = clock_type::now();
            const unsigned int v = advanced_read(lib_ip.c_str(), 0, 0);
            lib.push_back(seconds_since(t0) * 1e6);
            unsigned short code = 0;
            getLastError(code);
            if (v != expected || code != EC_NONE)
                ++failures;
        }
        lib_cpu += bench::cpu_seconds() - cpu0;
    }
    CloseLibrary();
    std::printf("register round trip, %u reads of one register of board 0 (in turns of %u)\n",
                o.count, rtt_turn);
    print_side_by_side("median", bench::percentile(lib, 0.5), bench::percentile(bare, 0.5), "us");
    print_side_by_side("p99", bench::percentile(lib, 0.99), bench::percentile(bare, 0.99), "us");
    // The process's processor time while each side read (the library's
    // threads included), per read.
    print_side_by_side("CPU per read", lib_cpu / o.count * 1e6, bare_cpu / o.count * 1e6, "us");
    std::printf("failed reads                library %u (an error, or not FW_RELEASE %s)\n",
                failures, rtt_release);
    return failures == 0 ? 0 : 1;
}

// --- configure ----------------------------------------------------------------------

configuration sample_configuration() {
    configuration cfg{};
    cfg.fast_filter_thr = 100;
    cfg.energy_filter_thr = 200;
    cfg.energy_filter_thr2 = 300;
    cfg.gain = 2;
    cfg.peaking_time = 10;
    cfg.flat_top = 3;
    cfg.edge_peaking_time = 8;
    cfg.edge_flat_top = 7;
    cfg.reset_recovery_time = 50;
    cfg.base_offset = 5;
    cfg.overflow_recovery = 6;
    cfg.reset_threshold = 7;
    cfg.tail_coefficient = 0.5;
    cfg.other_param = 9;
    return cfg;
}

// The register accesses of `configure` of one board, one round trip each,
// counted in this run: the library configures a chain simulated in this
// process once, and the requests that reach the chain from the call until
// the answer are counted. The periodic rescan is switched off first; a read
// of the link status by a rescan already under way is the rescan's, not
// configure's. 0 when the configure failed.
unsigned count_configure_round_trips(const std::string& ip) {
    vxnsim::ChainOptions chain_options;
    chain_options.ip = ip;
    vxnsim::SimChain chain(chain_options);
    chain.start();
    unsigned count = 0;
    if (start_library({ip}, 1) >= 0 && autoScanSlaves(false)) {
        const std::size_t before = chain.requests().size();
        const unsigned int id = configure(ip.c_str(), 0, sample_configuration());
        if (id != 0 && wait_answer(id) == VXN_ANSWER_WRITE) {
            const std::vector<vxnsim::Request> requests = chain.requests();
            for (std::size_t k = before; k < requests.size(); ++k)
                if (requests[k].kind != vxnsim::Request::Kind::read ||
                    requests[k].address != vxnsim::reg::LINK_STATUS)
                    ++count;
        }
    }
    CloseLibrary();
    return count;
}

int run_configure(const options& o) {
    const std::string bare_ip = std::string(bare_net) + ".2";
    const std::string lib_ip = std::string(lib_net) + ".2";
    const unsigned runs = std::max(1u, o.count / 100);
    const unsigned round_trips = count_configure_round_trips(std::string(lib_net) + ".3");
    if (round_trips == 0) {
        std::fprintf(stderr, "configure failed on the chain that counts its round trips\n");
        return 1;
    }
    bench::SimProcess sim({bare_ip, lib_ip}, {});
    // The bare host makes as many write round trips as configure does.
    std::vector<double> bare_ms;
    {
        bare::Host host(bare_ip);
        bare::FrameWalker walker(1);
        uint8_t id = 0;
        for (unsigned r = 0; r < runs; ++r) {
            const auto t0 = clock_type::now();
            for (unsigned k = 0; k < round_trips; ++k, ++id)
                bare::round_trip(host, walker, bare::write_frame(0, id, 2, k), id);
            bare_ms.push_back(seconds_since(t0) * 1e3);
        }
    }
    if (start_library({lib_ip}, 1) < 0) {
        std::fprintf(stderr, "the chain did not connect\n");
        return 1;
    }
    std::vector<double> lib_ms;
    unsigned failures = 0;
    for (unsigned r = 0; r < runs; ++r) {
        const auto t0 = clock_type::now();
        const unsigned int id = configure(lib_ip.c_str(), 0, sample_configuration());
        if (id == 0 || wait_answer(id) != VXN_ANSWER_WRITE)
            ++failures;
        lib_ms.push_back(seconds_since(t0) * 1e3);
    }
    CloseLibrary();
    std::printf("configure of one board (%u round trips), %u runs\n", round_trips, runs);
    print_side_by_side("median", bench::percentile(lib_ms, 0.5), bench::percentile(bare_ms, 0.5),
                       "ms");
    print_side_by_side("p99", bench::percentile(lib_ms, 0.99), bench::percentile(bare_ms, 0.99),
                       "ms");
    std::printf("failed configures           library %u\n", failures);
    return failures == 0 ? 0 : 1;
}

// --- Connecting N chains ------------------------------------------------------------

// Processor time of this process over `seconds` of doing nothing, as a
// percentage of one core: what the library's own threads cost while every
// chain is connected and idle.
double idle_cpu_percent(double seconds) {
    const double cpu0 = bench::cpu_seconds();
    const auto t0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 100.0 * (bench::cpu_seconds() - cpu0) / seconds_since(t0);
}

int run_connect(const options& o) {
    const unsigned first = o.first != 0 ? o.first : 10;
    const auto bare_ips = bench::addresses(bare_net, first, o.chains);
    const auto lib_ips = bench::addresses(lib_net, first, o.chains);
    // One more chain, for wait_chain_ready on a library of its own.
    const std::string waited = bench::addresses(lib_net, first + o.chains, 1)[0];
    std::vector<std::string> all = bare_ips;
    all.insert(all.end(), lib_ips.begin(), lib_ips.end());
    all.push_back(waited);
    bench::SimProcess sim(all, {"--boards", std::to_string(o.boards)});
    // Bare: the four connections of every chain and one read of the release
    // of each board.
    double bare_s = 0;
    {
        const auto t0 = clock_type::now();
        std::vector<std::unique_ptr<bare::Host>> hosts;
        for (const auto& ip : bare_ips) {
            hosts.push_back(std::make_unique<bare::Host>(ip));
            bare::FrameWalker walker(o.boards);
            for (unsigned b = 0; b < o.boards; ++b) {
                const auto id = static_cast<uint8_t>(b + 1);
                bare::round_trip(*hosts.back(), walker,
                                 bare::read_frame(static_cast<uint8_t>(b), id, 0, 1), id);
            }
        }
        bare_s = seconds_since(t0);
    }
    double init_s = 0;
    const double after_init = start_library(lib_ips, o.boards, &init_s);
    const double idle = after_init < 0 ? 0 : idle_cpu_percent(3.0);
    CloseLibrary();
    if (after_init < 0) {
        std::fprintf(stderr, "the chains did not all connect within 30 s\n");
        return 1;
    }
    // wait_chain_ready of one chain, from add_to_query.
    double wait_s = -1;
    if (InitLibrary()) {
        const auto t0 = clock_type::now();
        unsigned short n = 0;
        if (add_to_query(waited.c_str()) && wait_chain_ready(waited.c_str(), 10000, n) &&
            n == o.boards)
            wait_s = seconds_since(t0);
        CloseLibrary();
    }
    if (wait_s < 0) {
        std::fprintf(stderr, "wait_chain_ready of %s failed\n", waited.c_str());
        return 1;
    }
    std::printf("connecting %u chain(s) of %u board(s)\n", o.chains, o.boards);
    print_side_by_side("all registered and discovered", after_init, bare_s, "s");
    std::printf(
        "%-28s (library: from InitLibrary's return, the addresses queried then; "
        "InitLibrary itself took %.3f s)\n",
        "", init_s);
    std::printf("%-28s library %.2f %% of a core over 3 s, every chain connected\n", "idle CPU",
                idle);
    std::printf("%-28s library %.3f s from add_to_query, one chain of %u board(s)\n",
                "wait_chain_ready", wait_s, o.boards);
    if (o.machine)
        std::printf("RESULT ready_lib=%.4f ready_bare=%.4f idle_cpu=%.3f ready_wait=%.4f\n",
                    after_init, bare_s, idle, wait_s);
    return 0;
}

// --- List ingest ----------------------------------------------------------------------

struct chain_result {
    bench::ListChecker events;
    uint64_t sent = 0;
    bool last_seen = false;
    bool failed = false;
};

// Events waiting in the library's list stores, summed over the chains, as
// their readers last found them; and the largest such sum seen.
struct store_backlog {
    explicit store_backlog(unsigned chains) : waiting(chains) {}
    void found(unsigned chain, unsigned int available) {
        waiting[chain].store(available, std::memory_order_relaxed);
        uint64_t sum = 0;
        for (const auto& w : waiting) sum += w.load(std::memory_order_relaxed);
        uint64_t seen = peak.load(std::memory_order_relaxed);
        while (sum > seen && !peak.compare_exchange_weak(seen, sum)) {
        }
    }
    std::vector<std::atomic<uint64_t>> waiting;
    std::atomic<uint64_t> peak{0};
};

// Events an application reader takes at most per read.
constexpr unsigned int read_block = 1u << 18;

// Reads one chain's events as an application does: polls the count and takes
// what is there.
void consume(const std::string& ip, chain_result& r, clock_type::time_point deadline,
             store_backlog* backlog = nullptr, unsigned chain = 0) {
    std::vector<unsigned long> buffer;
    while (clock_type::now() < deadline) {
        bool last = false;
        isLastDataReceived(ip.c_str(), 0, last);
        unsigned int available = 0;
        if (!getAvailableData(ip.c_str(), 0, available)) {
            r.failed = true;
            return;
        }
        if (backlog)
            backlog->found(chain, available);
        if (available == 0) {
            if (last) {
                r.last_seen = true;
                return;
            }
            // A client that polls without pause would take a core from the
            // library it measures.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // At most 256 Ki events (2 MiB) at a time, as an application with a
        // buffer of its own would take them: a larger buffer per chain is
        // memory of the application that the peak figure would count as the
        // library's, and a reader that keeps up finds far fewer.
        available = std::min(available, read_block);
        if (buffer.size() < available)
            buffer.resize(available);
        unsigned int id = 0, size = available;
        statistics stats{};
        if (!getData(ip.c_str(), 0, buffer.data(), id, stats, size)) {
            r.failed = true;
            return;
        }
        for (unsigned int k = 0; k < available; ++k) r.events.add(buffer[k]);
        r.sent = stats.measured;
    }
}

int run_list(const options& o) {
    const unsigned first = o.first != 0 ? o.first : 100;
    const auto bare_ips = bench::addresses(bare_net, first, o.chains);
    const auto lib_ips = bench::addresses(lib_net, first, o.chains);
    std::vector<std::string> all = bare_ips;
    all.insert(all.end(), lib_ips.begin(), lib_ips.end());
    bench::SimProcess sim(all, {"--rate", o.rate, "--seed", "7"});
    bool ok = true;

    // Bare: one thread per chain, each its own reader.
    std::vector<bare::list_run> bare_runs(o.chains);
    std::vector<std::string> bare_errors(o.chains);
    double bare_wall = 0, bare_cpu = 0, bare_faults = 0, bare_rss = 0;
    const auto run_bare = [&] {
        const double bare_cpu0 = bench::cpu_seconds();
        const double bare_faults0 = bench::minor_faults();
        bench::reset_peak_rss();
        const auto bare_t0 = clock_type::now();
        if (o.bare != 0) {
            std::vector<std::thread> readers;
            for (unsigned c = 0; c < o.chains; ++c)
                readers.emplace_back([&, c] {
                    try {
                        bare_runs[c] = bare::read_list_stream(bare_ips[c], 1, o.seconds);
                    } catch (const std::exception& e) {
                        bare_errors[c] = e.what();
                    }
                });
            for (auto& t : readers) t.join();
        }
        bare_wall = seconds_since(bare_t0);
        bare_cpu = bench::cpu_seconds() - bare_cpu0;
        bare_faults = bench::minor_faults() - bare_faults0;
        bare_rss = bench::peak_rss_mb();
    };

    // The library.
    std::vector<chain_result> lib(o.chains);
    store_backlog backlog(o.chains);
    double rss_before = 0, lib_wall = 0, lib_cpu = 0, lib_faults = 0, lib_rss = 0;
    unsigned short code = 0;
    unsigned short count = 0;
    const auto run_library = [&]() -> bool {
        rss_before = bench::rss_mb();
        bench::reset_peak_rss();
        if (start_library(lib_ips, 1) < 0) {
            std::fprintf(stderr, "the chains did not connect\n");
            return false;
        }
        resetLastError();  // the polling for the chains' arrival leaves 62 behind
        std::string list;
        for (const auto& ip : lib_ips) list += (list.empty() ? "" : "|") + ip;
        const double lib_cpu0 = bench::cpu_seconds();
        const double lib_faults0 = bench::minor_faults();
        const auto lib_t0 = clock_type::now();
        const unsigned int started = start_list(list.c_str(), o.seconds);
        if (started == 0 || wait_answer(started) != VXN_ANSWER_WRITE) {
            std::fprintf(stderr, "start_list failed\n");
            ok = false;
        } else {
            const auto deadline = lib_t0 + std::chrono::seconds(o.seconds + 60);
            std::vector<std::thread> readers;
            for (unsigned c = 0; c < o.chains; ++c)
                readers.emplace_back(
                    [&, c] { consume(lib_ips[c], lib[c], deadline, &backlog, c); });
            for (auto& t : readers) t.join();
        }
        lib_wall = seconds_since(lib_t0);
        lib_cpu = bench::cpu_seconds() - lib_cpu0;
        lib_faults = bench::minor_faults() - lib_faults0;
        lib_rss = bench::peak_rss_mb();
        getLastError(code);
        get_dev_number(count);
        CloseLibrary();
        return true;
    };
    // Either side may go first (--library-first 1): `--turns` alternates
    // them, so that neither always has the machine as the other left it.
    if (o.library_first != 0) {
        if (!run_library())
            return 1;
        run_bare();
    } else {
        run_bare();
        if (!run_library())
            return 1;
    }

    uint64_t bare_events = 0, bare_sent = 0, lib_events = 0, lib_sent = 0, bare_bytes = 0;
    for (unsigned c = 0; c < o.chains && o.bare != 0; ++c) {
        if (!bare_errors[c].empty()) {
            std::fprintf(stderr, "bare chain %u: %s\n", c, bare_errors[c].c_str());
            ok = false;
            continue;
        }
        const bare::BoardList& b = bare_runs[c].boards[0];
        bare_events += b.events.count();
        bare_sent += b.sent;
        bare_bytes += b.events.count() * 8;
        if (!b.events.ok() || b.events.count() != b.sent || !b.last_seen) {
            std::fprintf(stderr, "bare chain %u: %s, %llu of %llu events\n", c,
                         b.events.ok() ? "incomplete" : b.events.error().c_str(),
                         static_cast<unsigned long long>(b.events.count()),
                         static_cast<unsigned long long>(b.sent));
            ok = false;
        }
    }
    uint64_t lib_bytes = 0;
    for (unsigned c = 0; c < o.chains; ++c) {
        const chain_result& r = lib[c];
        lib_events += r.events.count();
        lib_sent += r.sent;
        lib_bytes += r.events.count() * 8;
        if (r.failed || !r.events.ok() || r.events.count() != r.sent || !r.last_seen) {
            std::fprintf(stderr, "library chain %s: %s, %llu of %llu events%s\n",
                         lib_ips[c].c_str(),
                         r.events.ok() ? "incomplete" : r.events.error().c_str(),
                         static_cast<unsigned long long>(r.events.count()),
                         static_cast<unsigned long long>(r.sent),
                         r.failed ? ", a data function failed" : "");
            ok = false;
        }
    }
    if (count != o.chains) {
        std::fprintf(stderr, "library: %u of %u chains left at the end\n", count, o.chains);
        ok = false;
    }

    std::printf("list ingest, %u chain(s) of one board, %u s at %s\n", o.chains, o.seconds,
                o.rate == "max" ? "full rate" : (o.rate + " counts/s").c_str());
    print_side_by_side("events delivered per s", lib_events / lib_wall / 1e6,
                       bare_events / bare_wall / 1e6, "M/s");
    print_side_by_side("event bytes per s", lib_bytes / lib_wall / 1e6,
                       bare_bytes / bare_wall / 1e6, "MB/s");
    print_side_by_side("CPU per GB delivered", lib_bytes ? lib_cpu / (lib_bytes / 1e9) : 0,
                       bare_bytes ? bare_cpu / (bare_bytes / 1e9) : 0, "s");
    print_side_by_side("page faults per GB", lib_bytes ? lib_faults / (lib_bytes / 1e9) : 0,
                       bare_bytes ? bare_faults / (bare_bytes / 1e9) : 0, "");
    print_side_by_side("peak RSS", lib_rss, bare_rss, "MB");
    std::printf(
        "%-28s library %.1f MB waiting in the list stores at most (%.1f MB of reader "
        "buffers)\n",
        "", backlog.peak.load() * 8 / 1e6, o.chains * read_block * 8 / 1e6);
    std::printf(
        "%-28s library %llu of %llu sent   bare %llu of %llu sent\n", "events received",
        static_cast<unsigned long long>(lib_events), static_cast<unsigned long long>(lib_sent),
        static_cast<unsigned long long>(bare_events), static_cast<unsigned long long>(bare_sent));
    std::printf("%-28s library %.2f s, last error %u\n", "wall time", lib_wall, code);
    std::printf("%s\n", ok ? "no loss, no failure" : "FAILED");
    if (o.machine)
        std::printf(
            "RESULT ev_lib=%.1f ev_bare=%.1f cpugb_lib=%.4f cpugb_bare=%.4f rss_lib=%.2f "
            "rss_before=%.2f rss_bare=%.2f store_peak=%.2f ok=%d\n",
            lib_events / lib_wall, bare_events / bare_wall,
            lib_bytes ? lib_cpu / (lib_bytes / 1e9) : 0,
            bare_bytes ? bare_cpu / (bare_bytes / 1e9) : 0, lib_rss, rss_before, bare_rss,
            backlog.peak.load() * 8 / 1e6, ok ? 1 : 0);
    return ok ? 0 : 1;
}

// --- Scaling table ----------------------------------------------------------------

// One row's figures, from a child process's RESULT line.
struct child_result {
    bool ok = false;
    std::map<std::string, double> values;
    std::string output;  // all the child printed, for a failure
    double operator[](const char* key) const {
        const auto it = values.find(key);
        return it == values.end() ? 0 : it->second;
    }
};

// Runs this program again with `args` (and --machine 1): each row in a
// process of its own, so that memory and processor time are its own.
child_result run_child(const std::vector<std::string>& args) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    child_result r;
    if (n <= 0)
        return r;
    self[n] = 0;
    std::string command = std::string("'") + self + "'";
    for (const auto& a : args) command += " " + a;
    command += " --machine 1 2>&1";
    FILE* from = popen(command.c_str(), "r");
    if (!from)
        return r;
    char line[1024];
    bool found = false;
    while (std::fgets(line, sizeof line, from)) {
        r.output += line;
        if (std::strncmp(line, "RESULT ", 7) != 0)
            continue;
        found = true;
        std::istringstream fields(line + 7);
        std::string field;
        while (fields >> field) {
            const auto eq = field.find('=');
            if (eq != std::string::npos)
                r.values[field.substr(0, eq)] = std::atof(field.c_str() + eq + 1);
        }
    }
    const int status = pclose(from);
    r.ok = found && status == 0 && (r.values.count("ok") == 0 || r["ok"] == 1);
    return r;
}

double ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

// `list --turns N`: N runs of `list`, each in a process of its own, the
// bare host and the library going first in turn; each run's ratios, and
// their medians, which say more than any one run on a shared machine.
int run_list_turns(const options& o) {
    std::vector<double> events, cpu, rss;
    bool ok = true;
    std::printf(
        "list ingest, %u chain(s) of one board, %u s at %s, %u runs, each side first in "
        "turn\n",
        o.chains, o.seconds, o.rate == "max" ? "full rate" : (o.rate + " counts/s").c_str(),
        o.turns);
    std::printf("%-5s %-14s %12s %12s %10s %12s %12s %10s %12s\n", "run", "first", "lib M ev/s",
                "bare M ev/s", "ratio", "lib s/GB", "bare s/GB", "ratio", "lib peak MB");
    for (unsigned t = 0; t < o.turns; ++t) {
        const bool library_first = t % 2 == 1;
        const child_result r =
            run_child({"list", "--chains", std::to_string(o.chains), "--seconds",
                       std::to_string(o.seconds), "--rate", o.rate, "--first",
                       std::to_string(o.first), "--library-first", library_first ? "1" : "0"});
        if (!r.ok) {
            std::fprintf(stderr, "run %u failed:\n%s", t + 1, r.output.c_str());
            ok = false;
            continue;
        }
        events.push_back(ratio(r["ev_lib"], r["ev_bare"]));
        cpu.push_back(ratio(r["cpugb_lib"], r["cpugb_bare"]));
        rss.push_back(r["rss_lib"]);
        std::printf("%-5u %-14s %12.2f %12.2f %10.2f %12.3f %12.3f %10.2f %12.1f\n", t + 1,
                    library_first ? "library" : "bare", r["ev_lib"] / 1e6, r["ev_bare"] / 1e6,
                    events.back(), r["cpugb_lib"], r["cpugb_bare"], cpu.back(), rss.back());
    }
    // The middle value, or the mean of the two middle ones.
    const auto median = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    std::printf("median ratio: events/s %.2f, CPU per GB %.2f; peak RSS %.1f MB at most\n",
                median(events), median(cpu),
                rss.empty() ? 0 : *std::max_element(rss.begin(), rss.end()));
    std::printf("%s\n", ok ? "no loss, no failure" : "FAILED");
    return ok ? 0 : 1;
}

int run_scale(const options& o) {
    const unsigned counts[] = {1, 2, 4, 8, 16, 32};
    const unsigned board_counts[] = {1, 16, 160};
    const std::string seconds = std::to_string(o.seconds);
    bool ok = true;
    auto check = [&ok](const child_result& r, const std::string& what) {
        if (!r.ok) {
            ok = false;
            std::fprintf(stderr, "%s FAILED:\n%s\n", what.c_str(), r.output.c_str());
        }
        return r;
    };
    std::vector<child_result> connected, fixed, full, boards;
    for (unsigned n : counts) {
        const std::string chains = std::to_string(n);
        std::fprintf(stderr, "%u chain(s): connect, list at %s counts/s, list at max\n", n,
                     o.rate.c_str());
        connected.push_back(check(run_child({"connect", "--chains", chains}), "connect " + chains));
        fixed.push_back(
            check(run_child({"list", "--chains", chains, "--seconds", seconds, "--rate", o.rate}),
                  "list " + chains + " at " + o.rate));
        full.push_back(
            check(run_child({"list", "--chains", chains, "--seconds", seconds, "--rate", "max"}),
                  "list " + chains + " at max"));
    }
    for (unsigned b : board_counts) {
        std::fprintf(stderr, "one chain of %u board(s): connect\n", b);
        boards.push_back(
            check(run_child({"connect", "--chains", "1", "--boards", std::to_string(b)}),
                  "connect " + std::to_string(b) + " boards"));
    }

    std::printf("### Connecting, and idle\n\n");
    auto connect_table = [](const char* first, const unsigned* keys,
                            const std::vector<child_result>& rows) {
        std::printf(
            "| %s | ready, library (s) | ready, bare (s) | wait_chain_ready of one more "
            "(s) | idle CPU, library (%% of a core) |\n",
            first);
        std::printf("|---:|---:|---:|---:|---:|\n");
        for (std::size_t k = 0; k < rows.size(); ++k)
            std::printf("| %u | %.3f | %.3f | %.3f | %.2f |\n", keys[k], rows[k]["ready_lib"],
                        rows[k]["ready_bare"], rows[k]["ready_wait"], rows[k]["idle_cpu"]);
    };
    connect_table("chains", counts, connected);
    std::printf("\n");
    connect_table("boards in one chain", board_counts, boards);

    auto ingest_table = [&](const std::vector<child_result>& rows, const char* title) {
        std::printf("\n### List ingest, %s, %s s per run\n\n", title, seconds.c_str());
        std::printf(
            "| chains | events/s, library (M) | ratio to bare | CPU per GB, library (s) | "
            "ratio to bare | peak RSS (MB) | MB per chain | waiting in stores (MB) |\n");
        std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const child_result& r = rows[k];
            std::printf("| %u | %.2f | %.2f | %.3f | %.2f | %.1f | %.1f | %.1f |\n", counts[k],
                        r["ev_lib"] / 1e6, ratio(r["ev_lib"], r["ev_bare"]), r["cpugb_lib"],
                        ratio(r["cpugb_lib"], r["cpugb_bare"]), r["rss_lib"],
                        (r["rss_lib"] - r["rss_before"]) / counts[k], r["store_peak"]);
        }
    };
    ingest_table(fixed, (o.rate + " counts/s per chain").c_str());
    ingest_table(full, "at the simulator's full rate");

    const std::size_t last = std::size(counts) - 1;
    double most_per_chain = 0;
    for (std::size_t k = 0; k < fixed.size(); ++k)
        most_per_chain =
            std::max(most_per_chain, (fixed[k]["rss_lib"] - fixed[k]["rss_before"]) / counts[k]);
    std::printf("\n### Against the targets\n\n");
    std::printf(
        "- CPU per GB at %u chains against 1 chain: %.2f at %s counts/s, %.2f at full "
        "rate (target <= 1.2)\n",
        counts[last], ratio(fixed[last]["cpugb_lib"], fixed[0]["cpugb_lib"]), o.rate.c_str(),
        ratio(full[last]["cpugb_lib"], full[0]["cpugb_lib"]));
    std::printf("- memory per chain at %s counts/s: at most %.1f MB (target <= 8)\n",
                o.rate.c_str(), most_per_chain);
    std::printf("- idle CPU of %u connected chains: %.2f %% of a core (target < 1)\n", counts[last],
                connected[last]["idle_cpu"]);
    std::printf("- a chain of %u boards ready in %.3f s (target <= 1.5)\n",
                board_counts[std::size(board_counts) - 1], boards.back()["ready_lib"]);
    std::printf("\n%s\n", ok ? "no loss, no failure" : "FAILED");
    return ok ? 0 : 1;
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s rtt|configure|connect|list|scale [--count N] [--chains 1..50] "
                 "[--boards 1..160] [--seconds 1..120] [--first K] [--bare 0] "
                 "[--rate CPS|max] [--turns N] [--library-first 1]\n",
                 self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage(argv[0]);
    // The library's discovery lines would break up the report.
    setenv("VXN_DPP_QUIET", "1", 0);
    options o;
    bool rate_given = false;
    for (int i = 2; i + 1 < argc; i += 2) {
        const unsigned v = static_cast<unsigned>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--rate") == 0) {
            o.rate = argv[i + 1];
            rate_given = true;
            if (o.rate != "max" && v == 0)
                return usage(argv[0]);
            continue;
        }
        if (std::strcmp(argv[i], "--count") == 0)
            o.count = v;
        else if (std::strcmp(argv[i], "--chains") == 0)
            o.chains = v;
        else if (std::strcmp(argv[i], "--seconds") == 0)
            o.seconds = v;
        else if (std::strcmp(argv[i], "--first") == 0)
            o.first = v;
        else if (std::strcmp(argv[i], "--bare") == 0)
            o.bare = v;
        else if (std::strcmp(argv[i], "--boards") == 0)
            o.boards = v;
        else if (std::strcmp(argv[i], "--machine") == 0)
            o.machine = v;
        else if (std::strcmp(argv[i], "--turns") == 0)
            o.turns = v;
        else if (std::strcmp(argv[i], "--library-first") == 0)
            o.library_first = v;
        else
            return usage(argv[0]);
    }
    if (o.count < 1 || o.chains < 1 || o.chains > 50 || o.seconds < 1 || o.seconds > 120 ||
        o.first + o.chains + 1 > 255 || o.boards < 1 || o.boards > 160 || o.turns < 1 ||
        o.turns > 20)
        return usage(argv[0]);
    const std::string what = argv[1];
    if (what == "scale") {
        // 312500 events/s of 8 bytes: 2.5 MB/s per chain, 80 MB/s for 32
        // chains, which a small machine carries next to the simulator.
        if (!rate_given)
            o.rate = "312500";
        std::vector<std::string> given(argv + 2, argv + argc);
        if (std::find(given.begin(), given.end(), "--seconds") == given.end())
            o.seconds = 5;
        return run_scale(o);
    }
    try {
        if (what == "rtt")
            return run_rtt(o);
        if (what == "configure")
            return run_configure(o);
        if (what == "connect")
            return run_connect(o);
        if (what == "list")
            return o.turns > 1 ? run_list_turns(o) : run_list(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return usage(argv[0]);
}
