// Firmware programming and network settings through the shared library,
// against simulated chains on addresses 127.0.40.x. The containers are made
// with vxn-fwpack, as a site would make them.
#include <cryptopp/default.h>
#include <cryptopp/filters.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "VXN_DPP.h"
#include "api_peer.h"
#include "api_session.h"
#include "register_map.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using vxnsim::Request;
using vxntest::answer_of;
using vxntest::answers_so_far;
using vxntest::last_error;

using Bytes = std::vector<uint8_t>;

// A bitstream file: a 107-byte header naming `part` and ending, as the FPGA
// tools write it, with the length key 'e' and the 32-bit `declared` length
// (most significant byte first), then `data`.
std::string declaring(const Bytes& data, uint32_t declared,
                      const std::string& part = "slx25ftg256") {
    std::string file(64, 'h');
    file += part;
    file.resize(102, 'r');
    file += 'e';
    for (int k = 0; k < 4; ++k) file += static_cast<char>(declared >> (24 - 8 * k));
    return file + std::string(data.begin(), data.end());
}

// The same, declaring the length it holds.
std::string bitstream(const Bytes& data, const std::string& part = "slx25ftg256") {
    return declaring(data, static_cast<uint32_t>(data.size()), part);
}

Bytes pattern(size_t size, unsigned seed) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    return data;
}

double progress() {
    double value = -1;
    EXPECT_TRUE(get_load_fw_progress(value));
    return value;
}

std::vector<Request> flash_commands(const vxnsim::SimChain& sim) {
    std::vector<Request> found;
    for (const Request& r : sim.requests())
        if (r.kind == Request::Kind::write && r.address == reg::FLASH_COMMAND)
            found.push_back(r);
    return found;
}

class firmware : public vxntest::api_session {
  protected:
    void SetUp() override {
        api_session::SetUp();
        char name[] = "/tmp/vxn-fw-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        api_session::TearDown();
        std::system(("rm -rf " + dir_).c_str());
    }

    // Seals `contents` with vxn-fwpack and returns the container's path.
    std::string container(const std::string& contents, const std::string& options = "") {
        const std::string name = dir_ + "/image" + std::to_string(++files_);
        std::ofstream(name + ".bit", std::ios::binary) << contents;
        const std::string command = std::string(VXN_FWPACK) + " " + options + " " + name + ".bit " +
                                    name + ".fw > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return name + ".fw";
    }

    // Seals `contents` with `passphrase` the way the library opens it, as a
    // container made elsewhere would be (vxn-fwpack refuses some of the
    // files the library must refuse as well).
    std::string sealed_here(const std::string& contents, const std::string& passphrase) {
        const std::string name = dir_ + "/sealed" + std::to_string(++files_) + ".fw";
        std::string sealed;
        CryptoPP::StringSource source(contents, true,
                                      new CryptoPP::LegacyEncryptorWithMAC(
                                          passphrase.c_str(), new CryptoPP::StringSink(sealed)));
        std::ofstream(name, std::ios::binary) << sealed;
        return name;
    }

    // Runs vxn-fwpack with `arguments`: its exit status and what it printed.
    std::pair<int, std::string> fwpack(const std::string& arguments) {
        const std::string command = std::string(VXN_FWPACK) + " " + arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return {-1, "cannot run " + command};
        std::string output;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        const int status = ::pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }

    // The flash of an erased and programmed board: the configuration data,
    // then 0xFF to the end of the erased area.
    static Bytes programmed(const Bytes& data) {
        Bytes flash(0xF0000, 0xFF);
        std::copy(data.begin(), data.end(), flash.begin());
        return flash;
    }

    std::string dir_;
    int files_ = 0;
};

// A load refused before any flash command: the error answer, the code, and
// the progress it leaves.
void expect_refused(const char* ip, const std::string& path, unsigned short board,
                    unsigned short error, double progress_after) {
    resetLastError();
    const unsigned int id = load_new_firmware(ip, path.c_str(), board);
    ASSERT_NE(id, 0u);
    const auto a = answer_of(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_ERR);
    EXPECT_EQ(a->words, std::vector<unsigned int>{0});
    EXPECT_EQ(last_error(), error);
    EXPECT_EQ(progress(), progress_after);
}

TEST_F(firmware, progress_is_zero_before_any_firmware_command) {
    EXPECT_EQ(progress(), 0.0);
}

