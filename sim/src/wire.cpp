/*
 * Builds frames: encode_header writes the start marker, the code, board and packet id bytes, and a
 * 24-bit big-endian count of payload words. make_frame appends each 32-bit word big-endian after
 * the header. make_frame_bytes copies a ready-made payload after the header, and that payload must
 * be a whole number of words.
 */
#include "vxnsim/wire.h"

#include <stdexcept>

namespace vxnsim {
namespace wire {

void encode_header(uint8_t* out, uint8_t code, uint8_t board, uint8_t packet_id,
                   uint32_t payload_words) {
    // The count fills out[5..7], three bytes, so larger counts cannot be written; for example
    // 0x012345 words gives out[5]=0x01, out[6]=0x23, out[7]=0x45.
    if (payload_words > max_payload_words) {
        throw std::length_error("frame payload longer than a 24-bit word count");
    }
    out[0] = PKT_START_HIGH_BYTE;
    out[1] = PKT_START_LOW_BYTE;
    out[2] = code;
    out[3] = board;
    out[4] = packet_id;
    out[5] = static_cast<uint8_t>(payload_words >> 16);
    out[6] = static_cast<uint8_t>(payload_words >> 8);
    out[7] = static_cast<uint8_t>(payload_words);
}

std::vector<uint8_t> make_frame(uint8_t code, uint8_t board, uint8_t packet_id,
                                const std::vector<uint32_t>& words) {
    std::vector<uint8_t> frame(header_size + 4 * words.size());
    encode_header(frame.data(), code, board, packet_id, static_cast<uint32_t>(words.size()));
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Word i starts 4*i bytes past the header, so the words follow each other without gaps in
        // their given order.
        put_be32(frame.data() + header_size + 4 * i, words[i]);
    }
    return frame;
}

std::vector<uint8_t> make_frame_bytes(uint8_t code, uint8_t board, uint8_t packet_id,
                                      const std::vector<uint8_t>& payload) {
    // The header counts words, not bytes: 12 bytes pass as 3 words, while 10 bytes throw before
    // any frame is allocated.
    if (payload.size() % 4 != 0) {
        throw std::invalid_argument("frame payload must be a whole number of 32-bit words");
    }
    std::vector<uint8_t> frame(header_size + payload.size());
    encode_header(frame.data(), code, board, packet_id, static_cast<uint32_t>(payload.size() / 4));
    std::copy(payload.begin(), payload.end(), frame.begin() + header_size);
    return frame;
}

}  // namespace wire
}  // namespace vxnsim
