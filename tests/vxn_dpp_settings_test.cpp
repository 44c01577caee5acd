// vxn-dpp's settings files on their own, without a board: what a file may
// hold and how each mistake is named, the limits shared with configure(), the
// bounds that keep a hostile file from the parser, and the calibration and
// regions of interest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "session.h"
#include "settings.h"
#include "vxn/configuration_limits.h"

namespace {

using vxntool::Calibration;
using vxntool::Failure;
using vxntool::Roi;
using vxntool::Settings;

// A temporary directory named by mkdtemp and removed with rm -rf when the Folder is destroyed.
// write creates a file in it and returns the file's path. operator/ only builds a path.
class Folder {
  public:
    Folder() {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
        char name[] = "/tmp/vxn_dpp_settings_XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp");
        path_ = name;
    }
    ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = path_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The message of the Failure that loading `text` ends in, "" when it loads.
std::string refusal(const Folder& folder, const std::string& text) {
    // Every call overwrites the same settings.toml, so expected messages can name that path.
    const std::string path = folder.write("settings.toml", text);
    try {
        // The loaded settings are discarded: only a Failure counts. Any other exception leaves the
        // function and fails the test.
        vxntool::load_settings(path);
    } catch (const Failure& e) {
        return e.what();
    }
    return "";
}

TEST(vxn_dpp_settings, good_files_load_and_the_printed_defaults_are_one) {
    Folder folder;
    // The defaults, printed as settings text, must load back without a refusal.
    EXPECT_EQ(refusal(folder, vxntool::settings_text(vxntool::default_settings())), "");
    // The empty file, the bounds of the documented ranges (baseline_samples 0 and 512, gain 4095,
    // tail_coefficient −8192, other_param 15, the largest waveform and listwave values),
    // calibration by board and by chain, and regions in keV and in bins must all load.
    const char* const good[] = {
        "",
        "[dpp]\nbaseline_samples = 0\n",
        "[dpp]\nbaseline_samples = 512\nzero_peak_freq = 0.0001\n",
        "[dpp]\ngain = 4095.0\nmax_peaking_time = 100\n",
        "[dpp]\ntail_coefficient = -8192.0\nother_param = 15\n",
        "[waveform]\ndecimation = 32\ntrigger_mask = 7\ntrigger_level = 65535\nlength = 2048\n",
        "[listwave]\nlength = 1256\nextra = 2047\n",
        "[calibration]\ngain_keV_per_bin = 0.01\n[calibration.board_3]\noffset_keV = -0.1\n"
        "gain_keV_per_bin = 0.02\n",
        "[calibration.\"127.0.0.2\".board_0]\ngain_keV_per_bin = 0.0\n"
        "quadratic_keV_per_bin2 = 1e-6\n",
        "[[roi]]\nname = \"Mn_Ka\"\nfrom_keV = 5.8\nto_keV = 6\n[[roi]]\nname = \"low_2\"\n"
        "from_bin = 0\nto_bin = 0\n",
    };
    for (const char* text : good) EXPECT_EQ(refusal(folder, text), "") << text;
}

// Each bad text must give a Failure whose message holds the expected part, mostly the file, the
// line of the key and the setting's rule.
TEST(vxn_dpp_settings, each_bad_file_is_refused_naming_the_file_and_the_setting) {
    Folder folder;
    const std::string file = folder / "settings.toml";
    const struct {
        const char* text;
        std::string says;
    } cases[] = {
        // Syntax and keys.
        {"[dpp\n", file + ":1:"},
        {"[dpp]\npeeking_time = 64\n", file + ":2: unknown key dpp.peeking_time"},
        {"a = { b = 1.5 }\n", file + ":1: unknown table [a]"},
        {"[dpp]\nfast_filter_thr = -3\n", file + ":2: fast_filter_thr must be a whole number"},
        // The documented ranges, with the line of the key.
        {"[dpp]\nbaseline_samples = 65\n",
         file + ":2: dpp.baseline_samples must be 0, 8, 16, 32, 64, 128, 256 or 512"},
        {"[dpp]\npeaking_time = 0\n", file + ":2: dpp.peaking_time must be from 1 to 134217728"},
        {"[dpp]\ngain = 0.0\n", file + ":2: dpp.gain must be above 0"},
        {"[dpp]\ngain = nan\n", file + ":2: dpp.gain must be above 0"},
        {"[dpp]\nzero_peak_freq = 0.00001\n", file + ":2: dpp.zero_peak_freq must be 0 or above"},
        {"[dpp]\nmax_risetime = -1.0\n", file + ":2: dpp.max_risetime must be 0 or above"},
        {"[dpp]\nedge_peaking_time = 0\nmax_risetime = 0.0\n",
         file + ":2: dpp.edge_peaking_time must be from 1"},
        {"[dpp]\nbase_offset = 4294967295\n", file + ":2: dpp.base_offset must be from 0 to"},
        {"[dpp]\ntail_coefficient = 8192.5\n", file + ":2: dpp.tail_coefficient must be from"},
        {"[dpp]\nother_param = 16\n", file + ":2: dpp.other_param must be from 0 to 15"},
        // Rules over several fields; the line of the field named, if given.
        {"[dpp]\ngain = 20.0\npeaking_time = 1\n",
         file + ":2: dpp.gain must be below 16 x peaking_time"},
        {"[dpp]\npeaking_time = 1\n", ""},  // the default gain of 1 fits
        {"[dpp]\nflat_top = 134217727\n",
         file + ":2: dpp.flat_top must keep 2 x (flat_top + peaking_time) below 2^28"},
        {"[dpp]\nenergy_filter_thr = 4000000\n",
         file + ":2: dpp.energy_filter_thr must keep energy_filter_thr / gain x peaking_time x 4 "
                "below 2^28"},
        {"[dpp]\nmax_risetime = 1e9\n", file + ":2: dpp.max_risetime must be 0 or keep"},
        // Acquisition settings, from the limits the library holds them to.
        {"[waveform]\ndecimation = 0\n", "waveform.decimation must be from 1 to 32"},
        {"[waveform]\ntrigger_mask = 8\n", "waveform.trigger_mask must be from 0 to 7"},
        {"[waveform]\nlength = 2049\n", "waveform.length must be from 1 to 2048"},
        {"[listwave]\nlength = 10\n", "listwave.length must be from 8 to 1256 and a multiple of 4"},
        {"[listwave]\nextra = 2048\n", "listwave.extra must be from 0 to 2047"},
        // Calibration.
        {"[calibration]\noffset_keV = 1.0\n",
         file + ":1: calibration: gain_keV_per_bin and quadratic_keV_per_bin2 are both 0"},
        {"[calibration.board_2]\ngain_keV_per_bin = -0.01\n",
         file + ":1: calibration.board_2: gain_keV_per_bin must not be negative"},
        {"[calibration]\ngain_keV_per_bin = \"0.01\"\n", file + ":2: calibration.gain_keV_per_bin"},
        {"[calibration]\ngain_keV_per_bin = inf\n", file + ":2: calibration.gain_keV_per_bin"},
        {"[calibration.\"127.0.0.2\"]\nslope = 1.0\n",
         file + ":2: unknown key calibration.\"127.0.0.2\".slope"},
        {"[calibration.board_255]\ngain_keV_per_bin = 1.0\n",
         file + ":1: calibration.board_255 names no board"},
        // Regions of interest.
        {"[[roi]]\nname = \"Mn Ka\"\nfrom_bin = 1\nto_bin = 2\n",
         file + ":2: roi.name must be letters, digits and '_'"},
        {"[[roi]]\nname = \"\"\nfrom_bin = 1\nto_bin = 2\n", file + ":2: roi.name"},
        {"[[roi]]\nfrom_bin = 1\nto_bin = 2\n", file + ":1: a [[roi]] needs a name"},
        {"[[roi]]\nname = \"a\"\nfrom_bin = 1\nto_bin = 2\n[[roi]]\nname = \"a\"\nfrom_bin = 3\n"
         "to_bin = 4\n",
         file + ":5: roi a is defined twice"},
        {"[[roi]]\nname = \"a\"\nfrom_bin = 3\nto_bin = 2\n",
         file + ":1: roi a: from_bin is above"},
        {"[[roi]]\nname = \"a\"\nfrom_keV = 3.0\nto_keV = 2.0\n", "roi a: from_keV is above"},
        {"[[roi]]\nname = \"a\"\nfrom_keV = 1.0\nto_bin = 2\n", "roi a: limits in keV and in bins"},
        {"[[roi]]\nname = \"a\"\nfrom_keV = 1.0\n", "roi a needs both limits"},
        {"[[roi]]\nname = \"a\"\n", "roi a needs both limits"},
        {"[[roi]]\nname = \"a\"\nfrom_bin = -1\nto_bin = 2\n", ":3: roi.from_bin must be"},
        {"[[roi]]\nname = \"a\"\nfrom_bin = 1\nto_bin = 2\nwidth = 3\n",
         ":5: unknown key roi.width"},
        {"[roi]\nname = \"a\"\n", file + ":1: roi must be an array of tables"},
    };
    for (const auto& c : cases) {
        const std::string said = refusal(folder, c.text);
        // An empty expected text marks a file that must load.
        if (c.says.empty())
            EXPECT_EQ(said, "") << c.text;
        else
            EXPECT_NE(said.find(c.says), std::string::npos) << c.text << "\ngave: " << said;
    }
}

// configure()'s own check and the documented ranges come from one table:
// whatever configure() refuses, the documented scope refuses too, so a file
// vxn-dpp takes is never refused by the library afterwards.
TEST(vxn_dpp_settings, the_documented_scope_refuses_all_that_configure_refuses) {
    // The defaults must pass the documented scope. Each change below is then applied to a fresh
    // copy of them.
    const configuration defaults = vxntool::default_settings().dpp;
    EXPECT_FALSE(vxn::find_configuration_fault(defaults, vxn::limits_scope::documented));
    // Each change breaks one rule, or two fields together: the largest energy_filter_thr2 with a
    // gain of 0.001.
    const std::vector<void (*)(configuration&)> changes = {
        [](configuration& c) { c.gain = 0; },
        [](configuration& c) { c.gain = 1e6; },
        [](configuration& c) { c.max_risetime = -1; },
        [](configuration& c) { c.max_risetime = 1e9; },
        [](configuration& c) { c.edge_peaking_time = 0; },
        [](configuration& c) { c.peaking_time = 0; },
        [](configuration& c) { c.peaking_time = 1u << 28; },
        [](configuration& c) { c.flat_top = 1u << 28; },
        [](configuration& c) { c.energy_filter_thr2 = 0xFFFFFFFF, c.gain = 0.001; },
        [](configuration& c) { c.time_constant = -1; },
        [](configuration& c) { c.base_offset = 0xFFFFFFFF; },
        [](configuration& c) { c.zero_peak_freq = INFINITY; },
        [](configuration& c) { c.zero_peak_freq = 1e-5; },
        [](configuration& c) { c.tail_coefficient = 1e5; },
        [](configuration& c) { c.other_param = 16; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        configuration c = defaults;
        changes[i](c);
        const auto by_configure = vxn::find_configuration_fault(c, vxn::limits_scope::configure);
        // A change that configure() accepts cannot test the claim, so the test stops there.
        ASSERT_TRUE(by_configure) << "change " << i;
        // The documented scope must refuse the same copy. The message names the field that
        // configure() refused.
        EXPECT_TRUE(vxn::find_configuration_fault(c, vxn::limits_scope::documented))
            << "change " << i << ": " << by_configure->field;
    }
    // The documented ranges are stricter where configure() writes the value
    // all the same.
    configuration c = defaults;
    // configure() accepts 65 samples, but the documented list allows only 0, 8, 16, 32, 64, 128,
    // 256 and 512. The fault must name the field and the value.
    c.baseline_samples = 65;
    EXPECT_FALSE(vxn::find_configuration_fault(c, vxn::limits_scope::configure));
    const auto fault = vxn::find_configuration_fault(c, vxn::limits_scope::documented);
    ASSERT_TRUE(fault);
    EXPECT_STREQ(fault->field, "baseline_samples");
    EXPECT_EQ(fault->value, 65);
}

TEST(vxn_dpp_settings, a_file_too_deep_too_large_or_not_regular_is_refused_before_parsing) {
    Folder folder;
    // 40,000 copies of "a.", so the key or header nests far beyond 16 levels.
    std::string deep_key;
    for (int i = 0; i < 40000; ++i) deep_key += "a.";
    std::string deep_header = "[" + deep_key + "b]\n";
    const struct {
        std::string name;
        std::string text;
        const char* says;
    } cases[] = {
        {"dotted.toml", deep_key + "b = 1\n", ":1: nested deeper than 16 levels"},
        {"header.toml", deep_header, ":1: nested deeper than 16 levels"},
        {"arrays.toml", "a = " + std::string(40000, '[') + std::string(40000, ']') + "\n",
         ":1: nested deeper than 16 levels"},
        {"tables.toml",
         "\n\na = " +
             [] {
                 std::string t;
                 for (int i = 0; i < 40000; ++i) t += "{b = ";
                 return t + "1" + std::string(40000, '}');
             }() +
             "\n",
         ":3: nested deeper than 16 levels"},
        {"after_strings.toml",
         "s = \"\"\"one [\ntwo \\\nthree\"\"\"\nt = 'a.b' # c.d [\n" + deep_key + "b = 1\n",
         ":5: nested deeper than 16 levels"},
        {"large.toml", "# " + std::string(1 << 20, 'x') + "\n", ": is larger than 1 MiB"},
    };
    // Each case must fail with a Failure whose message starts with the file's path and holds the
    // expected text.
    for (const auto& c : cases) {
        const std::string path = folder.write(c.name, c.text);
        try {
            vxntool::load_settings(path);
            ADD_FAILURE() << c.name << " was loaded";
        } catch (const Failure& e) {
            // rfind with start 0 is a prefix test: it returns 0 only when the message begins with
            // the path.
            EXPECT_EQ(std::string(e.what()).rfind(path, 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // Dots in strings, comments and values, and brackets in strings, are no nesting.
    EXPECT_EQ(refusal(folder,
                      "# a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a [[[[[[[[[[[[[[[[[[\n"
                      "[calibration.\"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17\"]\n"
                      "gain_keV_per_bin = 1.5e-2\n"
                      "[[roi]]\nname = \"a\"\nfrom_keV = 1.25\nto_keV = 2.5\n"),
              "");
    // A device, a directory, a FIFO and a missing file: not regular files.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    // folder / "" ends in '/' and names the directory itself. Each of the four must fail with a
    // message that begins with the path and ": ".
    for (const std::string& path :
         {std::string("/dev/zero"), folder / "", folder / "fifo", folder / "missing.toml"}) {
        try {
            vxntool::load_settings(path);
            ADD_FAILURE() << path << " was loaded";
        } catch (const Failure& e) {
            EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
        }
    }
}

TEST(vxn_dpp_settings, the_most_particular_calibration_applies) {
    Folder folder;
    const std::string path = folder.write("c.toml",
                                          "[calibration]\ngain_keV_per_bin = 1.0\n"
                                          "[calibration.board_1]\ngain_keV_per_bin = 2.0\n"
                                          "[calibration.\"127.0.0.2\"]\ngain_keV_per_bin = 3.0\n"
                                          "[calibration.\"127.0.0.2\".board_1]\n"
                                          "gain_keV_per_bin = 4.0\n"
                                          "[calibration.\"127.0.0.3\".board_0]\n"
                                          "gain_keV_per_bin = 5.0\n");
    const Settings s = vxntool::load_settings(path);
    const struct {
        const char* chain;
        unsigned short board;
        double gain;
        const char* name;
    } cases[] = {
        {"127.0.0.2", 1, 4, "calibration.\"127.0.0.2\".board_1"},
        {"127.0.0.2", 0, 3, "calibration.\"127.0.0.2\""},
        {"127.0.0.9", 1, 2, "calibration.board_1"},
        {"127.0.0.9", 0, 1, "calibration"},
        {"127.0.0.3", 0, 5, "calibration.\"127.0.0.3\".board_0"},
        {"127.0.0.3", 1, 2, "calibration.board_1"},  // a board beats no entry of the chain
    };
    for (const auto& c : cases) {
        // The calibration's name says which table it came from.
        const Calibration got = s.calibration_for(c.chain, c.board);
        EXPECT_EQ(got.gain_keV_per_bin, c.gain) << c.chain << " board " << c.board;
        EXPECT_EQ(got.name, c.name);
    }
    // Without an entry that matches: uncalibrated.
    const Settings only_board =
        vxntool::load_settings(folder.write("b.toml",
                                            "[calibration.board_1]\ngain_keV_per_bin = "
                                            "2.0\n"));
    // With only a board_1 table, board 0 of any chain has no calibration.
    EXPECT_FALSE(only_board.calibration_for("127.0.0.2", 0).calibrated());
    EXPECT_TRUE(only_board.calibration_for("127.0.0.2", 1).calibrated());
    // The summary names them, and the text they print loads back to the same.
    const std::string summary = vxntool::settings_summary(s);
    // The summary writes a calibration as offset + gain·bin + quadratic·bin²: 0+4*bin+0*bin^2 for
    // a gain of 4 alone.
    EXPECT_NE(summary.find(" calibration.\"127.0.0.2\".board_1=0+4*bin+0*bin^2"), std::string::npos)
        << summary;
    // The settings printed as text and loaded again give the same summary.
    const Settings again =
        vxntool::load_settings(folder.write("again.toml", vxntool::settings_text(s)));
    EXPECT_EQ(vxntool::settings_summary(again), summary);
    EXPECT_NE(vxntool::settings_summary(vxntool::default_settings()).find(" calibration=none"),
              std::string::npos);
}

// The bins of a region found by a search over every bin: those whose energy
// lies within the limits.
std::optional<std::pair<unsigned int, unsigned int>> searched(const Calibration& c, double from,
                                                              double to, unsigned int bins) {
    // Keeps the first and last bin whose energy lies within the limits, and returns nullopt if no
    // bin does. Bins between the two are not checked.
    std::optional<std::pair<unsigned int, unsigned int>> range;
    for (unsigned int b = 0; b < bins; ++b) {
        const double e = c.keV(b);
        // The same tolerance as a bin computed from an energy.
        if (e >= from - 1e-9 && e <= to + 1e-9) {
            if (!range)
                range = std::make_pair(b, b);
            range->second = b;
        }
    }
    return range;
}

TEST(vxn_dpp_settings, regions_resolve_to_bins_through_the_calibration) {
    // 10 eV a bin. With an offset of −0.05 keV, bin 105 is at −0.05 + 1.05 = 1.0 keV and bin 205
    // at 2.0 keV, the "offset" case.
    Calibration linear;
    linear.gain_keV_per_bin = 0.01;
    Calibration offset_linear = linear;
    offset_linear.offset_keV = -0.05;
    Calibration rising;  // a quadratic that bends up
    rising.offset_keV = 0.1;
    rising.gain_keV_per_bin = 0.005;
    rising.quadratic_keV_per_bin2 = 2e-6;
    // The slope is 0.02 − 4e-6·bin, which stays above 0 up to bin 5000 and so over all 4096 bins.
    Calibration bending;  // one that bends down, still rising over 4096 bins
    bending.gain_keV_per_bin = 0.02;
    bending.quadratic_keV_per_bin2 = -2e-6;
    Calibration pure;  // no linear term
    pure.quadratic_keV_per_bin2 = 1e-5;
    const struct {
        const char* what;
        Calibration c;
        double from, to;
        unsigned int bins;
        std::optional<std::pair<unsigned int, unsigned int>> expected;
    } cases[] = {
        {"Mn Ka at 10 eV a bin", linear, 5.8, 6.0, 4096, std::make_pair(580u, 600u)},
        {"between two bins", linear, 5.801, 5.809, 4096, std::nullopt},
        {"cut to the spectrum", linear, 30.0, 50.0, 4096, std::make_pair(3000u, 4095u)},
        {"below the spectrum", linear, -5.0, -1.0, 4096, std::nullopt},
        {"above the spectrum", linear, 41.0, 50.0, 4096, std::nullopt},
        {"cut at both ends", offset_linear, -10.0, 100.0, 1024, std::make_pair(0u, 1023u)},
        {"offset", offset_linear, 1.0, 2.0, 1024, std::make_pair(105u, 205u)},
        {"quadratic bending up", rising, 6.0, 6.5, 4096, {}},
        {"quadratic bending down", bending, 30.0, 40.0, 4096, {}},
        {"quadratic without a linear term", pure, 1.0, 3.0, 2048, {}},
    };
    // bin_range must match the search in every case, and the worked values where given. 40.95 keV,
    // the top of 4096 bins at 0.01 keV, cuts 30–50 keV to bins 3000–4095 and leaves 41–50 keV
    // empty. 5.801–5.809 keV falls between bins 580 and 581.
    for (const auto& c : cases) {
        Roi roi;
        roi.name = "r";
        roi.from = c.from;
        roi.to = c.to;
        const auto got = roi.bin_range(c.c, c.bins);
        const auto reference = searched(c.c, c.from, c.to, c.bins);
        EXPECT_EQ(got, reference) << c.what;
        if (c.expected)
            EXPECT_EQ(got, c.expected) << c.what;
        else if (std::string(c.what).rfind("quadratic", 0) == 0)
            EXPECT_TRUE(got) << c.what << ": the search is the reference";
        else
            EXPECT_FALSE(got) << c.what;
    }
    // Regions in bins need no calibration and are cut to the spectrum.
    Roi bins;
    // With in_keV false the limits are bin numbers. An empty Calibration is then enough, and the
    // range is cut at the last bin.
    bins.name = "b";
    bins.in_keV = false;
    const struct {
        double from, to;
        unsigned int bins;
        std::optional<std::pair<unsigned int, unsigned int>> expected;
    } bin_cases[] = {
        {10, 20, 1024, std::make_pair(10u, 20u)},
        {0, 0, 1024, std::make_pair(0u, 0u)},
        {1000, 5000, 1024, std::make_pair(1000u, 1023u)},
        {1024, 2000, 1024, std::nullopt},
        {5, 6, 0, std::nullopt},
    };
    for (const auto& c : bin_cases) {
        bins.from = c.from;
        bins.to = c.to;
        EXPECT_EQ(bins.bin_range(Calibration{}, c.bins), c.expected) << c.from << ".." << c.to;
    }
}

TEST(vxn_dpp_settings, a_region_in_energy_needs_a_calibration_that_rises_over_the_spectrum) {
    // An empty Calibration turns a region in keV into a Failure that names the region.
    Roi roi;
    roi.name = "Mn_Ka";
    roi.from = 5.8;
    roi.to = 6.0;
    try {
        roi.bin_range(Calibration{}, 4096);
        ADD_FAILURE() << "no calibration";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find("roi Mn_Ka is in keV"), std::string::npos) << e.what();
    }
    Calibration turning;  // its top at bin 1000
    turning.name = "calibration.board_2";
    // The slope 0.02 − 2e-5·bin falls to 0 at bin 1000. Over 1000 bins the energy rises to about
    // 10 keV and covers 5.8–6.0. Over 4096 bins it turns down, and the Failure names the
    // calibration and the bin count.
    turning.gain_keV_per_bin = 0.02;
    turning.quadratic_keV_per_bin2 = -0.00001;
    EXPECT_TRUE(roi.bin_range(turning, 1000));
    try {
        roi.bin_range(turning, 4096);
        ADD_FAILURE() << "a calibration that turns down within the spectrum";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find("calibration.board_2 does not rise over the 4096 "
                                             "bins"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
