// Pieces shared by the benchmarks: the simulator in a process of its own,
// processor time and peak memory of this process, percentiles, and the check
// of list events (each exactly once and in order).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Processor time (user + system) of the whole process, all threads.
inline double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// Minor page faults of this process so far: memory the kernel had to map in
// on first touch, which a reader that frees and refills its buffers pays
// for again and again.
inline double minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_minflt);
}

// A memory figure of this process from /proc/self/status (`key` with its
// colon, e.g. "VmRSS:"), in MB; 0 when it is not there.
inline double status_mb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, n, key) == 0)
            return std::strtod(line.c_str() + n, nullptr) / 1024.0;
    return 0;
}

// Peak resident memory of this process so far, in MB.
inline double peak_rss_mb() {
    return status_mb("VmHWM:");
}

// Resident memory of this process now, in MB.
inline double rss_mb() {
    return status_mb("VmRSS:");
}

// Resets the peak so that the next phase is measured on its own.
inline void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// The value below which a fraction q of `v` lies (v is sorted here).
inline double percentile(std::vector<double>& v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()));
    return v[k];
}

// The simulator, run as its own program (so that it does not share this
// process's processor accounting nor its memory) on the given addresses.
class SimProcess {
  public:
    SimProcess(const std::vector<std::string>& addresses, const std::vector<std::string>& options) {
        std::vector<std::string> args = {VXN_SIM_EXECUTABLE, "--quiet"};
        args.insert(args.end(), options.begin(), options.end());
        for (const auto& a : addresses) {
            args.push_back("--ip");
            args.push_back(a);
        }
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        // Wait for "ready" (bounded: the simulator prints it at once or ends).
        FILE* from = fdopen(out[0], "r");
        char line[256];
        bool ready = false;
        while (from && std::fgets(line, sizeof line, from)) {
            if (std::strncmp(line, "ready", 5) == 0) {
                ready = true;
                break;
            }
        }
        if (from)
            std::fclose(from);
        if (!ready) {
            stop();
            throw std::runtime_error("the simulator did not start");
        }
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// The addresses `base`.1 .. `base`.n, e.g. base "127.0.80".
inline std::vector<std::string> addresses(const std::string& base, unsigned first, unsigned n) {
    std::vector<std::string> v;
    for (unsigned k = 0; k < n; ++k) v.push_back(base + "." + std::to_string(first + k));
    return v;
}

// Checks one board's list events as they arrive: the simulator draws the
// energies from a ring of 16384 values, so event k repeats event k - 16384;
// time stamps never go back; bits 62-63 are clear. A lost, repeated or
// reordered event breaks one of these.
class ListChecker {
  public:
    static constexpr std::size_t ring_size = 16384;

    void add(uint64_t value) {
        const uint16_t energy = static_cast<uint16_t>(value & 0xFFFF);
        const uint64_t ticks = (value >> 16) & ((uint64_t{1} << 46) - 1);
        if ((value >> 62) != 0)
            fail("event with a marker bit");
        if (count_ > 0 && ticks < last_ticks_)
            fail("time stamp went back");
        if (count_ < ring_size)
            ring_.push_back(energy);
        else if (ring_[count_ % ring_size] != energy)
            fail("energy out of sequence");
        last_ticks_ = ticks;
        ++count_;
    }
    uint64_t count() const { return count_; }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    void fail(const char* what) {
        if (error_.empty())
            error_ = std::string(what) + " at event " + std::to_string(count_);
    }
    std::vector<uint16_t> ring_;
    uint64_t count_ = 0;
    uint64_t last_ticks_ = 0;
    std::string error_;
};

}  // namespace bench