TEST_F(firmware, programs_one_board_of_a_chain_and_leaves_the_other_untouched) {
    connect({{"127.0.40.2", 2}});
    auto& sim = *sims[0];
    // Both boards hold older firmware over their first MiB.
    const Bytes old = pattern(0x100000, 11);
    sim.load_flash(0, 0, old);
    sim.load_flash(1, 0, old);
    const Bytes data = pattern(1000, 3);  // E = 1107: five pages
    const std::string path = container(bitstream(data));

    const unsigned int id = load_new_firmware("127.0.40.2", path.c_str(), 1);
    ASSERT_NE(id, 0u);
    // Every erase value lasts a second, but the last one and the page values
    // only a few milliseconds: once the last sector is being erased, the
    // simulator answers slowly enough for each of them to be seen.
    std::vector<double> seen;
    bool slowed = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!answer_of(id, 20ms) && std::chrono::steady_clock::now() < end) {
        const double p = progress();
        if (seen.empty() || seen.back() != p)
            seen.push_back(p);
        if (!slowed && p > 0.333 && p < 0.334) {
            sim.set_answer_delay(250ms);
            slowed = true;
        }
    }
    const auto a = answer_of(id, 0ms);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_WRITE);
    EXPECT_EQ(a->words, std::vector<unsigned int>{0});
    EXPECT_EQ(progress(), 0.99999994039535522);

    // The values are single precision; each erase value stays a second.
    std::vector<double> erase;
    for (double p : seen)
        if (p > 0.03 && p < 0.36)
            erase.push_back(p);
    EXPECT_NE(std::find(seen.begin(), seen.end(), 0.029999999329447746), seen.end());
    ASSERT_EQ(erase.size(), 15u);
    EXPECT_EQ(erase.front(), 0.030000355094671249);
    EXPECT_EQ(erase[7], 0.19333368539810181);
    EXPECT_EQ(erase.back(), 0.35666701197624207);
    // Each page value but the last (which the end value replaces at once)
    // lasts two slowed round trips.
    const std::vector<double> page_values = {0.37999999523162842, 0.47625783085823059,
                                             0.57251566648483276, 0.66877353191375732,
                                             0.76503133773803711};
    std::vector<double> pages_seen;
    for (double p : seen)
        if (p >= 0.38 && p < 0.9)
            pages_seen.push_back(p);
    EXPECT_GE(pages_seen.size(), 3u);
    for (double p : pages_seen)
        EXPECT_NE(std::find(page_values.begin(), page_values.end(), p), page_values.end()) << p;

    Bytes expected = old;  // past the erased area, the old bytes stay
    const Bytes erased_part = programmed(data);
    std::copy(erased_part.begin(), erased_part.end(), expected.begin());
    EXPECT_TRUE(sim.flash(1, 0, 0x100000) == expected);
    EXPECT_TRUE(sim.flash(0, 0, 0x100000) == old);

    std::vector<unsigned> erased, pages;
    for (const Request& r : flash_commands(sim)) {
        EXPECT_EQ(r.board, 1);
        ASSERT_FALSE(r.words.empty());
        const unsigned opcode = r.words[0] >> 24, address = r.words[0] & 0xFFFFFF;
        if (opcode == 0xD8)
            erased.push_back(address);
        if (opcode == 0x02) {
            EXPECT_EQ(r.words.size(), 65u);
            pages.push_back(address);
        }
    }
    std::vector<unsigned> sectors;
    for (unsigned s = 0; s < 15; ++s) sectors.push_back(s * 0x10000);
    EXPECT_EQ(erased, sectors);
    EXPECT_EQ(pages, (std::vector<unsigned>{0, 256, 512, 768, 1024}));
}

TEST_F(firmware, programs_every_board_through_the_broadcast_address) {
    connect({{"127.0.40.3", 2}});
    auto& sim = *sims[0];
    const Bytes data = pattern(4999, 5);  // ends with a group of three bytes
    const unsigned int id =
        load_new_firmware("127.0.40.3", container(bitstream(data)).c_str(), 255);
    const auto a = answer_of(id, 60s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_WRITE);
    const auto commands = flash_commands(sim);
    EXPECT_EQ(commands.size(), 2 * 15 + 2 * 20u);  // pages 0 .. 4864 for E + 10 = 5116
    for (const Request& r : commands) EXPECT_EQ(r.board, 161) << std::hex << r.words[0];
    for (unsigned b = 0; b < 2; ++b) EXPECT_TRUE(sim.flash(b, 0, 0xF0000) == programmed(data)) << b;
}

