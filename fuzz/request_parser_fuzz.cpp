// The simulator's request parser on any byte stream a host could send: it
// must never fail, whatever it makes of the bytes, and a write request
// carries exactly the words its count announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vxnsim/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t chunk = 1 + data[0];
    data += 1;
    size -= 1;
    vxnsim::RequestParser whole, pieces;
    std::vector<vxnsim::Request> a, b;
    whole.feed(data, size, a);
    for (size_t at = 0; at < size; at += chunk)
        pieces.feed(data + at, size - at < chunk ? size - at : chunk, b);
    if (a != b || whole.malformed() != pieces.malformed())
        std::abort();
    for (const auto& r : a)
        if (r.kind == vxnsim::Request::Kind::write && r.words.size() != r.count)
            std::abort();
    return 0;
}
