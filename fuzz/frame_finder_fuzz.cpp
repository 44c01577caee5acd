// The frame finder on any byte stream: it must never fail, and cutting the
// stream into chunks must not change what it finds (the I/O side hands it
// blocks of whatever size the sockets give).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "frame_finder.h"

namespace {

struct findings {
    std::vector<found_frame> answers;
    // Data bytes per (board, kind), in stream order.
    std::map<std::pair<uint16_t, unsigned short>, std::vector<unsigned char>> data;
};

void collect(std::vector<found_frame>& frames, findings& into) {
    for (auto& f : frames) {
        if (f.type == found_frame::data) {
            auto& bytes = into.data[{f.board, f.kind}];
            bytes.insert(bytes.end(), f.bytes.begin(), f.bytes.end());
        } else {
            into.answers.push_back(std::move(f));
        }
    }
    frames.clear();
}

bool same(const found_frame& a, const found_frame& b) {
    return a.type == b.type && a.code == b.code && a.board == b.board &&
           a.packet_id == b.packet_id && a.words == b.words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    static const unsigned short depths[] = {1024, 2048, 4096};
    const unsigned short depth = depths[data[0] % 3];
    const size_t chunk = 1 + data[1];
    data += 2;
    size -= 2;

    frame_finder whole, pieces;
    std::vector<found_frame> frames;
    findings at_once, in_chunks;
    whole.feed(data, size, depth, frames);
    collect(frames, at_once);
    for (size_t at = 0; at < size; at += chunk) {
        pieces.feed(data + at, size - at < chunk ? size - at : chunk, depth, frames);
        collect(frames, in_chunks);
    }

    if (at_once.answers.size() != in_chunks.answers.size() || at_once.data != in_chunks.data ||
        whole.kept_bytes() != pieces.kept_bytes())
        std::abort();
    for (size_t k = 0; k < at_once.answers.size(); ++k)
        if (!same(at_once.answers[k], in_chunks.answers[k]))
            std::abort();
    return 0;
}
