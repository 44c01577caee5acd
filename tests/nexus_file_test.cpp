// The NeXus data file and its stream writer, read back through the HDF5 C
// API. The test program is also the reader that a test starts as a child
// process (a file being written is opened by another process, as h5py
// does), and the child that checks the filter without its plugin.
#include "nexus_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "h5.h"
#include "stream_writer.h"

// The parent's environment, which run_self passes on to the child.
extern char** environ;

using namespace vxnnexus;
namespace fs = std::filesystem;

namespace {

// The timestamp field is 46 bits wide. event() puts it in bits 16 to 61, with the energy in bits 0
// to 15 and the flags in bits 62 and 63.
constexpr uint64_t time_mask = (uint64_t{1} << 46) - 1;

// ---- reading back ----------------------------------------------------------

h5::FileHandle open_file(const std::string& path, unsigned int flags = H5F_ACC_RDONLY) {
    h5::quiet();
    h5::FileHandle f(H5Fopen(path.c_str(), flags, H5P_DEFAULT));
    if (!f)
        throw std::runtime_error("cannot open " + path + ": " + h5::last_reason());
    return f;
}

// Reads a whole dataset into a flat vector in row-major order, sized by the product of the
// dimensions. A rank-0 dataset multiplies nothing, so it gives one value, which scalar relies on.
// A zero-length dimension gives an empty vector and skips H5Dread. When dims is given, it receives
// the shape.
template <class T>
std::vector<T> read(hid_t file, const std::string& path, std::vector<hsize_t>* dims = nullptr) {
    h5::DatasetHandle d(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
    if (!d)
        throw std::runtime_error("no dataset " + path);
    h5::SpaceHandle s(H5Dget_space(d.get()));
    std::vector<hsize_t> shape(static_cast<std::size_t>(H5Sget_simple_extent_ndims(s.get())));
    H5Sget_simple_extent_dims(s.get(), shape.data(), nullptr);
    const hsize_t n =
        std::accumulate(shape.begin(), shape.end(), hsize_t{1}, std::multiplies<hsize_t>());
    std::vector<T> v(n);
    if (n > 0 &&
        H5Dread(d.get(), h5::Type<T>::memory(), H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0)
        throw std::runtime_error("cannot read " + path);
    if (dims != nullptr)
        *dims = shape;
    return v;
}

// A scalar dataset reads as exactly one value through read; anything else throws.
template <class T>
T scalar(hid_t file, const std::string& path) {
    const std::vector<T> v = read<T>(file, path);
    if (v.size() != 1)
        throw std::runtime_error(path + " is not a scalar");
    return v[0];
}

// Works for both datasets and attributes, but only with variable-length strings. The library hands
// back one allocated char pointer per element; each is copied, with null read as empty, and then
// released with H5free_memory.
std::vector<std::string> read_texts(hid_t obj, bool attribute) {
    const hid_t type_id = attribute ? H5Aget_type(obj) : H5Dget_type(obj);
    h5::TypeHandle type(type_id);
    h5::SpaceHandle space(attribute ? H5Aget_space(obj) : H5Dget_space(obj));
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (H5Tis_variable_str(type.get()) <= 0)
        throw std::runtime_error("text not stored as variable-length");
    std::vector<char*> p(static_cast<std::size_t>(n));
    h5::TypeHandle memory = h5::text_type("test");
    const herr_t r = attribute
                         ? H5Aread(obj, memory.get(), p.data())
                         : H5Dread(obj, memory.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, p.data());
    if (r < 0)
        throw std::runtime_error("cannot read text");
    std::vector<std::string> out;
    for (char* s : p) {
        out.emplace_back(s != nullptr ? s : "");
        H5free_memory(s);
    }
    return out;
}

std::string text(hid_t file, const std::string& path) {
    h5::DatasetHandle d(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
    if (!d)
        throw std::runtime_error("no dataset " + path);
    // at(0) throws when the dataset holds no strings.
    return read_texts(d.get(), false).at(0);
}

h5::AttributeHandle open_attr(hid_t file, const std::string& path, const std::string& name) {
    h5::AttributeHandle a(
        H5Aopen_by_name(file, path.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT));
    if (!a)
        throw std::runtime_error("no attribute " + path + "@" + name);
    return a;
}

std::vector<std::string> attr_texts(hid_t file, const std::string& path, const std::string& name) {
    return read_texts(open_attr(file, path, name).get(), true);
}
std::string attr_text(hid_t file, const std::string& path, const std::string& name) {
    return attr_texts(file, path, name).at(0);
}
int64_t attr_int(hid_t file, const std::string& path, const std::string& name) {
    int64_t v = 0;
    if (H5Aread(open_attr(file, path, name).get(), H5T_NATIVE_INT64, &v) < 0)
        throw std::runtime_error("cannot read " + path + "@" + name);
    return v;
}
bool exists(hid_t file, const std::string& path) {
    return H5Lexists(file, path.c_str(), H5P_DEFAULT) > 0;
}

// The filters of a dataset: id and values.
std::vector<std::pair<H5Z_filter_t, std::vector<unsigned int>>> filters(hid_t file,
                                                                        const std::string& path) {
    h5::DatasetHandle d(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
    h5::PlistHandle p(H5Dget_create_plist(d.get()));
    std::vector<std::pair<H5Z_filter_t, std::vector<unsigned int>>> out;
    // n goes in as the capacity of values (8) and comes back as the filter's real value count,
    // which can be larger. The resize keeps only the values that were filled.
    for (int i = 0; i < H5Pget_nfilters(p.get()); ++i) {
        unsigned int flags = 0, config = 0;
        std::size_t n = 8;
        std::vector<unsigned int> values(n);
        char name[64];
        const H5Z_filter_t id = H5Pget_filter2(p.get(), static_cast<unsigned>(i), &flags, &n,
                                               values.data(), sizeof name, name, &config);
        values.resize(std::min<std::size_t>(n, 8));
        out.emplace_back(id, values);
    }
    return out;
}

// ---- child processes -------------------------------------------------------

// Runs this program with `args`; its exit status, and what it printed.
int run_self(const std::vector<std::string>& args, const std::vector<std::string>& env,
             std::string& output) {
    // Running /proc/self/exe starts this same test program (on Linux), and main dispatches on the
    // first argument.
    std::vector<std::string> all = {"/proc/self/exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The given variables come before the inherited ones, so a lookup that takes the first match
    // sees them.
    std::vector<std::string> environment(env);
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes into the pipe, and the child does not keep the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end; otherwise the read loop below would never see end of file
    // after the child exits.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("posix_spawn failed");
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal is reported as 128 plus the signal number, as shells do.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child that reads a file another process is writing: it waits (at
// most 20 s) until `dataset` holds `count` values, each board_event(i)'s
// energy. Exit 0 when it does.
uint64_t board_event(uint64_t i) {
    // Energy is i*7919 cut to 16 bits, and the timestamp is i*1000003 cut to 46 bits; flags stay
    // 0. For i = 1 the energy is 7919 and the timestamp 1000003.
    return ((i * 7919) & 0xFFFF) | ((i * 1000003) & time_mask) << 16;
}

// Each failing step has its own exit code, from 2 for open to 6 for a wrong value, so the parent's
// message says where it stopped. Only the low 16 bits, the energy, are compared.
int swmr_reader(const std::string& path, const std::string& dataset, hsize_t count) {
    h5::quiet();
    h5::FileHandle f(H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT));
    if (!f) {
        std::printf("open: %s\n", h5::last_reason().c_str());
        return 2;
    }
    h5::DatasetHandle d(H5Dopen2(f.get(), dataset.c_str(), H5P_DEFAULT));
    if (!d) {
        std::printf("no %s\n", dataset.c_str());
        return 3;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    hsize_t n = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // H5Drefresh reloads the metadata the writer has flushed, so the extent grows while the
        // loop polls.
        H5Drefresh(d.get());
        h5::SpaceHandle s(H5Dget_space(d.get()));
        // The dataset is one-dimensional, so the single extent goes straight into n.
        H5Sget_simple_extent_dims(s.get(), &n, nullptr);
        if (n >= count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (n < count) {
        std::printf("%llu of %llu events\n", static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(count));
        return 4;
    }
    // All n values are read, possibly more than count, but only the first count are checked.
    std::vector<uint16_t> v(n);
    if (H5Dread(d.get(), H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0) {
        std::printf("read: %s\n", h5::last_reason().c_str());
        return 5;
    }
    for (hsize_t i = 0; i < count; ++i)
        if (v[i] != (board_event(i) & 0xFFFF)) {
            std::printf("event %llu is %u\n", static_cast<unsigned long long>(i), v[i]);
            return 6;
        }
    std::printf("read %llu events\n", static_cast<unsigned long long>(n));
    return 0;
}

// ---- writing ---------------------------------------------------------------

RunInfo run_info(const std::string& mode, unsigned int samples_per_event = 0) {
    // samples_per_event matters only for the listwave mode, whose file refuses 0 (see the error
    // cases).
    RunInfo info;
    info.title = "test " + mode;
    info.mode = mode;
    info.program_version = "9.8.7";
    info.start_time = "2026-03-04T05:06:07+01:00";
    info.samples_per_event = samples_per_event;
    return info;
}

BoardInfo board_info(unsigned short index, Calibration calibration = {}) {
    BoardInfo b;
    b.chain = "127.0.0.5";
    b.index = index;
    b.firmware = "4.2.1 type 0";
    // Each setting carries a name, a number, a text, a unit and a description. coupling is written
    // as its text, and gain, having no unit, gets no units attribute.
    b.settings = {{"gain", 2.5, "", "", "the analog gain, 1 to 10"},
                  {"peaking_time", 1.5, "", "us", "the peaking time, 0.1 to 25 us"},
                  {"coupling", 2, "AC_Slow", "", "the input coupling"}};
    b.calibration = calibration;
    return b;
}

class nexus_file : public ::testing::Test {
  protected:
    // mkdtemp replaces the X's and creates the folder; each test gets its own folder, and TearDown
    // removes it with all its files.
    void SetUp() override {
        char name[] = "/tmp/nexus_file_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string path(const std::string& name) const { return folder_ + "/" + name; }
    std::string folder_;
};

const std::string board0_path = "/entry/chain_127.0.0.5_board_0";
const std::string board1_path = "/entry/chain_127.0.0.5_board_1";
const std::string detector0_path = "/entry/instrument/chain_127.0.0.5/board_0";

// ---- list and list-wave, every compression ---------------------------------

uint64_t sample(unsigned int index, uint16_t value) {
    // Bit 62 marks a waveform sample; the sample index sits from bit 16 up and the value in the
    // low 16 bits.
    return uint64_t{1} << 62 | uint64_t{index} << 16 | value;
}
uint64_t event(uint16_t energy, uint64_t time, unsigned int flags) {
    return uint64_t{flags} << 62 | time << 16 | energy;
}

struct StreamCase {
    Compression compression;
    bool listwave;
};

// gtest uses this overload to print a parameter in failure messages.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << compression_name(c.compression) << (c.listwave ? " listwave" : " list");
}

class streamed : public nexus_file, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(streamed, every_value_reads_back) {
    const StreamCase c = GetParam();
    const std::string file = path("stream.h5");
    // Eight samples per event set the waveform row length and the second dimension of waveforms.
    const unsigned int spe = 8;
    File f(file, c.compression, run_info(c.listwave ? "listwave" : "list", spe));
    const BoardKey b0 = f.add_board(board_info(0));
    const BoardKey b1 = f.add_board(board_info(1));
    f.start_swmr();

    std::vector<uint16_t> energy, lengths;
    std::vector<uint64_t> time;
    std::vector<uint8_t> flags;
    std::vector<uint16_t> waves;
    if (!c.listwave) {
        // Past the first chunk of 65536 events, with an empty call between.
        std::vector<uint64_t> events(70010);
        for (uint64_t i = 0; i < events.size(); ++i) {
            // Event 1 gets the largest 46-bit timestamp, so the check shows that no high bit is
            // lost.
            const uint64_t t = i == 1 ? time_mask : (i * 1000003) & time_mask;
            events[i] = event(static_cast<uint16_t>(i * 7919), t, i % 4);
            energy.push_back(static_cast<uint16_t>(i * 7919));
            time.push_back(t);
            flags.push_back(static_cast<uint8_t>(i % 4));
        }
        // The three appends (10 events, none, then the rest) cover a zero-length call and a chunk
        // boundary that falls inside one call.
        f.append_list(b0, events.data(), 10);
        f.append_list(b0, events.data() + 10, 0);
        f.append_list(b0, events.data() + 10, events.size() - 10);
        const uint64_t other[] = {event(7, 1, 0), event(7, 2, 0), event(9, 3, 0)};
        f.append_list(b1, other, 3);
    } else {
        // Two orphan samples; an event whose samples arrive in the next call;
        // one with samples missing and one past the length; the last one
        // finished by finish().
        const std::vector<uint64_t> call1 = {
            sample(0, 111),  sample(1, 112),  event(100, 5, 2), sample(0, 1000),
            sample(1, 1001), sample(2, 1002), sample(3, 1003),  sample(4, 1004),
            sample(5, 1005), sample(6, 1006), sample(7, 1007),  event(200, time_mask, 0),
            sample(0, 2000), sample(1, 2001), sample(2, 2002)};
        const std::vector<uint64_t> call2 = {sample(3, 2003), sample(4, 2004), sample(5, 2005),
                                             sample(6, 2006), sample(7, 2007), event(65535, 7, 0),
                                             sample(5, 3005), sample(0, 3000), sample(9, 9)};
        const std::vector<uint64_t> call3 = {event(0, 8, 0), sample(7, 4007)};
        f.append_listwave(b0, call1.data(), call1.size(), spe);
        f.append_listwave(b0, call2.data(), call2.size(), spe);
        f.append_listwave(b0, nullptr, 0, spe);
        f.append_listwave(b0, call3.data(), call3.size(), spe);
        std::vector<uint64_t> other = {event(7, 1, 0)};
        for (unsigned int j = 0; j < spe; ++j) other.push_back(sample(j, static_cast<uint16_t>(j)));
        f.append_listwave(b1, other.data(), other.size(), spe);
        // Event 100 takes samples 0 to 7, so its length is 8. Event 200 gets samples 0 to 2 in
        // call1 and 3 to 7 in call2, also 8. Event 65535 gets samples 5 and 0, so its length is 2,
        // while sample 9 lies past 8 and is counted in samples_beyond_length. Event 0 gets only
        // sample 7, so its length is 1. The two samples before the first event are the orphans.
        energy = {100, 200, 65535, 0};
        time = {5, time_mask, 7, 8};
        flags = {2, 0, 0, 0};
        lengths = {8, 8, 2, 1};
        waves = {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007,  //
                 2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007,  //
                 3000, 0,    0,    0,    0,    3005, 0,    0,     //
                 0,    0,    0,    0,    0,    0,    0,    4007};
        // A samples-per-event value other than the run's is refused.
        EXPECT_THROW(f.append_listwave(b0, call3.data(), call3.size(), spe + 4), Error);
    }
    // Board key 7 was never added, so writing a spectrum for it throws.
    EXPECT_THROW(f.write_spectrum(7, {1, 2}), Error);
    // Not interrupted and no reason given; /entry/interrupted is checked against this in the map
    // test.
    f.finish("2026-03-04T05:07:07+01:00", false, "");

    h5::FileHandle h = open_file(file);
    const hid_t id = h.get();
    EXPECT_EQ(read<uint16_t>(id, board0_path + "/energy"), energy);
    EXPECT_EQ(read<uint64_t>(id, board0_path + "/timestamp"), time);
    EXPECT_EQ(read<uint8_t>(id, board0_path + "/flags"), flags);
    EXPECT_EQ(attr_text(id, board0_path + "/timestamp", "units"), "10 ns");
    EXPECT_FALSE(attr_text(id, board0_path + "/timestamp", "description").empty());
    EXPECT_EQ(attr_text(id, board0_path, "signal"), "energy");
    EXPECT_EQ(attr_text(id, board0_path, "axes"), "timestamp");
    // The detector holds the same datasets.
    EXPECT_EQ(read<uint16_t>(id, detector0_path + "/energy"), energy);
    if (c.listwave) {
        std::vector<hsize_t> dims;
        EXPECT_EQ(read<uint16_t>(id, board0_path + "/waveforms", &dims), waves);
        EXPECT_EQ(dims, (std::vector<hsize_t>{4, spe}));
        EXPECT_EQ(read<uint16_t>(id, board0_path + "/waveform_length"), lengths);
        EXPECT_EQ(attr_int(id, board0_path + "/waveforms", "orphan_samples"), 2);
        EXPECT_EQ(attr_int(id, board0_path + "/waveforms", "samples_beyond_length"), 1);
        EXPECT_EQ(read<uint16_t>(id, board1_path + "/waveforms"),
                  (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    } else {
        EXPECT_EQ(read<uint16_t>(id, board1_path + "/energy"), (std::vector<uint16_t>{7, 7, 9}));
        EXPECT_FALSE(exists(id, board0_path + "/waveforms"));
    }

    // The histograms of /entry/data, made while the events came.
    std::vector<uint64_t> histogram(65536, 0);
    for (uint16_t e : energy) ++histogram[e];
    EXPECT_EQ(read<uint64_t>(id, "/entry/data/board_127.0.0.5_0"), histogram);
    const std::vector<uint64_t> other = read<uint64_t>(id, "/entry/data/board_127.0.0.5_1");
    EXPECT_EQ(other[7], c.listwave ? 1u : 2u);
    EXPECT_EQ(std::accumulate(other.begin(), other.end(), uint64_t{0}), c.listwave ? 1u : 3u);
    EXPECT_EQ(attr_text(id, "/entry/data", "signal"), "board_127.0.0.5_0");
    EXPECT_EQ(attr_texts(id, "/entry/data", "auxiliary_signals"),
              std::vector<std::string>{"board_127.0.0.5_1"});
    EXPECT_EQ(attr_text(id, "/entry/data", "axes"), "channel");
    EXPECT_EQ(read<uint32_t>(id, "/entry/data/channel").size(), 65536u);

    // The filters the streamed datasets went through.
    for (const char* name : {"/energy", "/timestamp", "/flags"}) {
        const auto used = filters(id, board0_path + name);
        switch (c.compression) {
            case Compression::bitshuffle_lz4:
                ASSERT_EQ(used.size(), 1u);
                // 32008 is the registered HDF5 id of the bitshuffle filter, and its fifth value 2
                // selects LZ4.
                EXPECT_EQ(used[0].first, 32008);
                ASSERT_GE(used[0].second.size(), 5u);
                EXPECT_EQ(used[0].second[4], 2u) << "LZ4";
                break;
            case Compression::deflate_shuffle:
                ASSERT_EQ(used.size(), 2u);
                // Shuffle must come before deflate in the pipeline.
                EXPECT_EQ(used[0].first, H5Z_FILTER_SHUFFLE);
                EXPECT_EQ(used[1].first, H5Z_FILTER_DEFLATE);
                break;
            case Compression::none:
                EXPECT_TRUE(used.empty());
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(every_compression, streamed,
                         ::testing::Values(StreamCase{Compression::bitshuffle_lz4, false},
                                           StreamCase{Compression::bitshuffle_lz4, true},
                                           StreamCase{Compression::deflate_shuffle, false},
                                           StreamCase{Compression::deflate_shuffle, true},
                                           StreamCase{Compression::none, false},
                                           StreamCase{Compression::none, true}),
                         [](const ::testing::TestParamInfo<StreamCase>& i) {
                             // The test names are built from the compression name and the mode, so
                             // each instance is named readably.
                             return std::string(compression_name(i.param.compression)) +
                                    (i.param.listwave ? "_listwave" : "_list");
                         });

// ---- data written at the end ----------------------------------------------

TEST_F(nexus_file, a_spectrum_with_its_detector) {
    const Calibration cal{0.5, 0.01, 1e-6, true};
    // Boards with one calibration share the energy axis; else /entry/data
    // falls back to channels.
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same);
        const std::string file = path(same ? "same.h5" : "mixed.h5");
        File f(file, Compression::deflate_shuffle, run_info("spectrum"));
        BoardInfo first = board_info(0, cal);
        first.rois = {{"Fe K", 3, 5, 0.53, 0.55, true}};
        const BoardKey b0 = f.add_board(first);
        const BoardKey b1 = f.add_board(board_info(1, same ? cal : Calibration{}));
        f.start_swmr();
        // 1u << 20 checks that counts above 16 bits keep their full value.
        const std::vector<uint64_t> counts = {5, 0, 7, 1u << 20, 3, 9, 0, 2};
        f.write_spectrum(b0, counts);
        f.write_spectrum(b1, {1, 1, 1, 1, 1, 1, 1, 1});
        statistics st{};
        // Times are given in microseconds: 2000000 reads back as a real time of 2.0 and 1500000 as
        // a live time of 1.5, so the dead time is (1 - 1.5 / 2) * 100 = 25.
        st.real_time = 2000000;
        st.live_time = 1500000;
        st.ICR = 12.5;
        st.OCR = 9.25;
        st.last_timestamp = 1999999;
        st.detected = 1000;
        st.measured = 900;
        st.reset_counter_value = 17;
        f.write_statistics(b0, st);
        // A dead-time counter past the real time: the library's live time
        // wraps, and the file says it is unknown instead.
        statistics wrapped = st;
        // 100 - 120 wraps to 2^64 - 20. The raw word stays under statistics, while live_time, icr
        // and dead_time are written as NaN.
        wrapped.live_time = uint64_t{100} - 120;
        f.write_statistics(b1, wrapped);
        f.write_rois(b0, {{"Fe K", 16, 10.5}});
        f.finish("2026-03-04T05:07:07+01:00", false, "");

        h5::FileHandle h = open_file(file);
        const hid_t id = h.get();
        EXPECT_EQ(attr_text(id, "/", "default"), "entry");
        EXPECT_EQ(attr_text(id, "/entry", "default"), "data");
        EXPECT_EQ(attr_text(id, "/entry", "NX_class"), "NXentry");
        EXPECT_EQ(text(id, "/entry/program_name"), "vxn-dpp");
        EXPECT_EQ(attr_text(id, "/entry/program_name", "version"), "9.8.7");
        EXPECT_EQ(text(id, "/entry/start_time"), "2026-03-04T05:06:07+01:00");
        EXPECT_EQ(text(id, "/entry/end_time"), "2026-03-04T05:07:07+01:00");
        EXPECT_EQ(text(id, "/entry/mode"), "spectrum");
        EXPECT_EQ(text(id, "/entry/title"), "test spectrum");
        EXPECT_EQ(scalar<int32_t>(id, "/entry/interrupted"), 0);

        EXPECT_EQ(read<uint64_t>(id, board0_path + "/counts"), counts);
        EXPECT_EQ(read<uint32_t>(id, board0_path + "/channel"),
                  (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        const std::vector<double> energy = read<double>(id, board0_path + "/energy");
        ASSERT_EQ(energy.size(), 8u);
        // The calibration is offset 0.5, gain 0.01 and quadratic 1e-6, so channel 3 is 0.5 +
        // 0.01*3 + 1e-6*9.
        EXPECT_DOUBLE_EQ(energy[3], 0.5 + 0.03 + 9e-6);
        EXPECT_EQ(attr_text(id, board0_path + "/energy", "units"), "keV");
        EXPECT_EQ(attr_text(id, board0_path, "NX_class"), "NXdata");
        EXPECT_EQ(attr_text(id, board0_path, "signal"), "counts");
        EXPECT_EQ(attr_text(id, board0_path, "axes"), "energy");
        EXPECT_EQ(attr_int(id, board0_path, "energy_indices"), 0);
        // Board 1 gets an energy axis only when it shares board 0's calibration.
        EXPECT_EQ(attr_text(id, board1_path, "axes"), same ? "energy" : "channel");
        EXPECT_EQ(exists(id, board1_path + "/energy"), same);

        // The detector.
        EXPECT_EQ(attr_text(id, detector0_path, "NX_class"), "NXdetector");
        EXPECT_EQ(attr_text(id, "/entry/instrument/chain_127.0.0.5", "NX_class"), "NXcollection");
        EXPECT_EQ(read<uint64_t>(id, detector0_path + "/data"), counts);
        EXPECT_EQ(text(id, detector0_path + "/firmware_release"), "4.2.1 type 0");
        const std::string config = detector0_path + "/configuration";
        EXPECT_EQ(attr_text(id, config, "NX_class"), "NXparameters");
        EXPECT_EQ(scalar<double>(id, config + "/peaking_time"), 1.5);
        EXPECT_EQ(attr_text(id, config + "/peaking_time", "units"), "us");
        EXPECT_EQ(attr_text(id, config + "/peaking_time", "description"),
                  "the peaking time, 0.1 to 25 us");
        // H5Aexists_by_name returns 0 when the attribute is absent and a negative value on error;
        // both count as no units attribute.
        EXPECT_LT(H5Aexists_by_name(id, (config + "/gain").c_str(), "units", H5P_DEFAULT), 1);
        EXPECT_EQ(text(id, config + "/coupling"), "AC_Slow");
        EXPECT_EQ(scalar<double>(id, detector0_path + "/calibration/gain"), 0.01);
        EXPECT_EQ(attr_text(id, detector0_path + "/calibration/quadratic", "units"), "keV/bin^2");
        EXPECT_EQ(scalar<double>(id, detector0_path + "/real_time"), 2.0);
        EXPECT_EQ(scalar<double>(id, detector0_path + "/live_time"), 1.5);
        EXPECT_EQ(scalar<double>(id, detector0_path + "/icr"), 12.5);
        EXPECT_EQ(attr_text(id, detector0_path + "/ocr", "units"), "kHz");
        EXPECT_DOUBLE_EQ(scalar<double>(id, detector0_path + "/dead_time"), 25.0);
        EXPECT_EQ(scalar<uint64_t>(id, detector0_path + "/detected_events"), 1000u);
        EXPECT_EQ(scalar<uint64_t>(id, detector0_path + "/measured_events"), 900u);
        const std::string detector1 = "/entry/instrument/chain_127.0.0.5/board_1";
        for (const char* unknown : {"/live_time", "/icr", "/dead_time"})
            EXPECT_TRUE(std::isnan(scalar<double>(id, detector1 + unknown))) << unknown;
        EXPECT_EQ(scalar<double>(id, detector1 + "/ocr"), 9.25);
        EXPECT_EQ(scalar<uint64_t>(id, detector1 + "/statistics/live_time"), uint64_t{100} - 120)
            << "the word as read";
        const std::string stats = detector0_path + "/statistics";
        EXPECT_EQ(attr_text(id, stats, "NX_class"), "NXcollection");
        EXPECT_EQ(scalar<uint64_t>(id, stats + "/last_timestamp"), 1999999u);
        EXPECT_EQ(scalar<double>(id, stats + "/OCR"), 9.25);
        EXPECT_EQ(scalar<uint32_t>(id, stats + "/reset_counter_value"), 17u);
        for (const char* member :
             {"real_time", "live_time", "ICR", "detected", "measured", "edge_dt", "filt1_dt",
              "zerocounts", "baselines_value", "pup_value", "pup_f1_value", "pup_notf1_value"})
            EXPECT_TRUE(exists(id, stats + "/" + member)) << member;
        const std::string roi = detector0_path + "/rois/Fe_K";
        EXPECT_EQ(scalar<uint32_t>(id, roi + "/first_bin"), 3u);
        EXPECT_EQ(scalar<uint32_t>(id, roi + "/last_bin"), 5u);
        EXPECT_EQ(scalar<double>(id, roi + "/to_keV"), 0.55);
        EXPECT_EQ(scalar<uint64_t>(id, roi + "/counts"), 16u);
        EXPECT_EQ(scalar<double>(id, roi + "/rate"), 10.5);

        // Every board at once.
        EXPECT_EQ(read<uint64_t>(id, "/entry/data/board_127.0.0.5_0"), counts);
        EXPECT_EQ(read<uint64_t>(id, "/entry/data/board_127.0.0.5_1").size(), 8u);
        EXPECT_EQ(attr_text(id, "/entry/data", "axes"), same ? "energy" : "channel");
        EXPECT_EQ(exists(id, "/entry/data/energy"), same);
    }
}

TEST_F(nexus_file, a_map_on_a_serpentine_grid_with_region_images) {
    const std::string file = path("map.h5");
    File f(file, Compression::none, run_info("map"));
    BoardInfo b = board_info(0);
    b.rois = {{"low", 0, 1, 0, 0, false}};
    const BoardKey key = f.add_board(b);
    // 5 of the 6 points of 3 columns x 2 rows: the run was stopped.
    std::vector<MapPoint> points;
    for (unsigned int k = 0; k < 5; ++k)
        points.push_back({k + 1,
                          1e5,
                          8e4,
                          2.0,
                          1.5,
                          {static_cast<uint16_t>(k), static_cast<uint16_t>(10 * k), 1, 0}});
    // The grid has 3 columns and 2 rows, and the serpentine flag reverses every second row.
    const Grid grid{3, 2, true};
    f.write_map(key, points, &grid);
    f.finish("2026-03-04T05:07:07+01:00", true, "stopped by the user");

    h5::FileHandle h = open_file(file);
    const hid_t id = h.get();
    std::vector<hsize_t> dims;
    const std::vector<uint16_t> counts = read<uint16_t>(id, board0_path + "/counts", &dims);
    EXPECT_EQ(dims, (std::vector<hsize_t>{2, 3, 4}));
    // Row 0 left to right: points 0 1 2; row 1 right to left: points 3 4,
    // and the point that never came (row 1, column 0) is zero.
    const std::vector<uint16_t> expected = {0, 0, 1, 0, 1, 10, 1, 0, 2, 20, 1, 0,
                                            0, 0, 0, 0, 4, 40, 1, 0, 3, 30, 1, 0};
    EXPECT_EQ(counts, expected);
    // The cells are in row-major order. Row 1 runs right to left, so cell (1,2) holds point 4,
    // cell (1,1) holds point 5, and the empty cell (1,0) is -1.
    EXPECT_EQ(read<int64_t>(id, board0_path + "/point"), (std::vector<int64_t>{1, 2, 3, -1, 5, 4}));
    // A real time of 1e5 microseconds reads back as 0.1 s; the missing point has 0.
    EXPECT_EQ(read<double>(id, board0_path + "/real_time"),
              (std::vector<double>{0.1, 0.1, 0.1, 0, 0.1, 0.1}));
    EXPECT_EQ(read<double>(id, board0_path + "/icr")[3], 0.0);
    EXPECT_EQ(attr_texts(id, board0_path, "axes"),
              (std::vector<std::string>{"row", "col", "channel"}));
    EXPECT_EQ(attr_int(id, board0_path, "channel_indices"), 2);
    // The region covers bins 0 and 1, which hold k and 10k, so point k sums to 11k; the missing
    // cell is 0.
    EXPECT_EQ(read<uint64_t>(id, board0_path + "/roi_low"),
              (std::vector<uint64_t>{0, 11, 22, 0, 44, 33}));
    const std::string image = board0_path + "_roi_low";
    EXPECT_EQ(attr_text(id, image, "NX_class"), "NXdata");
    EXPECT_EQ(attr_text(id, image, "signal"), "roi_low");
    EXPECT_EQ(attr_texts(id, image, "axes"), (std::vector<std::string>{"row", "col"}));
    EXPECT_EQ(read<uint64_t>(id, image + "/roi_low", &dims).size(), 6u);
    EXPECT_EQ(dims, (std::vector<hsize_t>{2, 3}));
    EXPECT_EQ(scalar<uint64_t>(id, detector0_path + "/points_arrived"), 5u);
    EXPECT_EQ(scalar<uint64_t>(id, detector0_path + "/points_expected"), 6u);
    // The summed spectrum adds bin by bin over the five points: bin 0 is 0+1+2+3+4 = 10, bin 1 is
    // 100, bin 2 is 5 and bin 3 is 0.
    EXPECT_EQ(read<uint64_t>(id, "/entry/data/board_127.0.0.5_0"),
              (std::vector<uint64_t>{10, 100, 5, 0}));
    EXPECT_EQ(scalar<int32_t>(id, "/entry/interrupted"), 1);
    EXPECT_EQ(attr_text(id, "/entry/interrupted", "reason"), "stopped by the user");
}

TEST_F(nexus_file, a_map_without_a_grid_and_a_waveform) {
    const std::string map_file = path("map.h5");
    {
        File f(map_file, Compression::none, run_info("map"));
        // With offset 1 and gain 2, channels 0 and 1 map to energies 1 and 3.
        const BoardKey key = f.add_board(board_info(0, {1, 2, 0, true}));
        // Without a grid, counts is points by channels (2 by 2) and its axes are point and energy.
        f.write_map(key, {{0, 1, 1, 1, 1, {1, 2}}, {1, 1, 1, 1, 1, {3, 4}}}, nullptr);
        f.finish("e", false, "");
    }
    // The room reserved for the data is given back at the close.
    EXPECT_LT(fs::file_size(map_file), 256u << 10);
    h5::FileHandle h = open_file(map_file);
    std::vector<hsize_t> dims;
    EXPECT_EQ(read<uint16_t>(h.get(), board0_path + "/counts", &dims),
              (std::vector<uint16_t>{1, 2, 3, 4}));
    EXPECT_EQ(dims, (std::vector<hsize_t>{2, 2}));
    EXPECT_EQ(attr_texts(h.get(), board0_path, "axes"),
              (std::vector<std::string>{"point", "energy"}));
    EXPECT_EQ(read<double>(h.get(), "/entry/data/energy"), (std::vector<double>{1, 3}));

    const std::string wave_file = path("wave.h5");
    {
        File f(wave_file, Compression::none, run_info("waveform"));
        const BoardKey key = f.add_board(board_info(0));
        // 0.25 us between samples gives the times 0, 0.25 and 0.5.
        f.write_waveform(key, {10, 20, 30}, 0.25);
        f.finish("e", false, "");
    }
    h = open_file(wave_file);
    EXPECT_EQ(read<uint16_t>(h.get(), board0_path + "/samples"),
              (std::vector<uint16_t>{10, 20, 30}));
    EXPECT_EQ(read<double>(h.get(), board0_path + "/time"), (std::vector<double>{0, 0.25, 0.5}));
    EXPECT_EQ(attr_text(h.get(), board0_path + "/time", "units"), "us");
    EXPECT_EQ(attr_text(h.get(), board0_path, "axes"), "time");
    EXPECT_EQ(attr_text(h.get(), "/entry/data", "signal"), "board_127.0.0.5_0");
    EXPECT_EQ(read<uint16_t>(h.get(), "/entry/data/board_127.0.0.5_0"),
              (std::vector<uint16_t>{10, 20, 30}));
}

// ---- the stream writer -----------------------------------------------------

std::vector<uint64_t> board_events(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t i = from; i < to; ++i) v.push_back(board_event(i));
    return v;
}

TEST_F(nexus_file, the_stream_writer_file_is_readable_while_written) {
    const std::string file = path("swmr.h5");
    auto f = std::make_unique<File>(file, Compression::bitshuffle_lz4, run_info("list"));
    const BoardKey key = f->add_board(board_info(0));
    f->start_swmr();
    // A bound smaller than one block: every push waits for the writer.
    StreamWriter w(std::move(f), false, 0, 1024, std::chrono::milliseconds(20));
    for (uint64_t part = 0; part < 4; ++part)
        w.push(key, board_events(part * 5000, (part + 1) * 5000));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Pushed events are written later by the writer, so the test polls written_units, for at most
    // 20 s.
    while (w.written_units() < 20000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(w.written_units(), 20000u);

    // Another process reads the flushed events while the writer runs.
    std::string output;
    // The child opens the file for SWMR reading while this process still holds it open for
    // writing.
    EXPECT_EQ(run_self({"--swmr-read", file, board0_path + "/energy", "20000"}, {}, output), 0)
        << output;

    w.push(key, board_events(20000, 20100));
    EXPECT_EQ(w.failure(), "");
    // close hands the File back, and any push after it throws.
    f = w.close();
    ASSERT_TRUE(f);
    EXPECT_THROW(w.push(key, {1}), Error);
    EXPECT_EQ(w.written_units(), 20100u);
    f->finish("e", false, "");
    h5::FileHandle h = open_file(file);
    const std::vector<uint64_t> time = read<uint64_t>(h.get(), board0_path + "/timestamp");
    ASSERT_EQ(time.size(), 20100u);
    // The flags are 0, so shifting the event right by 16 leaves just the timestamp.
    for (uint64_t i = 0; i < time.size(); ++i) ASSERT_EQ(time[i], board_event(i) >> 16) << i;
}

// A disk that fills: the writer's error names the file and the reason, the
// reader's next push fails, and what was flushed before stays readable.
TEST_F(nexus_file, a_full_disk_ends_in_an_error_and_keeps_the_flushed_data) {
    const std::string file = path("full.h5");
    int message[2];
    ASSERT_EQ(pipe(message), 0);
    // The file size limit is set only in the forked child, so the parent can reopen and read the
    // file afterwards.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(message[0]);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead
        // of killing the child.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16u << 20, 16u << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string text = "no error";
        // The exit status tells the parent what happened: 0 when the push's error equals
        // failure(), 2 when they differ, 3 when close did not throw, and 1 for a setup failure or
        // no error at all.
        int status = 1;
        try {
            auto f = std::make_unique<File>(file, Compression::none, run_info("list"));
            const BoardKey key = f->add_board(board_info(0));
            f->start_swmr();
            const std::vector<uint64_t> first = board_events(0, 1000);
            f->append_list(key, first.data(), first.size());
            f->flush();
            StreamWriter w(std::move(f), false, 0, 1u << 20, std::chrono::milliseconds(10));
            try {
                // With no compression, each part is about 65536 * 11 bytes, or 720 KB (8 for the
                // timestamp, 2 for the energy, 1 for the flags). 199 parts far exceed the 16 MiB
                // limit.
                for (uint64_t part = 1; part < 200; ++part)
                    w.push(key, board_events(part * 65536, (part + 1) * 65536));
            } catch (const Error& e) {
                text = e.what();
                status = w.failure() == text ? 0 : 2;
            }
            try {
                w.close();
                status = 3;
            } catch (const Error&) {
            }
        } catch (const std::exception& e) {
            text = std::string("setup: ") + e.what();
        }
        (void)!write(message[1], text.data(), text.size());
        // _exit leaves the forked copy without running exit handlers or gtest's teardown.
        _exit(status);
    }
    close(message[1]);
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(message[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(message[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find(file), std::string::npos) << text;
    EXPECT_TRUE(text.find("File too large") != std::string::npos ||
                text.find("No space left on device") != std::string::npos)
        << text;

    h5::FileHandle h = open_file(file);
    const std::vector<uint16_t> energy = read<uint16_t>(h.get(), board0_path + "/energy");
    // The 1000 events flushed before the writer started must read back intact after the failure.
    ASSERT_GE(energy.size(), 1000u);
    for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(energy[i], board_event(i) & 0xFFFF) << i;
}

// ---- errors ----------------------------------------------------------------

TEST_F(nexus_file, errors_name_the_file_and_the_reason) {
    struct Case {
        std::string path, mode;
        unsigned int samples_per_event;
        std::string reason;
    };
    const Case cases[] = {
        {path("no/such/folder/x.h5"), "list", 0, "No such file or directory"},
        {path("x.h5"), "movie", 0, "unknown mode"},
        {path("x.h5"), "listwave", 0, "samples per event"},
    };
    for (const Case& c : cases) {
        try {
            File f(c.path, Compression::none, run_info(c.mode, c.samples_per_event));
            ADD_FAILURE() << c.path << " " << c.mode << " opened";
        } catch (const Error& e) {
            const std::string what = e.what();
            // rfind at position 0 tests that the message starts with the path and a colon.
            EXPECT_EQ(what.rfind(c.path + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
    File f(path("spectrum.h5"), Compression::none, run_info("spectrum"));
    const BoardKey key = f.add_board(board_info(0));
    // Adding the same board index twice is refused, as are list appends in spectrum mode and any
    // call after finish.
    EXPECT_THROW(f.add_board(board_info(0)), Error);
    const uint64_t e = 1;
    EXPECT_THROW(f.append_list(key, &e, 1), Error);
    EXPECT_THROW(f.append_listwave(key, &e, 1, 8), Error);
    f.finish("e", false, "");
    EXPECT_THROW(f.finish("e", false, ""), Error);
    EXPECT_THROW(f.write_spectrum(key, {1}), Error);
}

TEST(compression, names_and_the_filter_plugin) {
    for (Compression c :
         {Compression::bitshuffle_lz4, Compression::deflate_shuffle, Compression::none}) {
        Compression parsed{};
        EXPECT_TRUE(parse_compression(compression_name(c), parsed));
        EXPECT_EQ(parsed, c);
        EXPECT_NO_THROW(require_filter(c));
    }
    // A name that fails to parse leaves the output untouched.
    Compression parsed = Compression::none;
    EXPECT_FALSE(parse_compression("lz4", parsed));
    EXPECT_EQ(parsed, Compression::none);

    // Without the plugin on HDF5's path.
    std::string output;
    // With the plugin path pointing nowhere, the bitshuffle filter cannot load; the child prints
    // require_filter's message and exits 1.
    EXPECT_EQ(run_self({"--require-filter"}, {"HDF5_PLUGIN_PATH=/nonexistent"}, output), 1)
        << output;
    EXPECT_NE(output.find("Debian package bitshuffle"), std::string::npos) << output;
    EXPECT_NE(output.find("--compression deflate or none"), std::string::npos) << output;
}

}  // namespace

// The two child roles are picked from the arguments before gtest sees them; any other command line
// runs the tests.
int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--swmr-read") == 0)
        return swmr_reader(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    if (argc == 2 && std::strcmp(argv[1], "--require-filter") == 0) {
        try {
            require_filter(Compression::bitshuffle_lz4);
        } catch (const Error& e) {
            std::printf("%s\n", e.what());
            return 1;
        }
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
