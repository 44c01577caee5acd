// vxn-dpp: the command-line tool of libVXN_DPP. Connects chains, acquires
// spectra, maps, lists and waveforms into CSV files with plots, and gives
// support access to registers.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "VXN_DPP.h"
#include "acquire.h"
#include "addresses.h"
#include "firmware_check.h"
#include "interrupt.h"
#include "session.h"
#include "settings.h"

using namespace vxntool;

namespace {

// LINK_STATUS (register 14) bits, as the discovery reads them.
std::string link_flags(unsigned int s) {
    // Bit k of the status is named by names[k]; bit 5 has no name and is never printed, and bits
    // above 6 are ignored. For example 0x13 sets bits 0, 1 and 4 and gives "DRR_calib_done
    // SX_board_present SERDES_calib_done_DX".
    static const char* const names[] = {"DRR_calib_done",       "SX_board_present",
                                        "DX_board_present",     "SERDES_calib_done_SX",
                                        "SERDES_calib_done_DX", nullptr,
                                        "DX_board_is_master"};
    std::string text;
    for (unsigned int bit = 0; bit < 7; ++bit)
        if (names[bit] != nullptr && (s >> bit & 1))
            text += std::string(text.empty() ? "" : " ") + names[bit];
    // A status with none of the named bits set, such as 0 or 0x20, reads "none" rather than an
    // empty string.
    return text.empty() ? "none" : text;
}

// Truncates toward zero to whole milliseconds: 2.5 s gives 2500 ms, and 0.0004 s gives 0 ms.
std::chrono::milliseconds to_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

// Connects every chain in one call, then for each board asks for the firmware version and reads
// the link status. A board that fails either step is noted in failures and the scan goes on, so
// one bad board does not hide the others. The status is 1 when anything at all was noted,
// including what connect was handed.
int run_scan(const std::vector<std::string>& addresses, double timeout) {
    Session session;
    std::vector<std::string> failures;
    // boards is indexed with the same i as addresses below, one board count per address.
    const std::vector<unsigned short> boards = session.connect(addresses, to_ms(timeout), failures);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const char* id = addresses[i].c_str();
        // A chain with no boards prints nothing here, and this loop adds no failure for it.
        if (boards[i] == 0)
            continue;
        std::cout << addresses[i] << ": " << boards[i] << (boards[i] == 1 ? " board" : " boards")
                  << "\n";
        for (unsigned short b = 0; b < boards[i]; ++b) {
            std::string firmware = "?";
            try {
                const Answer a = session.wait_answer(getFirmware(id, b), "firmware");
                // An answer with fewer than four words leaves the firmware shown as "?" without
                // noting a failure.
                if (a.words.size() >= 4)
                    firmware = std::to_string(a.words[0]) + "." + std::to_string(a.words[1]) + "." +
                               std::to_string(a.words[2]) + " type " + std::to_string(a.words[3]);
            } catch (const Failure& e) {
                failures.push_back(addresses[i] + " board " + std::to_string(b) + ": " + e.what());
            }
            // advanced_read reports errors only through last_error, so the error state is cleared
            // first. Otherwise an error left by the firmware query above would be taken for this
            // read's error.
            resetLastError();
            const unsigned int link = advanced_read(id, b, 14);
            const unsigned short code = last_error();
            char hex[16];
            // %02x pads to at least two digits: 5 prints 0x05 and 0x1ff prints 0x1ff. The 16-byte
            // buffer fits any 32-bit value with its prefix.
            std::snprintf(hex, sizeof hex, "0x%02x", link);
            std::cout << "  board " << b << "  firmware " << firmware << "  link ";
            if (code != 0) {
                std::cout << "?\n";
                failures.push_back(describe(
                    addresses[i] + " board " + std::to_string(b) + ": reading the link status",
                    code));
            } else {
                std::cout << hex << " (" << link_flags(link) << ")\n";
            }
        }
    }
    // Standard output is flushed before the failures go to standard error, so on a shared terminal
    // the whole listing appears before the messages.
    std::cout.flush();
    for (const std::string& f : failures) std::cerr << "vxn-dpp: " << f << "\n";
    return failures.empty() ? 0 : 1;
}

