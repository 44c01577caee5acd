// vxn-dpp's refusals: command lines it must refuse before the library is
// initialised, output it could not write, firmware containers it must not
// flash; and the Ctrl-C of a flash. Child processes against simulated chains
// on 127.0.72.x.
#include <dirent.h>

#include <algorithm>
#include <thread>

#include "addresses.h"
#include "tool_process.h"

namespace {

using namespace vxntest;
using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += a + " ";
    return text;
}

// Checks address_fault on text that must be a dotted IPv4 address: four decimal fields from 0 to
// 255, with no leading zero, sign, space or host name. With `several` set, addresses joined by '|'
// are checked one by one, and an empty field before, after or between bars is refused. Without
// `several`, even two good addresses joined by a bar are refused.
TEST(vxn_dpp_cli, address_fault_accepts_dotted_ipv4_only) {
    const struct {
        const char* text;
        bool several;
        bool good;
    } cases[] = {
        {"192.168.0.10", false, true},
        {"0.0.0.0", false, true},
        {"255.255.255.255", false, true},
        {"999.1.2.3", false, false},
        {"256.1.2.3", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"1.2.3.", false, false},
        {".1.2.3", false, false},
        {"01.2.3.4", false, false},  // octal to some parsers
        {"1.2.3.0004", false, false},
        {"+1.2.3.4", false, false},
        {" 1.2.3.4", false, false},
        {"1.2.3.4 ", false, false},
        {"chain-a.local", false, false},
        {"::1", false, false},
        {"", false, false},
        {"1.2.3.4|5.6.7.8", false, false},
        {"1.2.3.4|5.6.7.8", true, true},
        {"1.2.3.4|5.6.7", true, false},
        {"1.2.3.4|", true, false},
        {"|1.2.3.4", true, false},
        {"1.2.3.4||5.6.7.8", true, false},
    };
    // An empty fault string means the text was accepted, so `good` is compared with fault.empty(),
    // and the fault is printed when they differ.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" several " + (c.several ? "yes" : "no"));
        const std::string fault = vxntool::address_fault(c.text, c.several);
        EXPECT_EQ(fault.empty(), c.good) << fault;
    }
    // split_addresses cuts at each '|' and keeps the order of the chains.
    EXPECT_EQ(vxntool::split_addresses("1.2.3.4|5.6.7.8"),
              (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
}

// A configuration file for the boards' part (or `part`), as a site has it.
std::string bitstream(const std::string& part = "slx25ftg256") {
    // The file is 64 'h' bytes, then the part name, padded with 'r' up to 107 bytes, then 3000
    // generated bytes. The default part's 11 characters end at byte 75, so 32 'r' follow. The
    // flash test takes everything from byte 107 on as what the board's flash must hold.
    std::string bytes(64, 'h');
    bytes += part;
    bytes.resize(107, 'r');
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 13 + 5);
    return bytes;
}

