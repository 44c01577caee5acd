// vxn-logdump: prints the record lines of the library's encrypted log files.
//
// Reads buffered files (dpp_log_<n>.vxnlog written in enable_log.vxn mode) and
// per-record files (dpp_log_0.vxnlog in enable_rtlog.vxn mode), telling them
// apart by content unless told. A damaged per-record line is reported with its
// line number and skipped, so that the rest of a log from a crashed run can
// still be read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log_cipher.h"

namespace {

const char* const usage =
    "Usage: vxn-logdump [--rt | --buffered] FILE...\n"
    "Print the plain record lines of VXN_DPP log files (dpp_log_<n>.vxnlog) to\n"
    "standard output, file after file.\n"
    "\n"
    "  --rt        read every FILE as a per-record log (enable_rtlog.vxn mode)\n"
    "  --buffered  read every FILE as a buffered log (enable_log.vxn mode)\n"
    "  --help      show this text\n"
    "  --          end of options\n"
    "  -           (as FILE) standard input\n"
    "\n"
    "Without --rt or --buffered the format of each file is recognised from its\n"
    "content. Exit status: 0 when every file was read and decoded, 1 when a file\n"
    "could not be read or a per-record line was malformed, 2 on a usage error.\n";

enum class format { detect, rt, buffered };

// The library's buffered sink writes its buffer out once it holds more than
// 10,000,000 bytes, so no record line, and no buffered file beyond the record
// that filled it, can be longer than that. Anything longer is not a log of
// ours (or is endless, like a device) and is refused rather than held.
constexpr std::size_t max_record = 10000000;
constexpr std::size_t max_buffered_file = 2 * max_record;
constexpr std::size_t max_rt_line = 2 * max_record + 1;  // hex digits and a CR

constexpr std::size_t piece_size = 65536;

// An open input read in bounded pieces. "-" is standard input. On failure
// errno tells why.
class input {
  public:
    explicit input(const std::string& path)
        : file_(path == "-" ? stdin : std::fopen(path.c_str(), "rb")), stdin_(path == "-") {}
    ~input() {
        if (file_ != nullptr && !stdin_) {
            std::fclose(file_);
        }
    }
    input(const input&) = delete;
    input& operator=(const input&) = delete;

    bool is_open() const { return file_ != nullptr; }

    // Appends up to one piece; false at the end or on a failure (see failed).
    bool read_piece(std::string& bytes) {
        char chunk[piece_size];
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file_);
        bytes.append(chunk, got);
        if (got == 0 && std::ferror(file_) != 0) {
            failed_errno_ = errno;
        }
        return got > 0;
    }

    // A folder opens but fails on the first read (EISDIR); that must not pass
    // for an empty log.
    bool failed() const { return failed_errno_ != 0; }
    int failed_errno() const { return failed_errno_; }

  private:
    std::FILE* file_;
    bool stdin_;
    int failed_errno_ = 0;
};

void report_read_failure(const std::string& path, int error) {
    std::cerr << "vxn-logdump: cannot read " << path << ": " << std::strerror(error) << "\n";
}

// Prints one per-record line; returns whether it decoded.
bool dump_rt_line(const std::string& path, std::size_t line_number, std::string_view line) {
    if (line.empty() || line == "\r") {
        return true;
    }
    const std::optional<std::string> plain = vxnlog::decode_rtlog_line(line);
    if (!plain) {
        std::cerr << "vxn-logdump: " << path << ":" << line_number
                  << ": malformed line (not an even number of hexadecimal digits), skipped\n";
        return false;
    }
    std::cout << *plain;
    // Record lines end in their own line feed; one that does not was cut
    // short, and must not run into the next record.
    if (plain->empty() || plain->back() != '\n') {
        std::cout << '\n';
    }
    return true;
}

// Dumps a per-record file line by line, `pending` holding what was read
// already. Returns whether every line decoded and the file was read whole.
bool dump_rtlog(const std::string& path, input& in, std::string pending) {
    bool ok = true;
    std::size_t line_number = 0;
    bool more = true;
    while (true) {
        std::size_t start = 0;
        std::size_t end;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            ok = dump_rt_line(path, ++line_number,
                              std::string_view(pending.data() + start, end - start)) &&
                 ok;
            start = end + 1;
        }
        pending.erase(0, start);
        if (pending.size() > max_rt_line) {
            std::cerr << "vxn-logdump: " << path << ":" << line_number + 1
                      << ": line longer than a log record can be; rest of the file skipped\n";
            return false;
        }
        if (!more) {
            break;
        }
        more = in.read_piece(pending);
    }
    if (in.failed()) {
        report_read_failure(path, in.failed_errno());
        return false;
    }
    return dump_rt_line(path, ++line_number, pending) && ok;
}

// A buffered file is one cipher stream, decrypted whole once it is known to
// be no longer than such a file can be.
bool dump_buffered(const std::string& path, input& in, std::string bytes) {
    while (bytes.size() <= max_buffered_file && in.read_piece(bytes)) {
    }
    if (in.failed()) {
        report_read_failure(path, in.failed_errno());
        return false;
    }
    if (bytes.size() > max_buffered_file) {
        std::cerr << "vxn-logdump: " << path
                  << ": longer than a buffered log file can be; not dumped\n";
        return false;
    }
    std::cout << vxnlog::decrypt_buffered_log(bytes);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    format forced = format::detect;
    std::vector<std::string> files;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            files.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--rt") {
            forced = format::rt;
        } else if (arg == "--buffered") {
            forced = format::buffered;
        } else {
            std::cerr << "vxn-logdump: unknown option " << arg << "\n" << usage;
            return 2;
        }
    }
    if (files.empty()) {
        std::cerr << "vxn-logdump: no log file given\n" << usage;
        return 2;
    }

    bool ok = true;
    for (const std::string& path : files) {
        input in(path);
        if (!in.is_open()) {
            report_read_failure(path, errno);
            ok = false;
            continue;
        }
        // The first piece is enough to tell the kind of file.
        std::string head;
        in.read_piece(head);
        if (in.failed()) {
            report_read_failure(path, in.failed_errno());
            ok = false;
            continue;
        }
        const bool rt =
            forced == format::rt || (forced == format::detect && vxnlog::looks_like_rtlog(head));
        if (rt) {
            ok = dump_rtlog(path, in, std::move(head)) && ok;
        } else {
            ok = dump_buffered(path, in, std::move(head)) && ok;
        }
    }
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "vxn-logdump: cannot write to standard output\n";
        return 1;
    }
    return ok ? 0 : 1;
}
