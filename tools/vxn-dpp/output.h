// Where vxn-dpp writes: the data file with its commented header, the gnuplot
// script beside it, and the plot made from the script.
#pragma once

#include <string>
#include <vector>

namespace vxntool {

// The three files of one acquisition, named after -o OUT: OUT less a final
// ".csv" is the stem; the data go to stem.csv, the script to stem.gp and the
// plot to stem.png. "-" writes the data to standard output (no plot).
struct OutputFiles {
    explicit OutputFiles(const std::string& out);
    bool to_stdout = false;
    std::string data, script, plot;
};

// A plot: one curve per entry, each a gnuplot "using" expression and a title
// expression (e.g. "1:2" and "columnhead(2)").
struct PlotSpec {
    struct Curve {
        std::string using_expression;
        std::string title_expression;
    };
    std::string title;
    std::string xlabel, ylabel;
    bool logscale_y = false;
    std::string style = "lines";  // gnuplot "with" style
    std::vector<Curve> curves;
};

// Writes the gnuplot script for `files` (file names relative to the
// script's folder, so that it can be edited and re-run there).
void write_plot_script(const OutputFiles& files, const PlotSpec& spec);

// Runs gnuplot on the script in the script's folder. Returns "" on success,
// otherwise what went wrong (gnuplot missing, or its error status); `missing`
// tells the first case apart.
std::string run_gnuplot(const OutputFiles& files, bool& missing);

// Current UTC time as 2026-12-12T16:40:00Z.
std::string utc_now();

}  // namespace vxntool
