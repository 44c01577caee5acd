// The payload decoders on any bytes, called directly: every decoder takes any
// payload, stays inside it and inside the buffers it is given (the address
// sanitizer watches), always comes to an end, and hands out only what the
// layouts allow (checked below; a breach aborts). The same payloads then go
// through a board's store and its reads, which apply what the decoders return.
//
// Input: byte 0 picks the mode, byte 1 the depth, byte 2 the gating mode,
// byte 3 the list-wave length or the waveform size; the rest is cut into
// payloads, each after a byte that gives its length in 16-byte steps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "board_data.h"
#include "boards.h"
#include "payload_decoders.h"

namespace {

constexpr unsigned short modes[] = {boards::NORMAL_MODE,      boards::MAP_NORMAL_MODE,
                                    boards::MAP_TRIGGER_MODE, boards::ANALOG_MODE,
                                    boards::LIST_MODE,        boards::LIST_WAVE_MODE};
constexpr unsigned short depths[] = {1024, 2048, 4096};

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

board_data_options quick() {
    board_data_options o;
    o.lock_wait = std::chrono::milliseconds(1);
    return o;
}

template <class Read>
void attempt(Read read) {
    try {
        read();
    } catch (const std::exception&) {
        // Refusals (wrong size, nothing stored, wrong mode) are answers too.
    }
}

// What the decoders need to know of a store between payloads, kept as the
// store keeps it.
struct decoder_state {
    decoders::map_state map;
    std::size_t spectra = 0;
    uint16_t newest_id = 0;
    std::vector<uint16_t> wave;
    std::size_t wave_fill = 0;
    std::size_t list_values = 0;  // values the list or list-wave store would hold
};

void decode_spectra(const std::vector<unsigned char>& payload, unsigned short mode,
                    unsigned int depth, uint32_t gating, decoder_state& st) {
    const decoders::spectrum_records records(payload.data(), payload.size(), depth);
    require(records.count() * decoders::spectrum_record_bytes(depth) <= payload.size());
    require(records.length_error() ==
            (payload.size() % decoders::spectrum_record_bytes(depth) != 0));
    for (std::size_t i = 0; i < records.count(); ++i) {
        const decoders::spectrum_record r = records[i];
        unsigned int bins = 0;
        decoders::for_each_bin(r.bin_words, depth, [&](unsigned int bin, uint32_t value) {
            require(bin < depth && value <= 0xFFFF);
            ++bins;
        });
        require(bins == depth);
        if (mode == boards::NORMAL_MODE) {
            continue;
        }
        const unsigned char* record = payload.data() + i * decoders::spectrum_record_bytes(depth);
        const decoders::map_step step =
            decoders::decode_map_record(record, gating, st.map, {st.spectra == 0, st.newest_id});
        require(step.actions != nullptr);
        for (const char* a = step.actions; *a != '\0'; ++a) {
            switch (*a) {
                case decoders::open_at_previous:
                case decoders::open_at_this:
                    ++st.spectra;
                    st.newest_id = 0;  // an opened spectrum has no id until a save
                    break;
                case decoders::save_record:
                    // Every decision opens a spectrum before it saves into an
                    // empty store.
                    require(st.spectra > 0);
                    st.newest_id = step.header.spectrum_id;
                    break;
                case decoders::complete_newest:
                    break;
                default:
                    require(false);
            }
        }
        require(step.next.last_packet_count == step.header.packet_count);
        st.map = step.next;
    }
}

void decode_wave(const std::vector<unsigned char>& payload, decoder_state& st) {
    const std::size_t samples = st.wave.size();
    st.wave_fill = decoders::decode_waveform(payload.data(), payload.size(), st.wave.data(),
                                             samples, st.wave_fill);
    require(st.wave_fill <= (samples == 0 ? 0 : samples - 1));
}

// Runs a list or list-wave scan to its end with buffers of `room` values.
template <class Scanner>
void scan_list(Scanner& scan, std::size_t room, std::size_t limit, decoder_state& st) {
    std::vector<unsigned long> block(room == 0 ? 1 : room);
    std::size_t steps = 0;
    std::size_t values = 0;
    for (;;) {
        const std::size_t free_room =
            limit > st.list_values ? std::min(room, limit - st.list_values) : 0;
        const decoders::list_item item = scan.next(block.data(), free_room);
        // Each step takes at least one unit: the scan cannot run on.
        require(++steps <= scan.units() + 1);
        if (item.kind == decoders::list_item::end || item.kind == decoders::list_item::truncated) {
            break;
        }
        if (item.kind == decoders::list_item::values) {
            require(item.count > 0 && item.count <= free_room);
            values += item.count;
            st.list_values += item.count;
        }
        if (item.kind == decoders::list_item::dropped) {
            require(free_room == 0);
        }
    }
    require(values <= scan.units());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const unsigned short mode = modes[data[0] % 6];
    const unsigned short depth = depths[data[1] % 3];
    const uint32_t gating = data[2] % 8;
    const uint32_t list_wave_length = 8 + 4 * (data[3] % 8);
    const std::size_t wave_samples = 1 + std::size_t{data[3]} * 64;

    static board_data_options options = quick();
    board_data board(options);
    board.select_mode(mode);
    board.set_spect_depth(depth);
    board.set_gating_mode(gating);
    if (mode == boards::LIST_WAVE_MODE)
        board.set_list_wave_length(list_wave_length);
    if (mode == boards::ANALOG_MODE)
        board.resize_waveform(wave_samples);

    decoder_state st;
    st.wave.resize(mode == boards::ANALOG_MODE ? wave_samples : 4096);
    // A small ceiling, so that the list-wave scan also meets a full store.
    const std::size_t list_wave_limit = 1 + data[3] % 64;
    const std::size_t room = 1 + data[1] % 16;

    size_t at = 4;
    while (at < size) {
        const size_t length = data[at] * 16 + 1;
        const size_t take = size - at - 1 < length ? size - at - 1 : length;
        const std::vector<unsigned char> payload(data + at + 1, data + at + 1 + take);
        at += 1 + take;
        switch (mode) {
            case boards::NORMAL_MODE:
            case boards::MAP_NORMAL_MODE:
            case boards::MAP_TRIGGER_MODE:
                decode_spectra(payload, mode, depth, gating, st);
                break;
            case boards::ANALOG_MODE:
                decode_wave(payload, st);
                break;
            case boards::LIST_MODE: {
                decoders::list_scanner scan(payload.data(), payload.size());
                scan_list(scan, room, SIZE_MAX, st);
                break;
            }
            default: {
                decoders::list_wave_scanner scan(payload.data(), payload.size(), list_wave_length);
                scan_list(scan, room, list_wave_limit, st);
                break;
            }
        }
        switch (mode) {
            case boards::NORMAL_MODE:
                board.UpdateSingleSpectData(payload);
                break;
            case boards::MAP_NORMAL_MODE:
            case boards::MAP_TRIGGER_MODE:
                board.UpdateMapData(payload);
                break;
            case boards::ANALOG_MODE:
                board.UpdateWaveData(payload);
                break;
            case boards::LIST_MODE:
                board.UpdateListData(payload);
                break;
            default:
                board.UpdateListWaveData(payload);
                break;
        }
    }
    // The store applies what the decoders decide, no more and no less.
    if (mode == boards::ANALOG_MODE) {
        require(board.wave_fill() == st.wave_fill);
    }
    if (mode == boards::MAP_NORMAL_MODE || mode == boards::MAP_TRIGGER_MODE) {
        require(board.spectra_snapshot().size() == st.spectra);
    }
    if (mode == boards::LIST_MODE) {
        require(board.list_size() == st.list_values);
    }

    unsigned int available = 0;
    attempt([&] { board.getAvailableData(available); });
    unsigned int id = 0, spectrum_size = depth;
    adv_stats stats{};
    std::vector<unsigned long> values(depth);
    attempt([&] { board.getLiveData(values.data(), id, stats, spectrum_size); });
    std::vector<unsigned short> map(depth);
    spectrum_size = depth;
    attempt([&] { board.getLiveDataMap(map.data(), id, stats, spectrum_size); });
    unsigned int count = available < 4 ? available : 4;
    std::vector<unsigned short> all(std::size_t(count) * depth + 1);
    std::vector<unsigned int> ids(count + 1);
    std::vector<adv_stats> many(count + 1);
    spectrum_size = depth;
    attempt([&] { board.getAllData(all.data(), ids.data(), many.data(), spectrum_size, count); });
    unsigned int wave_size = static_cast<unsigned int>(board.wave_samples());
    std::vector<unsigned short> wave(wave_size + 1);
    attempt([&] { board.getWaveData(wave.data(), wave_size); });
    unsigned int events = available < 64 ? available : 64;
    std::vector<unsigned long> list(events + 1);
    attempt([&] { board.getLiveData(list.data(), id, stats, events); });
    bool flag = false;
    attempt([&] { board.isLastDataReceived(flag); });
    attempt([&] { board.isTransmissionEnded(flag); });
    return 0;
}