// Prints the register value in hex and decimal, for example "0x0000002a 42". A read error becomes
// a Failure that carries the library's code.
int run_read_reg(const std::string& address, unsigned short board, unsigned short reg,
                 double timeout) {
    Session session;
    session.connect(address, to_ms(timeout));
    // Cleared for the same reason as in run_scan: last_error is the only sign that this read
    // failed.
    resetLastError();
    const unsigned int value = advanced_read(address.c_str(), board, reg);
    if (last_error() != 0)
        throw Failure(
            "reading register " + std::to_string(reg) + " of board " + std::to_string(board),
            last_error());
    char text[64];
    std::snprintf(text, sizeof text, "0x%08x %u", value, value);
    std::cout << text << "\n";
    return 0;
}

// Nothing is printed on success; the exit status 0 is the only confirmation.
int run_write_param(const std::string& address, unsigned short board, unsigned short param,
                    unsigned int value, double timeout) {
    Session session;
    session.connect(address, to_ms(timeout));
    session.wait_answer(advanced_configure(address.c_str(), board, param, value),
                        "writing parameter " + std::to_string(param));
    return 0;
}

// Checks the file before connecting, so a container the library would refuse never leads to a
// connection. It then starts the programming and polls in 200 ms slices, drawing progress, until
// the answer arrives, a second signal abandons the wait, or 30 minutes pass.
int run_flash(const std::string& address, const std::string& board_text, const std::string& file,
              double timeout) {
    // The command line's check let "all" or 0 to 159 through only.
    const unsigned short board =
        board_text == "all" ? 255 : static_cast<unsigned short>(std::stoul(board_text));
    // access checks readability, whereas the command line's ExistingFile check only tests that the
    // file exists. An unreadable file therefore stops here with code 0.
    if (access(file.c_str(), R_OK) != 0)
        throw Failure("cannot read " + file, 0);
    // The library finds a faulty container only on the task that programs
    // the flash, and answers every fault with one code: the code, then
    // which fault it is.
    const FirmwareFault fault = firmware_fault(file);
    // The Failure carries code 0 because the library's code is already in the message through
    // describe.
    if (!fault.text.empty())
        throw Failure(describe("programming the flash", fault.code) + ": " + file + " " +
                          fault.text + "; nothing was flashed",
                      0);
    Session session;
    const unsigned short boards = session.connect(address, to_ms(timeout));
    // 255 stands for every board and skips the range check. Otherwise indexes run from 0, so
    // --board 3 on a chain of 3 boards is refused.
    if (board != 255 && board >= boards)
        throw Failure("--board " + board_text + ": the chain has " + std::to_string(boards) +
                          (boards == 1 ? " board" : " boards"),
                      0);
    // A flash cannot be stopped half-way without leaving the boards
    // unbootable: the first Ctrl-C only says so; a second one abandons the
    // wait.
    interrupt::catch_signals();

    // Printed and flushed before the long call, so the user sees what is being programmed even
    // when output is piped.
    std::cout << "programming " << file << " into "
              << (board == 255 ? "every board" : "board " + board_text) << " of " << address
              << " (takes 15 s or more)\n"
              << std::flush;
    // An id of 0 is treated as a programming task that did not start.
    const unsigned int id = load_new_firmware(address.c_str(), file.c_str(), board);
    check(id != 0, "starting the programming");
    // The bar rewrites one line with carriage returns, so it is drawn only when standard error is
    // a terminal. A redirected stderr would otherwise fill with partial lines.
    const bool bar = isatty(STDERR_FILENO) == 1;
    bool warned = false;
    const auto started = std::chrono::steady_clock::now();
    Answer answer;
    for (;;) {
        // Short waits for the answer, so that the progress is shown meanwhile.
        if (auto a =
                session.try_answer(id, "programming the flash", std::chrono::milliseconds(200))) {
            answer = std::move(*a);
            break;
        }
        // warned makes the message appear once, however many polls see the first signal.
        if (interrupt::requested() && !warned) {
            std::cerr << "\nvxn-dpp: the flash is being programmed; stopping now would leave the "
                         "boards without firmware. Waiting (Ctrl-C again to abandon).\n";
            warned = true;
        }
        // Tested after the warning, so a second signal arriving within one slice still abandons
        // the wait at once. The status follows the shell convention: SIGINT (2) gives 130, as in
        // the footer.
        if (interrupt::count() >= 2) {
            std::cerr << "vxn-dpp: abandoned the wait; the flash of " << address
                      << " may be left half-programmed\n";
            return 128 + interrupt::first_signal();
        }
        double progress = 0;
        // The raw progress is printed as a percentage; only the bar's fill is clamped.
        get_load_fw_progress(progress);
        if (bar) {
            const int width = 30;
            // With width 30, progress 0.5 fills 15 cells, 1.2 is clamped to all 30, and -0.1 fills
            // none.
            const int filled = static_cast<int>(std::min(1.0, std::max(0.0, progress)) * width);
            std::fprintf(
                stderr, "\r  [%s%s] %3.0f %%  %.0f s ", std::string(filled, '#').c_str(),
                std::string(width - filled, '.').c_str(), progress * 100,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            std::fflush(stderr);
        }
        // Counted from the start of the loop, not from the last change in progress, so a stalled
        // board ends the tool with a Failure after 30 minutes at most.
        if (std::chrono::steady_clock::now() - started > std::chrono::minutes(30))
            throw Failure("programming the flash: no answer within 30 minutes", 0);
    }
    // Ends the bar's line, which each redraw left open after its carriage return.
    if (bar)
        std::fprintf(stderr, "\n");
    std::cout << "programmed; the boards run the new firmware once they are restarted\n";
    return 0;
}

// IP, mask and gateway go to the library as typed; the command line checks only ADDR.
int run_set_ip(const std::string& address, const std::string& ip, const std::string& mask,
               const std::string& gateway, double timeout) {
    Session session;
    session.connect(address, to_ms(timeout));
    session.wait_answer(
        write_IP_configuration(address.c_str(), ip.c_str(), mask.c_str(), gateway.c_str()),
        "writing the network settings");
    std::cout << address << " takes address " << ip << ", mask " << mask << ", gateway " << gateway
              << " when it is restarted\n";
    return 0;
}

// Refuses a number that does not fit, and any text that is not a number.
template <class T>
CLI::Option* add_number(CLI::App* app, const std::string& name, T& value, const std::string& help,
                        unsigned long long max) {
    // CLI::Range refuses any text that does not parse as a number and any value above max. max
    // must fit in T, for example 65535 for an unsigned short.
    return app->add_option(name, value, help)->required()->check(CLI::Range(0ull, max));
}

CLI::Option* add_timeout(CLI::App* app, double& timeout, const std::string& help) {
    // The option is not required, so when it is absent the caller's default stays in timeout.
    return app->add_option("--timeout", timeout, help)->check(number_from(0, max_timeout_s));
}

// std::cout over stdio, as it is by default, but remembering why a write
// failed first: stdio drops a buffer it could not flush, and errno has long
// changed when the program ends.
class remembering_stdout : public std::streambuf {
  public:
    // failed stays set once any write fails. error keeps the errno of the first failure only,
    // because note copies errno only while failed is still false.
    bool failed = false;
    int error = 0;

  protected:
    // A flush request may arrive as eof, which is no character to write. It is answered with a
    // non-eof value so the stream does not go bad.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        if (std::fputc(traits_type::to_char_type(c), stdout) == EOF) {
            note();
            return traits_type::eof();
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // On a short write the count actually written is returned, which makes the ostream set
        // badbit, and the failure is noted.
        const std::size_t put = std::fwrite(s, 1, static_cast<std::size_t>(n), stdout);
        if (put != static_cast<std::size_t>(n))
            note();
        return static_cast<std::streamsize>(put);
    }
    // Called by std::cout.flush(). Returning -1 when fflush fails marks the stream bad as well as
    // noting the errno.
    int sync() override {
        if (std::fflush(stdout) == 0)
            return 0;
        note();
        return -1;
    }

  private:
    void note() {
        if (!failed)
            error = errno;
        failed = true;
    }
};