// Seals the file `plain` into `sealed` with vxn-fwpack and its `options`.
void seal(const std::string& plain, const std::string& sealed, const std::string& options = "") {
    // The paths are single-quoted so that a space in the temporary folder cannot split them. The
    // options are left unquoted so that "--passphrase another" reaches vxn-fwpack as two
    // arguments. The tool's standard output is discarded.
    const std::string command = std::string(VXN_FWPACK_EXECUTABLE) + " " + options + " '" + plain +
                                "' '" + sealed + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// One simulated chain serves a table of command lines, each with its environment, its standard
// output, the exit status it must end in, a text its standard error must hold, and whether it may
// open a session on the chain. The session counter is checked around each case. After the last
// case the flash must be unchanged and no acquisition file may exist.
TEST(vxn_dpp_cli, refuses_hostile_command_lines_and_faulty_firmware_and_reports_failed_writes) {
    const std::string ip = "127.0.72.1";
    auto sim = serve(ip, 1);
    Folder folder;
    // The containers, each with one fault.
    const std::string design = folder / "design.bit", good = folder / "good.fw";
    std::ofstream(design, std::ios::binary) << bitstream();
    std::ofstream(folder / "other.bit", std::ios::binary) << bitstream("xc6slx45csg");
    seal(design, good);
    seal(design, folder / "another.fw", "--passphrase another");
    seal(folder / "other.bit", folder / "other.fw", "--any-part");
    const std::string sealed = read_file(good);
    // The container must be big enough to be cut in half and to have a byte flipped in its middle.
    ASSERT_GT(sealed.size(), 3000u);
    std::ofstream(folder / "empty.fw");
    // truncated.fw keeps the first half of good.fw. altered.fw has good.fw's length with bit 0x20
    // of its middle byte flipped.
    std::ofstream(folder / "truncated.fw", std::ios::binary) << sealed.substr(0, sealed.size() / 2);
    std::string altered = sealed;
    altered[altered.size() / 2] ^= 0x20;
    std::ofstream(folder / "altered.fw", std::ios::binary) << altered;
    std::ofstream(folder / "junk.fw") << "not a firmware container";
    // Board 0 gets 256 known bytes, and its first 8192 bytes are kept so that the end of the test
    // can show that no case wrote to the flash.
    sim->load_flash(0, 0, std::vector<uint8_t>(256, 0x5A));
    const std::vector<uint8_t> flash_before = sim->flash(0, 0, 8192);

    // No passphrase of a site unless a row names one.
    const std::string builtin = "VXN_DPP_FIRMWARE_PASSPHRASE=";
    const std::string no_space =
        "vxn-dpp: cannot write to standard output: No space left on device";
    // The prefix of the message that flashing empty.fw must give, with the container's fault after
    // the colon.
    const std::string flash_refused =
        "programming the flash: EC_RUNTIME: a chain operation failed at run time (error 61): ";
    // `connects` is true where the tool may read the chain before it fails, as with the cases that
    // write to /dev/full. Every other case must leave the simulator's session count unchanged.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string stdout_path;  // "" for a pipe
        int status;
        std::string says;  // on standard error
        bool connects;
    };
    std::vector<Case> cases = {
        // Addresses, of every command.
        {{"scan", "999.1.2.3"}, {}, "", 2, "\"999.1.2.3\" is not a dotted IPv4 address", false},
        {{"scan", "chain-a.local"}, {}, "", 2, "\"chain-a.local\" is not", false},
        {{"scan", "1.2.3"}, {}, "", 2, "\"1.2.3\" is not", false},
        {{"scan", ip, "1.2.3"}, {}, "", 2, "\"1.2.3\" is not", false},
        {{"scan", ip + "|1.2.3"}, {}, "", 2, "\"1.2.3\" of \"" + ip + "|1.2.3\" is not", false},
        {{"scan", ip + "|"}, {}, "", 2, "\"\" of \"" + ip + "|\" is not", false},
        {{"acquire", "999.1.2.3", "--mode", "spectrum", "--time", "1", "-o", folder / "x"},
         {},
         "",
         2,
         "\"999.1.2.3\" is not",
         false},
        {{"acquire", ip + "|chain-a.local", "--mode", "spectrum", "--time", "1", "-o",
          folder / "x"},
         {},
         "",
         2,
         "\"chain-a.local\" of",
         false},
        {{"flash", "1.2.3", good}, {}, "", 2, "\"1.2.3\" is not", false},
        {{"set-ip", "1.2.3.256", "192.168.0.10", "255.255.255.0", "192.168.0.1"},
         {},
         "",
         2,
         "\"1.2.3.256\" is not",
         false},
        {{"read-reg", "chain-a.local", "0", "1"}, {}, "", 2, "\"chain-a.local\" is not", false},
        {{"write-reg", "01.2.3.4", "0", "1", "2"}, {}, "", 2, "\"01.2.3.4\" is not", false},
        // Only acquire and scan take several chains.
        {{"read-reg", ip + "|" + ip, "0", "1"}, {}, "", 2, "is not a dotted IPv4 address", false},
        // Numbers.
        {{"acquire", ip, "--mode", "spectrum", "--time", "nan", "-o", folder / "x"},
         {},
         "",
         2,
         "--time: nan is not a number from 0.001 to 4294967",
         false},
        {{"acquire", ip, "--mode", "spectrum", "--time", "-inf", "-o", folder / "x"},
         {},
         "",
         2,
         "--time: -inf is not a number",
         false},
        {{"acquire", ip, "--mode", "spectrum", "--time", "1", "--board", "160", "-o", folder / "x"},
         {},
         "",
         2,
         "--board: must be all or a board index, 0 to 159",
         false},
        {{"flash", ip, "--board", "one", good}, {}, "", 2, "--board: must be all", false},
        {{"write-reg", ip, "0", "1", "4294967296"}, {}, "", 2, "VALUE", false},
        // Containers that must not be flashed: the fault is named before
        // anything is connected.
        {{"flash", ip, folder / "empty.fw"},
         {builtin},
         "",
         1,
         flash_refused + folder / "empty.fw is empty",
         false},
        {{"flash", ip, folder / "truncated.fw"},
         {builtin},
         "",
         1,
         folder / "truncated.fw is truncated or damaged",
         false},
        {{"flash", ip, folder / "altered.fw"},
         {builtin},
         "",
         1,
         folder / "altered.fw has been altered",
         false},
        {{"flash", ip, folder / "another.fw"},
         {builtin},
         "",
         1,
         "another.fw is not a firmware container, or was sealed with another passphrase than the "
         "library's own",
         false},
        {{"flash", ip, good},
         {"VXN_DPP_FIRMWARE_PASSPHRASE=a site's"},
         "",
         1,
         "good.fw was sealed with the library's own passphrase, not with the one "
         "VXN_DPP_FIRMWARE_PASSPHRASE gives",
         false},
        {{"flash", ip, folder / "other.fw"},
         {builtin},
         "",
         1,
         "other.fw was built for another FPGA (part \"xc6slx45csg\"",
         false},
        {{"flash", ip, design},
         {builtin},
         "",
         1,
         "design.bit is not a firmware container but a bitstream",
         false},
        {{"flash", ip, folder / "junk.fw"},
         {builtin},
         "",
         1,
         "junk.fw is not a firmware container",
         false},
        // Output that cannot be written, also after a chain was read.
        {{"settings"}, {}, "/dev/full", 1, no_space, false},
        {{"--help"}, {}, "/dev/full", 1, no_space, false},
        {{"scan", "--timeout", "60", ip}, {}, "/dev/full", 1, no_space, true},
        {{"read-reg", "--timeout", "60", ip, "0", "14"}, {}, "/dev/full", 1, no_space, true},
        {{"acquire", ip, "--mode", "list", "--time", "0.3", "--timeout", "60", "-o", "-"},
         {},
         "/dev/full",
         1,
         no_space,
         true},
        // Outputs that cannot be created, found before the chain is touched.
        {{"acquire", ip, "--mode", "list", "--time", "1", "-o", "/nonexistent/x"},
         {},
         "",
         1,
         "/nonexistent/x.h5",
         false},
        {{"acquire", ip, "--mode", "list", "--time", "1", "--format", "csv", "-o",
          "/nonexistent/x"},
         {},
         "",
         1,
         "cannot write to /nonexistent/x.csv: No such file or directory",
         false},
        {{"acquire", ip, "--mode", "spectrum", "--time", "1", "-o", "/proc/x"},
         {},
         "",
         1,
         "/proc/x.h5",
         false},
        {{"acquire", ip, "--mode", "spectrum", "--time", "1", "--format", "nexus", "-o", "-"},
         {},
         "",
         2,
         "a NeXus file needs a file name",
         false},
        // Settings files that are wrong, too deep, or no file at all.
        {{"acquire", ip, "--mode", "list", "--time", "1", "--config", folder / "baseline.toml",
          "-o", folder / "x"},
         {},
         "",
         1,
         "baseline.toml:2: dpp.baseline_samples must be 0, 8, 16, 32, 64, 128, 256 or 512",
         false},
        {{"acquire", ip, "--mode", "list", "--time", "1", "--config", folder / "deep.toml", "-o",
          folder / "x"},
         {},
         "",
         1,
         "deep.toml:1: nested deeper than",
         false},
        {{"acquire", ip, "--mode", "list", "--time", "1", "--config", "/dev/zero", "-o",
          folder / "x"},
         {},
         "",
         1,
         "/dev/zero",
         false},
        {{"acquire", ip, "--mode", "spectrum", "--time", "1", "--config", folder / "roi.toml", "-o",
          folder / "x"},
         {},
         "",
         1,
         "roi low is in keV",
         false},
        // Options that do not fit together.
        {{"acquire", ip, "--mode", "spectrum", "--time", "1", "--grid", "3x2", "-o", folder / "x"},
         {},
         "",
         2,
         "--grid belongs to --mode map",
         false},
        {{"acquire", ip, "--mode", "map", "--time", "1", "--grid", "3x2", "--points", "5", "-o",
          folder / "x"},
         {},
         "",
         2,
         "--points 5 does not match --grid 3x2",
         false},
        {{"acquire", ip, "--mode", "map", "--time", "1", "--grid", "3by2", "-o", folder / "x"},
         {},
         "",
         2,
         "--grid must be COLSxROWS",
         false},
    };
    // 65 is not among the sample counts the documented scope allows. roi.toml gives a region in
    // keV with no calibration, which the tool must refuse.
    std::ofstream(folder / "baseline.toml") << "[dpp]\nbaseline_samples = 65\n";
    std::ofstream(folder / "roi.toml") << "[[roi]]\nname = \"low\"\nfrom_keV = 1.0\nto_keV = 2.0\n";
    {
        // 40,000 levels of dotted keys: the parser would run out of stack.
        std::ofstream deep(folder / "deep.toml");
        for (int i = 0; i < 40000; ++i) deep << "a.";
        deep << "b = 1\n";
    }
    // Every command's --timeout: far too large, not a number, just past what
    // milliseconds in 32 bits hold, negative.
    const std::vector<std::vector<std::string>> with_timeout = {
        {"read-reg", ip, "0", "1"},
        {"write-reg", ip, "0", "1", "2"},
        {"scan", ip},
        {"flash", ip, good},
        {"set-ip", ip, "192.168.0.10", "255.255.255.0", "192.168.0.1"},
        {"acquire", ip, "--mode", "spectrum", "--time", "1", "-o", folder / "x"},
    };
    // Each of the 6 commands gets each of the 4 bad values, adding 24 cases, all refused with
    // status 2 before connecting. 4294968 s is 4294968000 ms, just above 4294967295, the largest
    // unsigned 32-bit value.
    for (const auto& command : with_timeout)
        for (const std::string value : {"1e300", "nan", "4294968", "-1"}) {
            Case c{command, {}, "", 2, "--timeout: " + value + " is not a number from 0 to 3600",
                   false};
            // The option goes at the end, after the positional arguments.
            c.args.insert(c.args.end(), {"--timeout", value});
            cases.push_back(c);
        }

    // Every case runs from /tmp, with its own environment and standard output, and is labelled in
    // the trace by its arguments, environment and output path.
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args) + joined(c.env) + "> " + c.stdout_path);
        // The count before the run: after the run, a higher count means the tool opened a session
        // on the chain.
        const uint64_t sessions = sim->sessions();
        Tool tool(c.args, c.env, "/tmp", c.stdout_path);
        EXPECT_EQ(tool.finish(90s), c.status) << tool.err;
        // The expected text only has to appear somewhere in standard error.
        EXPECT_NE(tool.err.find(c.says), std::string::npos) << tool.err;
        if (c.connects)
            EXPECT_GT(sim->sessions(), sessions);
        else
            EXPECT_EQ(sim->sessions(), sessions) << "nothing was connected";
    }
    // Board 0 still holds what it held before the cases ran, so no refused flash reached the
    // flash.
    EXPECT_EQ(sim->flash(0, 0, 8192), flash_before) << "nothing was flashed";
    // The refused acquisitions all aimed at folder/x, and neither of its two formats may have been
    // created.
    EXPECT_FALSE(exists(folder / "x.csv"));
    EXPECT_FALSE(exists(folder / "x.h5"));

    // The same output to a file is written.
    Tool settings({"settings"}, {}, "/tmp", folder / "settings.toml");
    EXPECT_EQ(settings.finish(60s), 0) << settings.err;
    EXPECT_NE(read_file(folder / "settings.toml").find("[dpp]"), std::string::npos);
}

