// vxn-dpp as a child process, and what the tests read of its files: shared
// by the tests of the tool.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vxnsim/sim_chain.h"

extern char** environ;

namespace vxntest {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The tool as a child process, its standard output and error on pipes.
class Tool {
  public:
    // `env` entries NAME=VALUE are added to (or replace) this process's
    // environment; `folder` is its working directory. With `stdout_path`,
    // standard output goes to that file (opened for writing, as a shell's
    // redirection does) instead of `out`.
    Tool(std::vector<std::string> args, const std::vector<std::string>& env = {},
         const std::string& folder = "/tmp", const std::string& stdout_path = "") {
        args.insert(args.begin(), VXN_DPP_EXECUTABLE);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string& mine : env)
                if (entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0)
                    replaced = true;
            if (!replaced)
                environment.push_back(entry);
        }
        environment.insert(environment.end(), env.begin(), env.end());
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdout_path.empty())
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (rc != 0)
            throw std::runtime_error("cannot start vxn-dpp");
        started_ = clock_type::now();
    }
    ~Tool() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Reads both pipes until they close, then reaps the child; its exit
    // status, or -1 when it did not end in time (it is then killed).
    int finish(std::chrono::milliseconds timeout) {
        const auto deadline = clock_type::now() + timeout;
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0 || poll(p, 2, static_cast<int>(left.count())) <= 0)
                break;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0)
                    continue;
                char buf[4096];
                const ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    p[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        if (open > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        took = clock_type::now() - started_;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int s) { kill(pid_, s); }

    std::string out, err;
    clock_type::duration took{};

  private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    clock_type::time_point started_;
};

inline std::unique_ptr<vxnsim::SimChain> serve(const std::string& ip, unsigned boards) {
    vxnsim::ChainOptions o;
    o.ip = ip;
    o.boards = boards;
    auto sim = std::make_unique<vxnsim::SimChain>(o);
    sim->start();
    return sim;
}

// A fresh folder for the files of one test, removed afterwards.
class Folder {
  public:
    Folder() {
        char name[] = "/tmp/vxn_dpp_tool_XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp");
        path = name;
    }
    ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A CSV written by the tool: its comment lines and its rows, split at commas.
struct Csv {
    std::vector<std::string> comments;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    bool has_comment(const std::string& start) const {
        for (const auto& c : comments)
            if (c.compare(0, start.size(), start) == 0)
                return true;
        return false;
    }
    // The rest of the first comment that begins with `start` ("" if none).
    std::string comment(const std::string& start) const {
        for (const auto& c : comments)
            if (c.compare(0, start.size(), start) == 0)
                return c.substr(start.size());
        return "";
    }
    // Sum of the numbers of one column over the rows where `where` holds.
    uint64_t sum(std::size_t column,
                 const std::function<bool(const std::vector<std::string>&)>& where = {}) const {
        uint64_t total = 0;
        for (const auto& r : rows)
            if (!where || where(r))
                total += std::stoull(r.at(column));
        return total;
    }
};

inline Csv read_csv(const std::string& path) {
    Csv csv;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            csv.comments.push_back(line.substr(2));
            continue;
        }
        std::vector<std::string> cells;
        std::stringstream s(line);
        std::string cell;
        while (std::getline(s, cell, ',')) cells.push_back(cell);
        if (!line.empty() && line.back() == ',')
            cells.push_back("");
        if (csv.columns.empty())
            csv.columns = cells;
        else
            csv.rows.push_back(cells);
    }
    return csv;
}

inline bool is_png(const std::string& path) {
    const std::string bytes = read_file(path);
    return bytes.size() > 1000 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

// The number after `name ` in a text such as "detected 120, measured 118";
// -1 when it is not there.
inline double number_after(const std::string& text, const std::string& name) {
    const std::string key = name + " ";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        // A whole word: at the start, or after a space or a comma.
        if (at != 0 && text[at - 1] != ' ' && text[at - 1] != ',')
            continue;
        const std::size_t from = at + key.size();
        const std::size_t to = text.find_first_not_of("0123456789.", from);
        if (to == from)
            continue;
        return std::stod(text.substr(from, to == std::string::npos ? to : to - from));
    }
    return -1;
}

// The library's discovery lines must never reach the tool's output.
inline void expect_no_library_lines(const Tool& t) {
    EXPECT_EQ(t.out.find("DRR_calib_done: "), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("Identifier: "), std::string::npos) << t.out;
}

}  // namespace vxntest