// Output lost to a full disk or a closed pipe would otherwise go unnoticed:
// stdio may report it only when the buffer is flushed, after the last write.
int with_output_written(int status, remembering_stdout& out) {
    // The stream is flushed into stdio and stdio is closed here. A buffered write that fails only
    // at close is still caught while errno belongs to it.
    std::cout.flush();
    // An fclose error counts only when nothing failed before, so the first reason is the one
    // reported.
    if (std::fclose(stdout) != 0 && !out.failed) {
        out.failed = true;
        out.error = errno;
    }
    // std::cout going bad is also treated as lost output, even if the buffer noted nothing.
    if (!out.failed && std::cout)
        return status;
    std::cerr << "vxn-dpp: cannot write to standard output"
              << (out.error != 0 ? std::string(": ") + std::strerror(out.error) : std::string())
              << "\n";
    // A run that already failed keeps its own status; a run that succeeded becomes 1, since its
    // output did not all arrive.
    return status == 0 ? 1 : status;
}

// Defines every command on one CLI::App, parses, then dispatches to the single command given.
// Parse errors return 2, and a failure thrown by a command prints one line and returns 1.
int run(int argc, char** argv) {
    CLI::App app{
        "vxn-dpp: connect DPP board chains, acquire spectra, maps, lists and waveforms "
        "into NeXus/HDF5 or CSV files with plots."};
    app.set_version_flag("--version", "vxn-dpp " + vxntool::tool_version());
    // At most one command; its absence is reported after parsing, so that an
    // unknown option is named rather than taken for a missing command.
    app.require_subcommand(0, 1);
    app.footer(
        "Exit status: 0 done; 1 failed (the reason is printed); 2 bad command line; 130 stopped "
        "by Ctrl-C (the data that arrived are written).\nRun 'vxn-dpp COMMAND --help' for the "
        "options of a command.");

    std::vector<std::string> addresses;
    double timeout = 10;
    auto* scan = app.add_subcommand(
        "scan", "Connect chains, wait until discovery is complete, and list their boards.");
    // Checked after parsing: a check here would run before a mistyped option
    // is refused, and name the option's value taken for an address instead.
    scan->add_option("ADDR", addresses, "master board addresses, dotted IPv4 (A|B: several)")
        ->required();
    add_timeout(scan, timeout, "seconds to wait for every chain (default 10)");

    AcquireOptions acq;
    auto* acquire = app.add_subcommand(
        "acquire",
        "Configure one chain or several (A|B), acquire, and write the data as NeXus/HDF5 "
        "(or CSV) with a plot.");
    // acquire passes true where the single-chain commands pass false, in line with the A|B wording
    // of its help.
    acquire->add_option("ADDR", acq.address, "master board address, dotted IPv4 (A|B: several)")
        ->required()
        ->check(address_check(true));
    acquire->add_option("--mode", acq.mode, "spectrum, map, list, waveform or listwave")
        ->required()
        ->check(CLI::IsMember({"spectrum", "map", "list", "waveform", "listwave"}));
    acquire->add_option("--time", acq.time, "acquisition time in seconds, 0.001 to 4294967")
        ->required()
        ->check(number_from(0.001, 4294967.0));
    acquire->add_option("--bins", acq.bins, "spectrum depth: 1024, 2048 or 4096 (default 4096)")
        ->check(CLI::IsMember({1024u, 2048u, 4096u}));
    // points is kept so that its count after parsing can tell an explicit --points from the
    // default.
    auto* points =
        acquire
            ->add_option("--points", acq.points, "map points (default 10), each time/points long")
            ->check(CLI::Range(1u, 16777215u));
    std::string grid;
    acquire
        ->add_option("--grid", grid,
                     "map on a grid of COLSxROWS points in raster order (points = cols x rows); "
                     "heat maps instead of a line")
        ->check([](const std::string& g) -> std::string {
            // The trailing %c catches text after ROWS. "20x10" converts two fields and passes;
            // "20x10x3" converts three and is refused. "0x5" is refused because its column count
            // is 0.
            unsigned int c = 0, r = 0;
            char rest = 0;
            if (std::sscanf(g.c_str(), "%ux%u%c", &c, &r, &rest) != 2 || c == 0 || r == 0)
                return "--grid must be COLSxROWS, e.g. 20x10";
            return "";
        });
    acquire->add_flag("--snake", acq.snake,
                      "the grid is scanned serpentine: every second row backwards");
    acquire->add_option("--board", acq.board, "board to record, or all (default all)")
        ->check(board_choice(159));
    acquire
        ->add_option("--config", acq.config,
                     "settings file (TOML; 'vxn-dpp settings' prints one with the defaults)")
        ->check(CLI::ExistingFile);
    acquire
        ->add_option("-o,--output", acq.output,
                     "data files: OUT.h5 (NeXus) and/or OUT.csv; the plot goes to OUT.png and "
                     "its gnuplot script to OUT.gp; - writes the CSV to standard output")
        ->required();
    // Kept, like points, so that run_acquire can tell an explicit --format from the default.
    auto* format =
        acquire
            ->add_option("--format", acq.format, "nexus (the default), csv, or nexus,csv for both")
            ->check(CLI::IsMember({"nexus", "csv", "nexus,csv", "csv,nexus"}));
    acquire
        ->add_option("--compression", acq.compression,
                     "of the list data in the NeXus file: bitshuffle (the default; LZ4), "
                     "deflate (with shuffle) or none")
        ->check(CLI::IsMember({"bitshuffle", "deflate", "none"}));
    acquire->add_flag("--no-plot", acq.no_plot, "write the data only");
    acquire
        ->add_option("--timeout", acq.timeout,
                     "seconds to wait for the chain to be ready (default 10)")
        ->check(number_from(0, max_timeout_s));

    auto* settings = app.add_subcommand(
        "settings", "Print a settings file holding the defaults, to edit for --config.");

    // flash_board is text so that "all" can pass board_choice; run_flash converts it to a number,
    // with 255 for all.
    std::string flash_address, flash_board = "all", flash_file;
    auto* flash = app.add_subcommand(
        "flash", "Program a firmware file (sealed with vxn-fwpack) into the boards' flash.");
    flash->add_option("ADDR", flash_address, "master board address")
        ->required()
        ->check(address_check(false));
    flash->add_option("FILE", flash_file, "firmware container")
        ->required()
        ->check(CLI::ExistingFile);
    flash->add_option("--board", flash_board, "board to program, or all (default all)")
        ->check(board_choice(159));
    add_timeout(flash, timeout, "seconds to wait for the chain (default 10)");

    std::string ip_address, ip, mask, gateway;
    auto* set_ip = app.add_subcommand(
        "set-ip", "Write a master's network settings; the board takes them when restarted.");
    set_ip->add_option("ADDR", ip_address, "master board address now")
        ->required()
        ->check(address_check(false));
    set_ip->add_option("IP", ip, "new address, dotted (four numbers)")->required();
    set_ip->add_option("MASK", mask, "subnet mask, dotted")->required();
    set_ip->add_option("GATEWAY", gateway, "gateway, dotted")->required();
    add_timeout(set_ip, timeout, "seconds to wait for the chain (default 10)");

    // read-reg and write-reg share these variables, which is sound because at most one subcommand
    // is parsed per run.
    std::string reg_address;
    unsigned short reg_board = 0, reg_number = 0;
    unsigned int reg_value = 0;
    auto* read_reg = app.add_subcommand("read-reg", "Read one register of a board (support).");
    read_reg->add_option("ADDR", reg_address, "master board address")
        ->required()
        ->check(address_check(false));
    add_number(read_reg, "BOARD", reg_board, "board index", 159);
    add_number(read_reg, "REGISTER", reg_number, "register address", 65535);
    add_timeout(read_reg, timeout, "seconds to wait for the chain (default 10)");
    auto* write_reg = app.add_subcommand(
        "write-reg",
        "Write one DPP parameter of a board, or of every board with BOARD 255, through the "
        "parameter window (support).");
    write_reg->add_option("ADDR", reg_address, "master board address")
        ->required()
        ->check(address_check(false));
    // write-reg accepts 255 for every board, where read-reg stops at 159.
    add_number(write_reg, "BOARD", reg_board, "board index, 255 for every board", 255);
    add_number(write_reg, "PARAM", reg_number, "DPP parameter number", 65535);
    add_number(write_reg, "VALUE", reg_value, "value", 4294967295ull);
    add_timeout(write_reg, timeout, "seconds to wait for the chain (default 10)");

    // Help and version requests return the status app.exit gives them. Any other parse error is
    // printed by app.exit but always returns 2, as the footer promises.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    // Only after parsing can an option's count tell given from default. grid has already passed
    // its check, so this sscanf fills both grid fields.
    if (*acquire) {
        acq.points_given = points->count() > 0;
        acq.format_given = format->count() > 0;
        if (!grid.empty())
            std::sscanf(grid.c_str(), "%ux%u", &acq.grid_cols, &acq.grid_rows);
    }
    if (app.get_subcommands().empty()) {
        std::cerr << "vxn-dpp: a command is required (scan, acquire, settings, flash, set-ip, "
                     "read-reg, write-reg)\nRun with --help for more information.\n";
        return 2;
    }
    try {
        if (*scan) {
            std::vector<std::string> chains;
            for (const std::string& a : addresses) {
                // Each ADDR is checked only now and then split into one entry per chain, so every
                // chain of every argument is connected by a single run_scan.
                const std::string fault = address_fault(a, true);
                if (!fault.empty()) {
                    std::cerr << "ADDR: " << fault << "\nRun with --help for more information.\n";
                    return 2;
                }
                for (const std::string& piece : split_addresses(a)) chains.push_back(piece);
            }
            return run_scan(chains, timeout);
        }
        if (*acquire)
            return run_acquire(acq);
        if (*settings) {
            std::cout << settings_text(default_settings());
            return 0;
        }
        if (*flash)
            return run_flash(flash_address, flash_board, flash_file, timeout);
        if (*set_ip)
            return run_set_ip(ip_address, ip, mask, gateway, timeout);
        if (*read_reg)
            return run_read_reg(reg_address, reg_board, reg_number, timeout);
        if (*write_reg)
            return run_write_param(reg_address, reg_board, reg_number, reg_value, timeout);
    } catch (const Failure& e) {
        // Failure is caught first so its message is printed as is. Any other std::exception, such
        // as one from the standard library, ends the same way with status 1.
        std::cerr << "vxn-dpp: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "vxn-dpp: " << e.what() << "\n";
        return 1;
    }
    // Reached only if a subcommand was parsed that none of the branches above handles.
    return 2;
}

}  // namespace

// std::cout is redirected through the remembering buffer for the whole run and restored before
// returning. The buffer is a local, so std::cout must not still point at it once main ends.
int main(int argc, char** argv) {
    remembering_stdout out;
    std::streambuf* const standard = std::cout.rdbuf(&out);
    // run finishes before output is closed, so the final status also reflects writes that failed
    // at the last flush.
    const int status = with_output_written(run(argc, argv), out);
    std::cout.rdbuf(standard);
    return status;
}
