// vxn-dpp as a user runs it: a child process against simulated chains that
// this test embeds, so that what the chains sent can be compared with what
// the tool wrote. Addresses 127.0.71.x.
#include <map>
#include <thread>

#include "tool_process.h"

namespace {

using namespace vxntest;
using namespace std::chrono_literals;

// Runs Debian's Python 3 (which has h5py and silx) on `args`; its exit status
// and what it printed.
int reader_python(const std::vector<std::string>& args, std::string& output) {
    std::string command = VXN_READER_PYTHON;
    for (std::string a : args) {
        // Single-quoted for the shell, a quote inside as '\''.
        for (std::size_t at = a.find('\''); at != std::string::npos; at = a.find('\'', at + 4))
            a.replace(at, 1, "'\\''");
        command += " '" + a + "'";
    }
    command += " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The NeXus file against the CSV of the same run ("-" for none), and against
// what silx needs to show it.
void expect_file_holds(const std::string& h5, const std::string& csv, const std::string& mode,
                       const std::string& chains) {
    std::string output;
    EXPECT_EQ(reader_python({VXN_CHECK_FILE_SCRIPT, h5, csv, mode, chains}, output), 0) << output;
}

// One number per line that a Python expression on the open file `f` prints.
std::vector<std::string> from_file(const std::string& h5, const std::string& expression) {
    std::string output;
    const int status =
        reader_python({"-c",
                       "import h5py, sys\nf = h5py.File(sys.argv[1], 'r')\nfor v in (" +
                           expression + "): print(v)",
                       h5},
                      output);
    EXPECT_EQ(status, 0) << output;
    std::vector<std::string> lines;
    std::stringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One acquisition per mode; each checks the data against what board b of the
// chain sent.
struct AcquireCase {
    const char* mode;
    const char* ip;
    const char* time;
    std::vector<std::string> extra;
    const char* settings;  // a settings file's text, or nullptr for the defaults
    bool plotted;
    std::function<void(const Csv&, const vxnsim::SimChain&, unsigned)> check;
};

const std::vector<AcquireCase>& acquire_cases() {
    static const std::vector<AcquireCase> cases = {
        {"spectrum",
         "127.0.71.1",
         "0.5",
         {"--bins", "2048"},
         nullptr,
         true,
         [](const Csv& csv, const vxnsim::SimChain& sim, unsigned b) {
             ASSERT_EQ(csv.columns.at(b + 1), "board" + std::to_string(b));
             EXPECT_EQ(csv.rows.size(), 2048u);
             EXPECT_EQ(csv.sum(b + 1), sim.sent(b).bin_counts);
             EXPECT_GT(sim.sent(b).bin_counts, 0u);
         }},
        {"map",
         "127.0.71.2",
         "0.5",
         {"--points", "5", "--bins", "1024"},
         nullptr,
         true,
         [](const Csv& csv, const vxnsim::SimChain& sim, unsigned b) {
             const auto of_board = [b](const std::vector<std::string>& r) {
                 return r.at(0) == std::to_string(b);
             };
             ASSERT_EQ(csv.columns.at(6), "counts");
             EXPECT_EQ(csv.sum(6, of_board), sim.sent(b).bin_counts);
             uint64_t points = 0;
             for (const auto& r : csv.rows) points += of_board(r) ? 1 : 0;
             EXPECT_EQ(points, 5u);
             // Each point lasts the period the header gives; its live time
             // is that less the dead time.
             ASSERT_EQ(csv.columns.at(2), "real_time_us");
             ASSERT_EQ(csv.columns.at(3), "live_time_us");
             const double period_us = 1000 * number_after(csv.comment("points: "), "of");
             ASSERT_GT(period_us, 0) << csv.comment("points: ");
             for (const auto& r : csv.rows) {
                 if (!of_board(r))
                     continue;
                 SCOPED_TRACE("point " + r.at(1));
                 const double real = std::stod(r.at(2)), live = std::stod(r.at(3));
                 EXPECT_NEAR(real, period_us, period_us / 100);
                 EXPECT_GT(live, 0);
                 EXPECT_LT(live, real) << "the boards count dead time";
             }
         }},
        {"list",
         "127.0.71.3",
         "0.5",
         {},
         nullptr,
         false,
         [](const Csv& csv, const vxnsim::SimChain& sim, unsigned b) {
             uint64_t events = 0;
             for (const auto& r : csv.rows) events += r.at(0) == std::to_string(b) ? 1 : 0;
             EXPECT_EQ(events, sim.sent(b).list_events);
             EXPECT_GT(events, 0u);
             // The board's last statistics: `measured` counts the events it
             // sent, `detected` also those lost to pile-up.
             const std::string stats = csv.comment("statistics board " + std::to_string(b) + ": ");
             const double measured = number_after(stats, "measured");
             EXPECT_EQ(measured, static_cast<double>(sim.sent(b).list_events)) << stats;
             EXPECT_GE(number_after(stats, "detected"), measured) << stats;
         }},
        {"waveform",
         "127.0.71.4",
         "0.5",
         {},
         nullptr,
         true,
         [](const Csv& csv, const vxnsim::SimChain& sim, unsigned b) {
             // 16384 slots; the board never fills the last one.
             EXPECT_EQ(csv.rows.size(), 16383u);
             EXPECT_GE(sim.sent(b).waveform_samples, 16383u);
             EXPECT_TRUE(csv.has_comment("waveform: ")) << "says what the last slot is";
         }},
        // Short waveforms keep the file small.
        {"listwave",
         "127.0.71.5",
         "0.2",
         {},
         "[listwave]\nlength = 8\n",
         false,
         [](const Csv& csv, const vxnsim::SimChain& sim, unsigned b) {
             uint64_t units = 0;
             for (const auto& r : csv.rows) units += r.at(0) == std::to_string(b) ? 1 : 0;
             EXPECT_EQ(units, sim.sent(b).listwave_units);
         }},
    };
    return cases;
}

class vxn_dpp_acquire : public ::testing::TestWithParam<std::size_t> {};

TEST_P(vxn_dpp_acquire, writes_what_the_boards_sent_into_csv_and_plot) {
    const AcquireCase& c = acquire_cases().at(GetParam());
    auto sim = serve(c.ip, 2);
    Folder folder;
    std::vector<std::string> args = {"acquire",  c.ip,        "--mode",    c.mode,
                                     "--time",   c.time,      "--timeout", "60",
                                     "--format", "nexus,csv", "-o",        folder / "data"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    if (c.settings != nullptr) {
        std::ofstream(folder / "settings.toml") << c.settings;
        args.insert(args.end(), {"--config", folder / "settings.toml"});
    }
    Tool tool(args);
    ASSERT_EQ(tool.finish(150s), 0) << tool.err;
    expect_no_library_lines(tool);
    const Csv csv = read_csv(folder / "data.csv");
    for (const char* key : {"date: ", "address: ", "firmware board 0: 4.2.1",
                            "mode: ", "settings: ", "statistics board 1: "})
        EXPECT_TRUE(csv.has_comment(key)) << key;
    EXPECT_TRUE(csv.has_comment(std::string("mode: ") + c.mode));
    ASSERT_TRUE(sim->wait_acquisition_end(5s));
    for (unsigned b = 0; b < 2; ++b) {
        SCOPED_TRACE("board " + std::to_string(b));
        c.check(csv, *sim, b);
    }
    EXPECT_EQ(is_png(folder / "data.png"), c.plotted);
    EXPECT_EQ(exists(folder / "data.gp"), c.plotted);
    // The NeXus file holds the same data as the CSV, and silx shows it.
    expect_file_holds(folder / "data.h5", folder / "data.csv", c.mode, c.ip);
}

INSTANTIATE_TEST_SUITE_P(modes, vxn_dpp_acquire, ::testing::Range<std::size_t>(0, 5),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(acquire_cases().at(info.param).mode);
                         });

TEST(vxn_dpp, ctrl_c_stops_the_boards_and_writes_what_arrived) {
    auto sim = serve("127.0.71.10", 2);
    Folder folder;
    Tool tool({"acquire", "127.0.71.10", "--mode", "spectrum", "--time", "120", "--timeout", "60",
               "--format", "nexus,csv", "-o", folder / "partial.csv", "--no-plot"});
    ASSERT_TRUE(sim->wait_until([&] { return sim->sent(1).spectrum_records >= 3; }, 90s));
    tool.signal(SIGINT);
    EXPECT_EQ(tool.finish(60s), 130) << tool.err;
    EXPECT_TRUE(sim->wait_until([&] { return !sim->acquiring(); }, 5s)) << "boards stopped";
    const Csv csv = read_csv(folder / "partial.csv");
    EXPECT_TRUE(csv.has_comment("interrupted"));
    ASSERT_EQ(csv.rows.size(), 4096u);
    for (unsigned b = 0; b < 2; ++b) EXPECT_EQ(csv.sum(b + 1), sim->sent(b).bin_counts) << b;
    EXPECT_FALSE(exists(folder / "partial.png"));
    expect_file_holds(folder / "partial.h5", folder / "partial.csv", "spectrum", "127.0.71.10");
    EXPECT_EQ(from_file(folder / "partial.h5", "[f['entry/interrupted'][()]]"),
              std::vector<std::string>{"1"});
}

// A list run stopped half-way: the file, written while the boards sent, opens
// and holds every event read up to the stop, and what the boards sent after
// it until they stopped.
TEST(vxn_dpp, ctrl_c_in_a_list_run_leaves_a_file_with_every_event) {
    auto sim = serve("127.0.71.11", 2);
    Folder folder;
    Tool tool({"acquire", "127.0.71.11", "--mode", "list", "--time", "120", "--timeout", "60", "-o",
               folder / "list"});
    ASSERT_TRUE(sim->wait_until([&] { return sim->sent(1).list_events >= 20000; }, 90s));
    tool.signal(SIGINT);
    EXPECT_EQ(tool.finish(60s), 130) << tool.err;
    ASSERT_TRUE(sim->wait_until([&] { return !sim->acquiring(); }, 5s)) << "boards stopped";
    EXPECT_FALSE(exists(folder / "list.csv")) << "NeXus alone by default";
    const auto counts = from_file(
        folder / "list.h5",
        "[f['entry/interrupted'][()]] + [len(f['entry/chain_127.0.71.11_board_%d/energy' % b]) for "
        "b in (0, 1)]");
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[0], "1");
    for (unsigned b = 0; b < 2; ++b) {
        EXPECT_EQ(counts[b + 1], std::to_string(sim->sent(b).list_events)) << "board " << b;
        EXPECT_NE(tool.out.find("board " + std::to_string(b) + ": " + counts[b + 1] + " events"),
                  std::string::npos)
            << tool.out;
    }
    expect_file_holds(folder / "list.h5", "-", "list", "127.0.71.11");
}

// A Ctrl-C while a large CSV is written ends it there, saying so, instead of
// keeping the user waiting for the rest.
TEST(vxn_dpp, ctrl_c_while_a_csv_is_written_cuts_it_short_and_says_so) {
    auto sim = serve("127.0.71.19", 2);
    Folder folder;
    Tool tool({"acquire", "127.0.71.19", "--mode", "listwave", "--time", "0.5", "--timeout", "60",
               "--format", "csv", "-o", folder / "big"});
    // The chain is quiet by then: the file's growth is watched directly.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    struct stat st {};
    while ((stat((folder / "big.csv").c_str(), &st) != 0 || st.st_size <= (1 << 20)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(st.st_size, 1 << 20) << "the CSV is being written";
    tool.signal(SIGINT);
    EXPECT_EQ(tool.finish(60s), 130) << tool.err;
    EXPECT_NE(tool.err.find("interrupted while the CSV was written"), std::string::npos)
        << tool.err;
    const std::string csv = read_file(folder / "big.csv");
    const std::size_t last = csv.rfind("\n# cut short by Ctrl-C after ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(csv.find('\n', last + 1), csv.size() - 1) << "the file's last line";
}

// A chain lost in the middle of a list run: the run ends with the reason and
// status 1, and the file keeps what arrived, saying that the run was cut.
TEST(vxn_dpp, a_chain_lost_mid_run_ends_with_the_reason_and_a_file_of_what_arrived) {
    auto sim = serve("127.0.71.18", 1);
    Folder folder;
    Tool tool({"acquire", "127.0.71.18", "--mode", "list", "--time", "60", "--timeout", "60", "-o",
               folder / "lost"});
    ASSERT_TRUE(sim->wait_until([&] { return sim->sent(0).list_events >= 20000; }, 60s));
    sim->stop();
    EXPECT_EQ(tool.finish(60s), 1) << tool.err;
    EXPECT_NE(tool.err.find("EC_COMMUNICATION"), std::string::npos) << tool.err;
    const auto file =
        from_file(folder / "lost.h5",
                  "[f['entry/interrupted'][()], "
                  "len(f['entry/chain_127.0.71.18_board_0/energy']) > 0, "
                  "'EC_COMMUNICATION' in str(f['entry/interrupted'].attrs['reason'])]");
    EXPECT_EQ(file, (std::vector<std::string>{"1", "True", "True"}));
}

// Ctrl-C at any moment ends the run within a bound, and the boards never go
// on acquiring: while connecting, while acquiring, and twice in a row (as
// `timeout` relays it), which may hurry the end but never skips the stop.
TEST(vxn_dpp, ctrl_c_at_any_moment_stops_the_boards) {
    struct Case {
        const char* name;
        const char* ip;
        bool wait_for_start;  // signal once the boards acquire, else at once
        int signals;
    };
    const Case cases[] = {
        {"while connecting or configuring", "127.0.71.12", false, 1},
        {"while acquiring", "127.0.71.13", true, 1},
        {"twice while acquiring", "127.0.71.14", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = serve(c.ip, 2);
        Folder folder;
        Tool tool({"acquire", c.ip, "--mode", "list", "--time", "60", "--timeout", "60", "-o",
                   folder / "run"});
        // Connecting: the chain has seen the library's session, nothing is
        // started yet.
        if (c.wait_for_start) {
            ASSERT_TRUE(sim->wait_until([&] { return sim->acquiring(); }, 60s));
        } else {
            ASSERT_TRUE(sim->wait_until([&] { return sim->sessions() > 0; }, 60s));
        }
        for (int i = 0; i < c.signals; ++i) tool.signal(SIGINT);
        EXPECT_EQ(tool.finish(30s), 130) << tool.err;
        EXPECT_LT(tool.took, 20s);
        EXPECT_TRUE(sim->wait_until([&] { return !sim->acquiring(); }, 5s)) << "boards stopped";
        if (!c.wait_for_start) {
            EXPECT_FALSE(exists(folder / "run.h5")) << "nothing acquired, nothing left behind";
            continue;
        }
        // The next run is not refused as if the boards still acquired.
        Tool next({"acquire", c.ip, "--mode", "spectrum", "--time", "0.2", "--timeout", "60",
                   "--no-plot", "-o", folder / "next"});
        EXPECT_EQ(next.finish(60s), 0) << next.err;
    }
}

// Several chains in one run: one start, one file with a group per chain.
TEST(vxn_dpp, two_chains_in_one_run_share_one_file) {
    auto a = serve("127.0.71.15", 2);
    auto b = serve("127.0.71.16", 1);
    Folder folder;
    Tool tool({"acquire", "127.0.71.15|127.0.71.16", "--mode", "spectrum", "--time", "0.5",
               "--timeout", "60", "--format", "nexus,csv", "--no-plot", "-o", folder / "two"});
    ASSERT_EQ(tool.finish(90s), 0) << tool.err;
    expect_file_holds(folder / "two.h5", folder / "two.csv", "spectrum", "127.0.71.15|127.0.71.16");
    const Csv csv = read_csv(folder / "two.csv");
    ASSERT_EQ(csv.columns.size(), 4u);
    EXPECT_EQ(csv.columns.at(3), "127.0.71.16:board0");
    EXPECT_EQ(csv.sum(3), b->sent(0).bin_counts);
    EXPECT_EQ(csv.sum(2), a->sent(1).bin_counts);
}

// A map on a grid with a calibration and a region of interest: the file has
// the counts in rows and columns and the region's image, the plots are heat
// maps, and the summary gives the region's counts.
TEST(vxn_dpp, a_grid_map_gets_region_images_and_heat_maps) {
    auto sim = serve("127.0.71.17", 1);
    Folder folder;
    std::ofstream(folder / "settings.toml") << "[calibration]\n"
                                               "offset_keV = 0.0\n"
                                               "gain_keV_per_bin = 0.01\n"
                                               "[[roi]]\n"
                                               "name = \"low\"\n"
                                               "from_keV = 0.5\n"
                                               "to_keV = 5.0\n";
    Tool tool({"acquire", "127.0.71.17", "--mode", "map", "--time", "0.6", "--grid", "3x2",
               "--snake", "--bins", "1024", "--timeout", "60", "--config", folder / "settings.toml",
               "--format", "nexus,csv", "-o", folder / "grid"});
    ASSERT_EQ(tool.finish(90s), 0) << tool.err;
    EXPECT_NE(tool.out.find("ROI low (bins 50-500, 0.500-5.000 keV) "), std::string::npos)
        << tool.out;
    expect_file_holds(folder / "grid.h5", folder / "grid.csv", "map", "127.0.71.17");
    EXPECT_TRUE(is_png(folder / "grid_board_0.png"));
    EXPECT_TRUE(is_png(folder / "grid_roi_low_board_0.png"));
    // Row 1 of a serpentine scan runs backwards: point 3 is its last column.
    const auto cells = from_file(folder / "grid.h5",
                                 "list(f['entry/chain_127.0.71.17_board_0/counts'].shape) + "
                                 "[int(f['entry/chain_127.0.71.17_board_0/counts'][1, 2].sum())]");
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[0], "2");
    EXPECT_EQ(cells[1], "3");
    EXPECT_EQ(cells[2], "1024");
    const Csv csv = read_csv(folder / "grid.csv");
    ASSERT_GE(csv.rows.size(), 4u);
    EXPECT_EQ(cells[3], csv.rows[3].at(6)) << "point 3's counts";
}

TEST(vxn_dpp, scan_lists_the_boards_or_fails_within_its_timeout) {
    auto sim = serve("127.0.71.20", 3);
    {
        Tool tool({"scan", "--timeout", "60", "127.0.71.20"});
        ASSERT_EQ(tool.finish(90s), 0) << tool.err;
        EXPECT_NE(tool.out.find("127.0.71.20: 3 boards"), std::string::npos) << tool.out;
        for (const char* line : {"board 0  firmware 4.2.1 type 0  link 0x1f",
                                 "board 2  firmware 4.2.1 type 0  link 0x03"})
            EXPECT_NE(tool.out.find(line), std::string::npos) << tool.out;
        expect_no_library_lines(tool);
    }
    {
        // Nothing listens on .21: a failure, in time, with the reason.
        // The chain on .20 is found again; nothing answers on .21.
        Tool tool({"scan", "--timeout", "8", "127.0.71.20", "127.0.71.21"});
        EXPECT_EQ(tool.finish(60s), 1);
        EXPECT_LT(tool.took, 40s) << "ends after its timeout, not much later";
        EXPECT_NE(tool.err.find("127.0.71.21: not ready: EC_UNKNOWN_IDENTIFIER: the address names "
                                "no chain of the registry"),
                  std::string::npos)
            << tool.err;
        EXPECT_NE(tool.out.find("127.0.71.20: 3 boards"), std::string::npos) << "the other";
    }
}

TEST(vxn_dpp, version_help_and_bad_command_lines_end_at_once) {
    auto sim = serve("127.0.71.30", 1);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // on standard output for 0, standard error for 2
    };
    const Case cases[] = {
        {{"--version"}, 0, "vxn-dpp 3."},
        {{"--help"}, 0, "acquire"},
        {{"acquire", "--help"}, 0, "--mode"},
        {{"scan", "--help"}, 0, "--timeout"},
        {{"flash", "--help"}, 0, "--board"},
        {{"set-ip", "--help"}, 0, "GATEWAY"},
        {{"set-ip", "127.0.71.30", "192.168.0.10"}, 2, "MASK"},
        {{}, 2, "a command is required"},
        {{"--frobnicate"}, 2, "--frobnicate"},
        // A mistyped option is refused, never taken for an address.
        {{"scan", "127.0.71.30", "--timout", "3"}, 2, "--timout"},
        {{"acquire", "127.0.71.30", "--mode", "spectra", "--time", "1", "-o", "/tmp/x"},
         2,
         "--mode"},
        {{"acquire", "127.0.71.30", "--mode", "spectrum", "-o", "/tmp/x"}, 2, "--time"},
        {{"acquire", "127.0.71.30", "--mode", "spectrum", "--time", "0", "-o", "/tmp/x"},
         2,
         "--time"},
        {{"acquire", "127.0.71.30", "--mode", "map", "--time", "1", "--bins", "3000", "-o",
          "/tmp/x"},
         2,
         "--bins"},
        {{"read-reg", "127.0.71.30", "0", "70000"}, 2, "REGISTER"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        Tool tool(c.args);
        EXPECT_EQ(tool.finish(60s), c.status);
        // It ends without trying the chain: no connection is made at all
        // (below); the bound only proves that it returns.
        EXPECT_LT(tool.took, 30s);
        EXPECT_NE((c.status == 0 ? tool.out : tool.err).find(c.says), std::string::npos)
            << tool.out << tool.err;
    }
    EXPECT_EQ(sim->sessions(), 0u) << "nothing was connected";
}

TEST(vxn_dpp, refuses_a_wrong_settings_file_before_touching_the_boards) {
    auto sim = serve("127.0.71.40", 1);
    Folder folder;
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"[dpp]\ngain = 1.0\npeeking_time = 64\n", "unknown key dpp.peeking_time"},
        {"[dpp]\nfast_filter_thr = -3\n", "fast_filter_thr must be a whole number"},
        {"[listwave]\nlength = 10\n", "listwave.length"},
        {"[dpp\n", "settings.toml:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(folder / "settings.toml") << c.text;
        Tool tool({"acquire", "127.0.71.40", "--mode", "spectrum", "--time", "1", "--config",
                   folder / "settings.toml", "-o", folder / "x"});
        EXPECT_EQ(tool.finish(60s), 1);
        EXPECT_NE(tool.err.find(c.says), std::string::npos) << tool.err;
    }
    EXPECT_EQ(sim->sessions(), 0u);
    EXPECT_FALSE(exists(folder / "x.csv"));
    EXPECT_FALSE(exists(folder / "x.h5"));
}

TEST(vxn_dpp, a_settings_file_reaches_the_boards_and_the_header) {
    auto sim = serve("127.0.71.41", 1);
    Folder folder;
    {
        Tool defaults({"settings"});
        ASSERT_EQ(defaults.finish(60s), 0);
        std::string text = defaults.out;
        // The printed defaults are a valid file; change one value.
        const auto at = text.find("peaking_time = 64");
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, 17, "peaking_time = 32");
        const auto coupling = text.find("# coupling = \"AC_Fast\"");
        ASSERT_NE(coupling, std::string::npos) << text;
        text.replace(coupling, 23, "coupling = \"DC_RinLowImp\"");
        std::ofstream(folder / "settings.toml") << text;
    }
    Tool tool({"acquire", "127.0.71.41", "--mode", "list", "--time", "0.2", "--timeout", "60",
               "--config", folder / "settings.toml", "--format", "csv", "-o", folder / "list"});
    ASSERT_EQ(tool.finish(60s), 0) << tool.err;
    const Csv csv = read_csv(folder / "list.csv");
    EXPECT_TRUE(csv.has_comment("settings: " + folder / "settings.toml")) << csv.comments.size();
    bool found = false;
    for (const auto& c : csv.comments)
        found = found || (c.find(" peaking_time=32 ") != std::string::npos &&
                          c.find("input=DC_RinLowImp") != std::string::npos);
    EXPECT_TRUE(found);
    EXPECT_EQ(sim->register_value(0, 17), 3u) << "INPUT_CONFIG of DC_RinLowImp";
}

TEST(vxn_dpp, without_gnuplot_the_data_and_script_are_still_written) {
    auto sim = serve("127.0.71.50", 1);
    Folder folder;
    Tool tool({"acquire", "127.0.71.50", "--mode", "spectrum", "--time", "0.3", "--timeout", "60",
               "--format", "nexus,csv", "-o", folder / "s.csv"},
              {"PATH=/nonexistent"});
    EXPECT_EQ(tool.finish(60s), 0) << tool.err;
    EXPECT_NE(tool.err.find("gnuplot is not installed"), std::string::npos) << tool.err;
    EXPECT_EQ(read_csv(folder / "s.csv").rows.size(), 4096u);
    EXPECT_TRUE(exists(folder / "s.gp"));
    EXPECT_FALSE(exists(folder / "s.png"));
    EXPECT_TRUE(exists(folder / "s.h5"));
}

TEST(vxn_dpp, the_library_lines_go_to_the_diagnostic_log_only) {
    auto sim = serve("127.0.71.60", 2);
    Folder folder;
    Tool tool({"scan", "--timeout", "60", "127.0.71.60"}, {"VXN_DPP_LOG=3"}, folder.path);
    ASSERT_EQ(tool.finish(90s), 0) << tool.err;
    expect_no_library_lines(tool);
    // The log the variable switched on holds them.
    const std::string dump = folder / "dump.txt";
    const std::string command = std::string(VXN_LOGDUMP_EXECUTABLE) + " '" + folder.path +
                                "'/dpp_log_*.vxnlog > '" + dump + "' 2>&1";
    std::system(command.c_str());
    const std::string log = read_file(dump);
    EXPECT_NE(log.find("board: 1 - DRR_calib_done: 1"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("<2>"), std::string::npos) << "level 3 keeps severity 3 and above only";
}

TEST(vxn_dpp, flash_programs_the_chosen_board_and_set_ip_writes_the_network_settings) {
    auto sim = serve("127.0.71.70", 2);
    Folder folder;
    // A configuration file for the boards' part, sealed as a site seals it.
    std::string bitstream(64, 'h');
    bitstream += "slx25ftg256";
    bitstream.resize(107, 'r');
    std::vector<uint8_t> data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
    std::ofstream(folder / "design.bit", std::ios::binary)
        << bitstream << std::string(data.begin(), data.end());
    ASSERT_EQ(std::system((std::string(VXN_FWPACK_EXECUTABLE) + " '" + folder / "design.bit" +
                           "' '" + folder / "design.fw" + "' > /dev/null")
                              .c_str()),
              0);
    const std::vector<uint8_t> board0_before = sim->flash(0, 0, 4096);
    {
        Tool tool(
            {"flash", "127.0.71.70", "--timeout", "60", "--board", "1", folder / "design.fw"});
        ASSERT_EQ(tool.finish(180s), 0) << tool.err;
        EXPECT_NE(tool.out.find("programmed"), std::string::npos) << tool.out;
        EXPECT_EQ(sim->flash(1, 0, static_cast<uint32_t>(data.size())), data);
        EXPECT_EQ(sim->flash(0, 0, 4096), board0_before) << "board 0 untouched";
    }
    {
        // A file that is no container: the library's reason, at once.
        std::ofstream(folder / "junk.fw") << "not a firmware container";
        Tool tool({"flash", "127.0.71.70", "--timeout", "60", folder / "junk.fw"});
        EXPECT_EQ(tool.finish(60s), 1);
        EXPECT_NE(tool.err.find("programming the flash: EC_"), std::string::npos) << tool.err;
    }
    {
        Tool tool({"set-ip", "127.0.71.70", "--timeout", "60", "192.168.0.10", "255.255.255.0",
                   "192.168.0.1"});
        ASSERT_EQ(tool.finish(60s), 0) << tool.err;
        const std::vector<uint32_t> words = {0x0100A8C0, 0x00FFFFFF, 0x00585602,
                                             0xA8C00A00, 0x401F0A00, 0x421F411F,
                                             0x0000431F, 0,          0};
        EXPECT_EQ(sim->net_words(0), words);
    }
    {
        Tool tool({"set-ip", "127.0.71.70", "--timeout", "60", "192.168.0", "255.255.255.0",
                   "192.168.0.1"});
        EXPECT_EQ(tool.finish(60s), 1);
        EXPECT_NE(tool.err.find("EC_OUT_OF_RANGE"), std::string::npos) << tool.err;
    }
}

}  // namespace
