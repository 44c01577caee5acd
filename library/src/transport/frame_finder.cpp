#include "frame_finder.h"

#include <algorithm>

#include "frames.h"

namespace {

constexpr size_t header_size = 8;

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

found_frame&& frame_finder::data_frame(unsigned short kind, uint16_t board,
                                       const unsigned char* begin, size_t size) {
    // The payload is not copied: the sink reads it where it lies (a
    // full-rate stream would otherwise be copied once more on its way to the
    // stores), and copies what it keeps. The same frame every time, so that
    // a stream is not one allocation per frame.
    data_.type = found_frame::data;
    data_.code = 0;
    data_.packet_id = 0;
    data_.words.clear();
    data_.kind = kind;
    data_.board = board;
    data_.payload = byte_view(begin, size);
    data_.bytes.clear();
    return std::move(data_);
}

void frame_finder::reset() {
    kept_.clear();
    pending_ = pending_read{};
}

size_t frame_finder::parse(const unsigned char* const buf, const size_t end, unsigned short depth,
                           const sink& out) {
    // One spectrum record: depth 16-bit bins and 32 words of statistics.
    const uint32_t record_bytes = 4u * (depth / 2u + 32u);
    size_t p = 0;

    while (p < end) {
        const size_t available = end - p;

        if (pending_.bytes_to_read > 0) {
            const uint32_t wanted = pending_.bytes_to_read;
            if (wanted <= available) {
                out(data_frame(pending_.kind, pending_.board, buf + p, wanted));
                p += wanted;
                pending_.bytes_to_read = 0;
                continue;
            }
            const size_t take = available / pending_.min_read_size * pending_.min_read_size;
            if (take > 0)
                out(data_frame(pending_.kind, pending_.board, buf + p, take));
            pending_.bytes_to_read -= static_cast<uint32_t>(take);
            p += take;
            break;
        }

        if (available < header_size) {
            if (buf[p] == commands::PKT_START_HIGH_BYTE)
                break;  // maybe a header: wait
            ++p;
            continue;
        }
        if (!is_frame_header(buf + p)) {
            ++p;
            continue;
        }

        const uint8_t code = buf[p + 2];
        const uint16_t board = buf[p + 3];
        const uint8_t packet_id = buf[p + 4];
        const uint32_t length =
            (uint32_t(buf[p + 5]) << 16) | (uint32_t(buf[p + 6]) << 8) | buf[p + 7];
        const size_t payload_bytes = 4 * size_t(length);
        const unsigned char* payload = buf + p + header_size;
        const size_t payload_available = available - header_size;

        if (code == commands::CMD_READ) {
            if (payload_available < payload_bytes)
                break;  // answer incomplete: wait
            found_frame f;
            f.type = found_frame::read_answer;
            f.code = code;
            f.board = board;
            f.packet_id = packet_id;
            f.words.reserve(length);
            for (uint32_t k = 0; k < length; ++k) f.words.push_back(be32(payload + 4 * k));
            out(std::move(f));
            p += header_size + payload_bytes;
        } else if (code == commands::CMD_WRITE) {
            found_frame f;
            f.type = found_frame::write_answer;
            f.code = code;
            f.board = board;
            f.packet_id = packet_id;
            out(std::move(f));
            p += header_size;
        } else if (code == commands::DATA_SPECTRUM || code == commands::DATA_MAP ||
                   code == commands::DATA_WAVEFORM) {
            const unsigned short kind = code == commands::DATA_SPECTRUM ? data_kind::spectrum
                                        : code == commands::DATA_MAP    ? data_kind::map
                                                                        : data_kind::waveform;
            if (payload_available >= payload_bytes) {
                out(data_frame(kind, board, payload, payload_bytes));
                p += header_size + payload_bytes;
                continue;
            }
            // Hand out what is whole now; the rest follows with the next chunks.
            // A payload that is not a whole number of units keeps its tail
            // to the end, where it goes out with the last units, as it does
            // when the payload arrives in one piece: what is found must not
            // depend on how the stream was cut into chunks.
            const uint32_t unit = kind == data_kind::waveform ? 4 : record_bytes;
            const size_t units_here = payload_available / unit;
            if (units_here > 0)
                out(data_frame(kind, board, payload, units_here * unit));
            pending_.bytes_to_read = static_cast<uint32_t>(payload_bytes - units_here * unit);
            pending_.board = board;
            pending_.kind = kind;
            pending_.min_read_size = unit;
            p += header_size + units_here * unit;
            break;
        } else if (code == commands::DATA_LIST || code == commands::DATA_LIST_WAVE) {
            if (payload_available < payload_bytes)
                break;  // list payloads go out whole
            out(data_frame(code == commands::DATA_LIST ? data_kind::list : data_kind::list_wave,
                           board, payload, payload_bytes));
            p += header_size + payload_bytes;
        } else {
            p += header_size;  // 0xD7..0xDF carry nothing we use
        }
    }
    return p;
}

bool frame_finder::answers_only(const unsigned char* const buf, const size_t end) const {
    if (!kept_.empty() || pending_.bytes_to_read > 0)
        return false;
    // The walk of parse, without its output.
    size_t p = 0;
    while (p < end) {
        const size_t available = end - p;
        if (available < header_size) {
            if (buf[p] == commands::PKT_START_HIGH_BYTE)
                return false;  // would be kept
            ++p;
            continue;
        }
        if (!is_frame_header(buf + p)) {
            ++p;
            continue;
        }
        const uint8_t code = buf[p + 2];
        if (code == commands::CMD_READ) {
            const size_t length =
                (size_t(buf[p + 5]) << 16) | (size_t(buf[p + 6]) << 8) | buf[p + 7];
            if (available - header_size < 4 * length)
                return false;  // incomplete: would be kept
            p += header_size + 4 * length;
        } else if (code == commands::CMD_WRITE) {
            p += header_size;
        } else {
            return false;
        }
    }
    return true;
}

size_t frame_finder::wanted() const {
    const size_t have = kept_.size();
    if (pending_.bytes_to_read > 0)
        return pending_.min_read_size > have ? pending_.min_read_size - have : 1;
    if (have < header_size)
        return header_size - have;
    if (is_frame_header(kept_.data())) {
        const size_t length = (size_t(kept_[5]) << 16) | (size_t(kept_[6]) << 8) | kept_[7];
        const size_t frame = header_size + 4 * length;
        if (frame > have)
            return frame - have;
    }
    return 1;
}

void frame_finder::feed(const unsigned char* data, size_t size, unsigned short depth,
                        std::vector<found_frame>& out) {
    feed(data, size, depth, [&out](found_frame&& f) {
        if (f.type == found_frame::data) {
            f.bytes.assign(f.payload.begin(), f.payload.end());
            // The vector's storage moves with the frame: the view stays valid.
            f.payload = byte_view(f.bytes);
        }
        out.push_back(std::move(f));
    });
}

void frame_finder::feed(const unsigned char* data, size_t size, unsigned short depth,
                        const sink& out) {
    // Bytes kept from the previous chunk are completed with as few new bytes
    // as let the analysis go on; the rest of the chunk is analysed where it
    // lies, so that a large chunk is not copied once more on its way.
    size_t used = 0;
    while (!kept_.empty() && used < size) {
        const size_t add = std::min(size - used, std::max<size_t>(wanted(), 4096));
        kept_.insert(kept_.end(), data + used, data + used + add);
        used += add;
        const size_t p = parse(kept_.data(), kept_.size(), depth, out);
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(p));
    }
    if (kept_.empty() && used < size) {
        const size_t p = parse(data + used, size - used, depth, out);
        kept_.assign(data + used + p, data + size);
    }
}
