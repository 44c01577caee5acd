// A board's payload decoders and the reads of its stores on any payload:
// every decoder takes any bytes, and every read stays inside the buffers it
// is given (the address sanitizer watches).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "board_data.h"
#include "boards.h"

namespace {

constexpr unsigned short modes[] = {boards::NORMAL_MODE,   boards::MAP_NORMAL_MODE,
                                    boards::MAP_TRIGGER_MODE, boards::ANALOG_MODE,
                                    boards::LIST_MODE,     boards::LIST_WAVE_MODE};
constexpr unsigned short depths[] = {1024, 2048, 4096};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    static board_data_options options = quick();
    board_data board(options);
    const unsigned short mode = modes[data[0] % 6];
    const unsigned short depth = depths[data[1] % 3];
    board.select_mode(mode);
    board.set_spect_depth(depth);
    board.set_gating_mode(data[2] % 8);
    if (mode == boards::LIST_WAVE_MODE)
        board.set_list_wave_length(8 + 4 * (data[3] % 8));
    if (mode == boards::ANALOG_MODE)
        board.resize_waveform(1 + data[3] * 64);
    // The rest is cut into payloads at the bytes that say how long each is.
    size_t at = 4;
    while (at < size) {
        const size_t length = data[at] * 16 + 1;
        const size_t take = size - at - 1 < length ? size - at - 1 : length;
        const std::vector<unsigned char> payload(data + at + 1, data + at + 1 + take);
        at += 1 + take;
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
