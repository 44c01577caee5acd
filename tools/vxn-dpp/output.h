// Where vxn-dpp writes: the data files (NeXus, CSV with its commented
// header), the gnuplot scripts beside them, and the plots made from them.
#pragma once

#include <string>
#include <vector>

namespace vxntool {

// The files of one acquisition, named after -o OUT: OUT less a final ".h5"
// or ".csv" is the stem; the NeXus file is stem.h5, the CSV stem.csv, a plot
// stem[_NAME].png made by the script stem[_NAME].gp. "-" writes the CSV to
// standard output (no plot).
struct OutputFiles {
    explicit OutputFiles(const std::string& out);
    bool to_stdout = false;
    std::string stem, nexus, data;
    std::string script(const std::string& name) const;
    std::string plot(const std::string& name) const;
};

// A plot: one curve per entry, each a gnuplot "using" expression and a title
// expression (e.g. "1:2" and "columnhead(2)") on `data`, a table with a
// header row that the script carries itself (so that it plots without the
// CSV); or, with `image`, `data` is a matrix of rows shown as a heat map.
struct PlotSpec {
    std::string name;  // "" for the main plot, else the suffix of its files
    std::string data;
    bool image = false;
    std::string cblabel;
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

// Writes the gnuplot script of `spec` (file names relative to the script's
// folder, so that it can be edited and re-run there).
void write_plot_script(const OutputFiles& files, const PlotSpec& spec);

// Runs gnuplot on the script of `spec` in the script's folder. Returns "" on
// success, otherwise what went wrong (gnuplot missing, or its error status);
// `missing` tells the first case apart.
std::string run_gnuplot(const OutputFiles& files, const PlotSpec& spec, bool& missing);

// Current UTC time as 2026-12-12T16:40:00Z.
std::string utc_now();

}  // namespace vxntool