TEST_F(firmware, files_and_targets_that_cannot_be_programmed_are_refused_before_any_flash_command) {
    connect({{"127.0.40.4", 2}});
    const std::string good = container(bitstream(pattern(100, 1)));
    std::string altered_path = container(bitstream(pattern(100, 2)));
    {
        std::fstream file(altered_path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(60);
        file.put('\x55');
    }
    const std::string other_passphrase =
        container(bitstream(pattern(100, 3)), "--passphrase another");
    const std::string other_part =
        container(bitstream(pattern(100, 4), "xc7a35tcsg3"), "--any-part");
    // E + 10 is one byte past the 960 KiB erased.
    const std::string too_large = container(bitstream(pattern(0xF0000 - 107 - 10 + 1, 5)));
    struct refusal {
        const char* name;
        std::string path;
        unsigned short board;
        unsigned short error;
        double progress_after;
    };
    const refusal cases[] = {
        {"missing file", dir_ + "/missing.fw", 0, EC_OUT_OF_RANGE, 0.0},
        {"a directory", dir_, 0, EC_RUNTIME, 0.0},
        {"another passphrase", other_passphrase, 0, EC_RUNTIME, 0.0},
        {"altered", altered_path, 0, EC_RUNTIME, 0.0},
        {"another part", other_part, 0, EC_RUNTIME, 0.0},
        {"board past the chain", good, 2, EC_OUT_OF_RANGE, 0.029999999329447746},
        {"board 254", good, 254, EC_OUT_OF_RANGE, 0.029999999329447746},
        {"image past the erased area", too_large, 255, EC_OUT_OF_RANGE, 0.029999999329447746},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused("127.0.40.4", c.path, c.board, c.error, c.progress_after);
    }
    EXPECT_TRUE(flash_commands(*sims[0]).empty());
}

// A bitstream whose configuration data is missing, or not as long as its
// header says, would have the flash erased for nothing, or programmed with
// what was never meant for it.
TEST_F(firmware, bitstreams_without_the_configuration_data_they_declare_are_refused_unprogrammed) {
    connect({{"127.0.40.10", 2}});
    auto& sim = *sims[0];
    const Bytes old = pattern(0x100000, 13);
    for (unsigned b = 0; b < 2; ++b) sim.load_flash(b, 0, old);
    const std::string site = "a site's own passphrase";
    const Bytes data = pattern(100, 2);
    struct refusal {
        const char* name;
        std::string bitstream;
        unsigned short board;
        unsigned short error;
        double progress_after;
    };
    const refusal cases[] = {
        {"header only", declaring({}, 0), 255, EC_RUNTIME, 0.0},
        {"header only, declaring data", declaring({}, 100), 0, EC_RUNTIME, 0.0},
        {"declared longer than held", declaring(data, 101), 1, EC_RUNTIME, 0.0},
        {"declared shorter than held", declaring(data, 99), 255, EC_RUNTIME, 0.0},
        // The same sealing, with the length right, opens: only the board
        // (past the chain) is refused, once the file was read.
        {"declared as held", declaring(data, 100), 2, EC_OUT_OF_RANGE, 0.029999999329447746},
    };
    // Unset again however the loop ends: the next test opens files with the
    // built-in passphrase.
    struct site_passphrase {
        explicit site_passphrase(const std::string& p) {
            ::setenv("VXN_DPP_FIRMWARE_PASSPHRASE", p.c_str(), 1);
        }
        ~site_passphrase() { ::unsetenv("VXN_DPP_FIRMWARE_PASSPHRASE"); }
    } in_environment(site);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused("127.0.40.10", sealed_here(c.bitstream, site), c.board, c.error,
                       c.progress_after);
    }
    EXPECT_TRUE(flash_commands(sim).empty());
    for (unsigned b = 0; b < 2; ++b) EXPECT_TRUE(sim.flash(b, 0, 0x100000) == old) << b;
}