// The child vxn-dpp of this process (Tool keeps its pid to itself); -1 if
// there is none.
pid_t child_tool() {
    // The pid of this process as text, to compare with the ppid field of each /proc entry.
    const std::string parent = std::to_string(getpid());
    // closedir is the deleter. If /proc cannot be opened, the loop never runs and -1 is returned.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (dirent* entry = proc ? readdir(proc.get()) : nullptr) {
        // Entries of /proc that are not numbers give 0 from atoi and are skipped.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...
        const auto close = line.rfind(')');
        // The command name in the stat line may itself hold spaces or ')', so the fields after it
        // are read from the last ')'. Lines without "(vxn-dpp)" belong to other programs.
        if (close == std::string::npos || line.find("(vxn-dpp)") == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        // The first matching child that /proc lists is returned.
        if (ppid == parent)
            return pid;
    }
    return -1;
}

// Signal `s` sent to `pid` and not yet taken by one of its threads.
bool pending(pid_t pid, int s) {
    // The status file does not exist once the process is gone, and then the loop ends at once with
    // false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // SigPnd holds the signals pending for the thread and ShdPnd those pending for the whole
    // process. Both are hex masks in which signal s is bit s − 1, so SIGINT, signal 2, is 0x2.
    // stoull skips the whitespace after the 7-character label.
    while (std::getline(status, line))
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            if (std::stoull(line.substr(7), nullptr, 16) >> (s - 1) & 1)
                return true;
    return false;
}

