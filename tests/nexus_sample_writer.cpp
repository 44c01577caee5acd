// Writes one small data file of each acquisition mode into the folder given
// as its argument, with values that tests/python/check_nexus.py computes
// again: the files as h5py and silx read them.
#include <cstdio>
#include <string>
#include <vector>

#include "nexus_file.h"
#include "stream_writer.h"

using namespace vxnnexus;

namespace {

// Builds the run description shared by every sample file; samples_per_event stays 0 except for the
// listwave file, which passes 16.
RunInfo run(const std::string& mode, unsigned int samples_per_event = 0) {
    RunInfo info;
    info.title = "sample " + mode;
    info.mode = mode;
    info.program_version = "1.2.3";
    info.start_time = "2026-01-02T03:04:05+00:00";
    info.samples_per_event = samples_per_event;
    return info;
}

BoardInfo board(unsigned short index, bool calibrated) {
    BoardInfo b;
    b.chain = "127.0.0.2";
    b.index = index;
    b.firmware = "4.2.1 type 0";
    b.settings = {{"gain", 2.5, "", "", "the analog gain, 1 to 10"},
                  {"peaking_time", 1.0, "", "us", "the energy filter's peaking time"},
                  {"coupling", 2, "AC_Slow", "", "the input coupling"}};
    // The same calibrated flag goes into both the calibration and the single ROI, so only the
    // spectrum file, which passes true, gets calibrated boards.
    b.calibration = {0.1, 0.01, 0, calibrated};
    b.rois = {{"Fe", 10, 20, 0.2, 0.3, calibrated}};
    return b;
}

statistics stats() {
    statistics s{};
    s.real_time = 2000000;
    s.live_time = 1500000;
    s.ICR = 12.5;
    s.OCR = 9.0;
    s.detected = 1000;
    s.measured = 900;
    return s;
}

void spectrum(const std::string& folder) {
    File f(folder + "/spectrum.h5", Compression::deflate_shuffle, run("spectrum"));
    for (unsigned short b = 0; b < 2; ++b) {
        const BoardKey key = f.add_board(board(b, true));
        std::vector<uint64_t> counts(1024);
        // Gives each board its own pattern in the range 0 to 49; for example, i=10 on board 1
        // gives (70+1)%50 = 21.
        for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = (i * 7 + b) % 50;
        f.write_spectrum(key, counts);
        f.write_statistics(key, stats());
        f.write_rois(key, {{"Fe", 123, 82.0}});
    }
    f.finish("2026-01-02T03:04:07+00:00", false, "");
}

void map(const std::string& folder) {
    File f(folder + "/map.h5", Compression::none, run("map"));
    const BoardKey key = f.add_board(board(0, false));
    std::vector<MapPoint> points;
    for (unsigned int k = 0; k < 10; ++k) {  // 10 of the 12 points of the grid
        MapPoint p;
        p.id = k;
        p.real_time_us = 100000;
        p.live_time_us = 90000;
        p.icr_kcps = 1;
        p.ocr_kcps = 0.9;
        p.bins.resize(256);
        for (std::size_t i = 0; i < p.bins.size(); ++i)
            p.bins[i] = static_cast<uint16_t>((k + i) % 5);
        points.push_back(p);
    }
    const Grid grid{4, 3, true};
    f.write_map(key, points, &grid);
    // Unlike the other files, this one finishes with true and a reason string.
    f.finish("2026-01-02T03:04:07+00:00", true, "stopped by the user");
}

void waveform(const std::string& folder) {
    File f(folder + "/waveform.h5", Compression::none, run("waveform"));
    const BoardKey key = f.add_board(board(0, false));
    std::vector<uint16_t> samples(2000);
    // Two identical ramps from 0 to 999 across the 2000 samples.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i % 1000);
    f.write_waveform(key, samples, 0.02);
    f.finish("2026-01-02T03:04:07+00:00", false, "");
}

void list(const std::string& folder) {
    // The File lives on the heap because the StreamWriter takes ownership of it. Boards must be
    // added and start_swmr called before the handover.
    auto f = std::make_unique<File>(folder + "/list.h5", Compression::bitshuffle_lz4, run("list"));
    const BoardKey keys[2] = {f->add_board(board(0, false)), f->add_board(board(1, false))};
    f->start_swmr();
    StreamWriter w(std::move(f), false, 0);
    for (uint64_t b = 0; b < 2; ++b)
        for (uint64_t part = 0; part < 3; ++part) {
            std::vector<uint64_t> events;
            for (uint64_t i = part * 1000; i < (part + 1) * 1000; ++i)
                events.push_back(((i * 13 + b) % 65536) | (i * 100) << 16);
            w.push(keys[b], std::move(events));
        }
    // close hands the File back, so finish can be called once the stream is done.
    f = w.close();
    f->finish("2026-01-02T03:04:07+00:00", false, "");
}

void listwave(const std::string& folder) {
    File f(folder + "/listwave.h5", Compression::deflate_shuffle, run("listwave", 16));
    const BoardKey key = f.add_board(board(0, false));
    f.start_swmr();
    std::vector<uint64_t> units;
    for (uint64_t i = 0; i < 50; ++i) {
        // A header unit carries i in its low 16 bits and i*10 above. It is followed by 16 sample
        // units, except for i=3, which gets only 8.
        units.push_back(i | (i * 10) << 16);
        for (uint64_t j = 0; j < (i == 3 ? 8 : 16); ++j)
            units.push_back((uint64_t{1} << 62) | j << 16 | (i * 16 + j));
    }
    // The 16 here matches the samples_per_event given to run.
    f.append_listwave(key, units.data(), units.size(), 16);
    f.finish("2026-01-02T03:04:07+00:00", false, "");
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with 2 on bad usage and 1 when any writer throws.
    if (argc != 2) {
        std::fprintf(stderr, "usage: nexus_sample_writer FOLDER\n");
        return 2;
    }
    // The files are written in this fixed order, and an exception skips every file after the
    // failing one.
    try {
        const std::string folder = argv[1];
        spectrum(folder);
        map(folder);
        waveform(folder);
        list(folder);
        listwave(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