TEST_F(firmware, vxn_fwpack_neither_seals_nor_passes_a_bitstream_without_its_configuration_data) {
    const Bytes data = pattern(100, 4);
    struct malformed {
        const char* name;
        std::string bitstream;
        std::string options;
        const char* fault;
    };
    const malformed cases[] = {
        {"header only", declaring({}, 0), "",
         "holds no configuration data after its 107-byte header"},
        {"header only, another part", declaring({}, 0, "xc7a35tcsg3"), "--any-part",
         "holds no configuration data after its 107-byte header"},
        {"declared longer than held", declaring(data, 101), "",
         "declares 101 bytes of configuration data but holds 100"},
        {"declared shorter than held", declaring(data, 99), "",
         "declares 99 bytes of configuration data but holds 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir_ + "/malformed" + std::to_string(++files_);
        std::ofstream(input + ".bit", std::ios::binary) << c.bitstream;
        const auto [sealing, said] = fwpack(c.options + " " + input + ".bit " + input + ".fw");
        EXPECT_EQ(sealing, 1);
        EXPECT_NE(said.find(input + ".bit " + c.fault + "; nothing sealed"), std::string::npos)
            << said;
        EXPECT_NE(::access((input + ".fw").c_str(), F_OK), 0) << "a container was written";

        // A container of such a bitstream made elsewhere does not pass the check.
        const std::string container = sealed_here(c.bitstream, "pw");
        const auto [checking, told] = fwpack("--check --passphrase pw " + container);
        EXPECT_EQ(checking, 1);
        EXPECT_NE(told.find(c.fault), std::string::npos) << told;
    }
    // The same sealing with the length right passes.
    const auto [checking, told] =
        fwpack("--check --passphrase pw " + sealed_here(bitstream(data), "pw"));
    EXPECT_EQ(checking, 0) << told;
    EXPECT_NE(told.find("100 bytes of configuration"), std::string::npos) << told;
}

TEST_F(firmware, a_site_passphrase_in_the_environment_opens_the_files_sealed_with_it) {
    connect({{"127.0.40.5", 1}});
    const std::string path = container(bitstream(pattern(100, 1)), "--passphrase site-secret");
    // Board 9 does not exist: a file that opens is refused for the board
    // (60), one that does not for the file (61).
    auto outcome = [&] {
        const unsigned int id = load_new_firmware("127.0.40.5", path.c_str(), 9);
        EXPECT_TRUE(answer_of(id));
        return last_error();
    };
    ::unsetenv("VXN_DPP_FIRMWARE_PASSPHRASE");
    EXPECT_EQ(outcome(), EC_RUNTIME);
    ::setenv("VXN_DPP_FIRMWARE_PASSPHRASE", "site-secret", 1);
    EXPECT_EQ(outcome(), EC_OUT_OF_RANGE);
    ::setenv("VXN_DPP_FIRMWARE_PASSPHRASE", "", 1);  // empty: the built-in one
    EXPECT_EQ(outcome(), EC_RUNTIME);
    ::unsetenv("VXN_DPP_FIRMWARE_PASSPHRASE");
    EXPECT_TRUE(flash_commands(*sims[0]).empty());
}

// The erase pauses hold the resolver's lock on a task thread; closing the
// library ends them, and the programming with its error answer, at once.
TEST_F(firmware, closing_the_library_during_an_erase_returns_at_once) {
    connect({{"127.0.61.15", 1}});
    auto& sim = *sims[0];
    const unsigned int id =
        load_new_firmware("127.0.61.15", container(bitstream(pattern(1000, 5))).c_str(), 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(sim.wait_until([&] { return flash_commands(sim).size() >= 2; }, 10s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(CloseLibrary());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // not 15 s of erasing
    const auto a = answer_of(id, 2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_ERR);
    EXPECT_LT(flash_commands(sim).size(), 30u);  // the erase stopped there
}

TEST_F(firmware, direct_loading_is_refused_on_tcp_chains) {
    connect({{"127.0.40.6", 1}});
    const unsigned int id = load_firmware("127.0.40.6", true, "/nonexistent.bit", 0);
    ASSERT_NE(id, 0u);
    const auto a = answer_of(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_ERR);
    EXPECT_EQ(a->words, std::vector<unsigned int>{0});
    EXPECT_EQ(last_error(), EC_FW_UNSUPPORTED);
    EXPECT_EQ(progress(), 0.01);
    EXPECT_EQ(load_firmware("127.0.40.99", true, "x", 0), 0u);
    EXPECT_EQ(last_error(), EC_UNKNOWN_IDENTIFIER);
    EXPECT_EQ(load_firmware("127.0.40.6", true, nullptr, 0), 0u);
    EXPECT_EQ(last_error(), EC_OUT_OF_RANGE);
}

TEST_F(firmware, a_list_is_cut_at_every_bar_and_an_empty_piece_is_an_unknown_identifier) {
    connect({{"127.0.40.7", 1}});
    const std::string path = container(bitstream(pattern(100, 1)));
    EXPECT_EQ(load_new_firmware("|127.0.40.7", path.c_str(), 0), 0u);
    EXPECT_EQ(last_error(), EC_UNKNOWN_IDENTIFIER);
    EXPECT_TRUE(answers_so_far().empty());  // nothing was launched

    // The chain's task is launched, then the empty piece fails. The board is
    // silent, so the task cannot overwrite the code for 5 s.
    sims[0]->set_silence(vxnsim::Silence::all_boards);
    EXPECT_EQ(load_new_firmware("127.0.40.7||127.0.40.7", path.c_str(), 0), 0u);
    EXPECT_EQ(last_error(), EC_UNKNOWN_IDENTIFIER);
    ASSERT_TRUE(vxntest::eventually([] { return !answers_so_far().empty(); }, 20s));
    const auto all = answers_so_far();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].type, VXN_ANSWER_ERR);
    EXPECT_EQ(last_error(), EC_COMMUNICATION);
}

TEST_F(firmware, network_settings_reach_the_master_as_nine_words) {
    connect({{"127.0.40.8", 2}});
    auto& sim = *sims[0];
    const unsigned int id =
        write_IP_configuration("127.0.40.8", "192.168.0.10", "255.255.255.0", "192.168.0.1");
    const auto a = answer_of(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_WRITE);
    EXPECT_EQ(a->words, std::vector<unsigned int>{1});
    const std::vector<uint32_t> words = {0x0100A8C0, 0x00FFFFFF, 0x00585602, 0xA8C00A00, 0x401F0A00,
                                         0x421F411F, 0x0000431F, 0,          0};
    EXPECT_EQ(sim.net_words(0), words);
    // Each word: data, strobe, and a read of the strobe, all to the master.
    std::vector<Request> net;
    for (const Request& r : sim.requests())
        if (r.address == reg::NET_CONFIG_DATA || r.address == reg::NET_CONFIG_STROBE)
            net.push_back(r);
    ASSERT_EQ(net.size(), 27u);
    for (size_t k = 0; k < 9; ++k) {
        EXPECT_EQ(net[3 * k].kind, Request::Kind::write);
        EXPECT_EQ(net[3 * k].address, reg::NET_CONFIG_DATA);
        EXPECT_EQ(net[3 * k].words, std::vector<uint32_t>{words[k]});
        EXPECT_EQ(net[3 * k + 1].address, reg::NET_CONFIG_STROBE);
        EXPECT_EQ(net[3 * k + 1].words, std::vector<uint32_t>{1});
        EXPECT_EQ(net[3 * k + 2].kind, Request::Kind::read);
        EXPECT_EQ(net[3 * k + 2].address, reg::NET_CONFIG_STROBE);
        for (size_t j = 0; j < 3; ++j) EXPECT_EQ(net[3 * k + j].board, 0);
    }
}

TEST_F(firmware, network_settings_that_cannot_be_written_are_refused_before_anything_is_sent) {
    connect({{"127.0.40.9", 1}});
    auto& sim = *sims[0];
    struct refusal {
        const char* identifier;
        const char* ip;
        const char* mask;
        const char* gateway;
        unsigned short error;
    };
    const refusal cases[] = {
        {"127.0.40.9", "192.168.1", "255.255.255.0", "192.168.1.1", EC_OUT_OF_RANGE},
        {"127.0.40.9", "192.168.1.10", "255.255.x.0", "192.168.1.1", EC_OUT_OF_RANGE},
        {"127.0.40.9", "192.168.1.10", "255.255.255.0", nullptr, EC_OUT_OF_RANGE},
        {"127.0.40.99", "192.168.1.10", "255.255.255.0", "192.168.1.1", EC_UNKNOWN_IDENTIFIER},
    };
    // The background rescan may read the board meanwhile: only requests to
    // the network registers count.
    auto network_requests = [&sim] {
        size_t n = 0;
        for (const Request& r : sim.requests())
            n += r.address == reg::NET_CONFIG_DATA || r.address == reg::NET_CONFIG_STROBE;
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        resetLastError();
        EXPECT_EQ(write_IP_configuration(c.identifier, c.ip, c.mask, c.gateway), 0u);
        EXPECT_EQ(last_error(), c.error);
    }
    EXPECT_EQ(network_requests(), 0u);
    EXPECT_TRUE(answers_so_far().empty());

    // While the master acquires, nothing is written either.
    ASSERT_TRUE(answer_of(start("127.0.40.9", 30, 4096)));
    const unsigned int id =
        write_IP_configuration("127.0.40.9", "192.168.1.10", "255.255.255.0", "192.168.1.1");
    const auto a = answer_of(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_ERR);
    EXPECT_EQ(last_error(), EC_BOARD_RUNNING);
    EXPECT_TRUE(sim.net_words(0).empty());
    ASSERT_TRUE(answer_of(stop("127.0.40.9")));
}

}  // namespace