// A flash goes on after a Ctrl-C, which only says so; a second Ctrl-C
// abandons the wait.
TEST(vxn_dpp_cli, flash_goes_on_after_one_ctrl_c_and_a_second_signal_abandons_the_wait) {
    // Two rounds on board 1 of a simulated chain. After one SIGINT the flash completes and the
    // tool exits 0. After two, the tool exits 130 and says it abandoned the wait.
    const std::string ip = "127.0.72.10";
    auto sim = serve(ip, 2);
    Folder folder;
    std::ofstream(folder / "design.bit", std::ios::binary) << bitstream();
    seal(folder / "design.bit", folder / "design.fw");
    // What the flash must hold: the test bitstream without its first 107 bytes.
    const std::string data = bitstream().substr(107);
    const std::vector<uint8_t> programmed(data.begin(), data.end());
    const std::vector<uint8_t> old(256, 0x5A);
    // The first sector erased: the tool waits for the answer, its signal
    // handlers in place.
    const auto erasing = [&] {
        const auto head = sim->flash(1, 0, 256);
        return std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0xFF; });
    };
    {
        // Each round puts the old pattern back, so that erasing can be seen again.
        sim->load_flash(1, 0, old);
        Tool tool({"flash", ip, "--timeout", "60", "--board", "1", folder / "design.fw"});
        ASSERT_TRUE(sim->wait_until(erasing, 120s));
        // A single SIGINT: the tool says it is waiting and keeps going, prints "programmed", and
        // the board holds the data.
        tool.signal(SIGINT);
        EXPECT_EQ(tool.finish(180s), 0) << tool.err;
        EXPECT_NE(tool.err.find("Waiting (Ctrl-C again to abandon)"), std::string::npos)
            << tool.err;
        EXPECT_NE(tool.out.find("programmed"), std::string::npos) << tool.out;
        EXPECT_EQ(sim->flash(1, 0, static_cast<uint32_t>(programmed.size())), programmed);
    }
    {
        sim->load_flash(1, 0, old);
        Tool tool({"flash", ip, "--timeout", "60", "--board", "1", folder / "design.fw"});
        ASSERT_TRUE(sim->wait_until(erasing, 120s));
        // Two SIGINTs sent at once may be delivered as one: the second goes
        // once the first was taken.
        const pid_t pid = child_tool();
        ASSERT_GT(pid, 0);
        tool.signal(SIGINT);
        // The loop polls every millisecond, for at most 10 s, until the first SIGINT has left the
        // pending masks.
        const auto deadline = clock_type::now() + 10s;
        while (pending(pid, SIGINT) && clock_type::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(pending(pid, SIGINT));
        tool.signal(SIGINT);
        // 130 is 128 plus SIGINT's number, 2. The tool reports that it abandoned the wait and does
        // not print "programmed;".
        EXPECT_EQ(tool.finish(60s), 130) << tool.err;
        EXPECT_NE(tool.err.find("Waiting (Ctrl-C again to abandon)"), std::string::npos)
            << tool.err;
        EXPECT_NE(tool.err.find("abandoned the wait; the flash of " + ip), std::string::npos)
            << tool.err;
        EXPECT_EQ(tool.out.find("programmed;"), std::string::npos) << tool.out;
    }
}

}  // namespace
