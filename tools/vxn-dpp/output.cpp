/*
 * Turns the -o argument into the names of the CSV, NeXus, script and plot files, writes a gnuplot
 * script that carries its own data, and runs gnuplot on it in a child process. The script names
 * its PNG by base name and gnuplot runs inside the script's folder, so script and picture stay
 * usable when moved together. It also gives the current UTC time as text.
 */
#include "output.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <string>

#include "session.h"

namespace vxntool {

namespace {

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "a/b.gp" gives "a", "/b.gp" gives "/" rather than an empty path, and "b.gp" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Single quotes inside a gnuplot single-quoted string are doubled.
std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

}  // namespace

OutputFiles::OutputFiles(const std::string& out) {
    if (out == "-") {
        to_stdout = true;
        return;
    }
    stem = out;
    // Each suffix is stripped at most once, ".csv" first: "run.h5.csv" becomes "run". The size
    // check keeps a bare ".csv" whole, so the stem is never empty.
    for (const char* suffix : {".csv", ".h5"}) {
        const std::size_t n = std::char_traits<char>::length(suffix);
        if (stem.size() > n && stem.compare(stem.size() - n, n, suffix) == 0)
            stem.resize(stem.size() - n);
    }
    data = stem + ".csv";
    nexus = stem + ".h5";
}

std::string OutputFiles::script(const std::string& name) const {
    // An empty name gives "stem.gp"; the name "roi" gives "stem_roi.gp".
    return stem + (name.empty() ? "" : "_" + name) + ".gp";
}

std::string OutputFiles::plot(const std::string& name) const {
    return stem + (name.empty() ? "" : "_" + name) + ".png";
}

void write_plot_script(const OutputFiles& files, const PlotSpec& spec) {
    const std::string path = files.script(spec.name);
    std::ofstream gp(path);
    if (!gp)
        throw Failure("cannot write " + path, 0);
    gp << "# Plot written by vxn-dpp, with its data below. Edit it and run\n"
       << "#   gnuplot " << base_name(path) << "\n"
       << "# in this folder to plot again.\n"
       << "$data << EOD\n"
       << spec.data << "EOD\n"
       << "set terminal pngcairo size 1200,700 enhanced font 'sans,10'\n"
       << "set output " << quoted(base_name(files.plot(spec.name))) << "\n"
       << "set title " << quoted(spec.title) << " noenhanced\n"
       << "set xlabel " << quoted(spec.xlabel) << "\n"
       << "set ylabel " << quoted(spec.ylabel) << "\n";
    // An image plots `data` as a matrix heat map; otherwise `data` is read as comma-separated
    // columns, one plotted series per curve.
    if (spec.image) {
        gp << "set cblabel " << quoted(spec.cblabel) << "\n"
           << "set autoscale xfix\n"
           << "set autoscale yfix\n"
           << "# Row 0, the scan's first, at the top.\n"
           << "set yrange [*:*] reverse\n"
           << "set size ratio -1\n"
           << "set palette rgbformulae 33,13,10\n"
           << "plot $data matrix with image notitle\n";
    } else {
        gp << "set datafile separator ','\n"
           << "set grid\n"
           << "set autoscale xfix\n"
           << "set key top right noenhanced\n";
        if (spec.logscale_y)
            gp << "# Empty bins have no place on a log scale and are left out.\n"
               << "set logscale y\n";
        gp << "plot ";
        // Curves after the first are joined by a comma and a backslash line continuation, so one
        // gnuplot plot command draws them all.
        for (std::size_t i = 0; i < spec.curves.size(); ++i)
            gp << (i == 0 ? "" : ", \\\n     ") << "$data using " << spec.curves[i].using_expression
               << " with " << spec.style << " title " << spec.curves[i].title_expression;
        gp << "\n";
    }
    // The flush shows whether all buffered text reached the file; a late write error throws just
    // as a failed open does.
    if (!gp.flush())
        throw Failure("cannot write " + path, 0);
}

std::string run_gnuplot(const OutputFiles& files, const PlotSpec& spec, bool& missing) {
    missing = false;
    const std::string folder = folder_of(files.script(spec.name));
    const std::string script = base_name(files.script(spec.name));
    const pid_t child = fork();
    if (child < 0)
        return "cannot start gnuplot";
    if (child == 0) {
        // In the child, 127 means only that execlp found no gnuplot; any other failure, chdir
        // included, exits 126. _exit skips the parent's exit handlers and stdio buffers.
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        execlp("gnuplot", "gnuplot", script.c_str(), static_cast<char*>(nullptr));
        _exit(errno == ENOENT ? 127 : 126);
    }
    int status = 0;
    // waitpid is retried when a signal such as Ctrl-C interrupts it, so the child's status is
    // still collected.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        missing = true;
        return "gnuplot is not installed (Debian package gnuplot-nox)";
    }
    return "gnuplot failed on " + files.script(spec.name);
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    // The 20 characters and the terminator fit in the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace vxntool
