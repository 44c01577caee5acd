// The data functions on a board's store that holds nothing yet, and on one
// that stays locked: the first is no failure, the second fails with
// EC_DATA_LOCK once the bounded wait is over. The test holds the store's lock
// itself, so it reaches into the registry: a unit test over a simulated
// chain. Addresses 127.0.117.x.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "VXN_DPP.h"
#include "board_data_test_support.h"
#include "boards.h"
#include "chain_stores.h"
#include "last_error.h"
#include "payload_builder.h"
#include "sim_peer.h"

namespace {

using vxntest::registry_with_dispatcher;
using vxntest::start_sim;

struct read_case {
    const char* name;
    unsigned short mode;
    std::function<bool()> read;
};

TEST(data_functions, nothing_yet_is_no_failure_and_a_lock_not_had_is_EC_DATA_LOCK) {
    const char* ip = "127.0.117.2";
    auto sim = start_sim(ip, 1);
    registry_with_dispatcher lib;
    lib.discover(ip);
    const auto store = lib.registry()->stores_of(ip)->board(0, "test");
    ASSERT_TRUE(store);

    std::vector<unsigned long> values(4096);
    std::vector<unsigned short> bins(4096);
    unsigned int id = 0, size = 0, count = 0;
    statistics stats{};
    double rates[4];
    unsigned long counters[22];
    const read_case cases[] = {
        {"getData", boards::NORMAL_MODE,
         [&] { return getData(ip, 0, values.data(), &id, &stats, &size); }},
        {"getListWaveData", boards::LIST_WAVE_MODE,
         [&] { return getListWaveData(ip, 0, values.data(), nullptr, &id, &stats, &size); }},
        {"getLiveDataMap", boards::MAP_NORMAL_MODE,
         [&] { return getLiveDataMap(ip, 0, bins.data(), &id, &stats, &size); }},
        {"getWaveData", boards::ANALOG_MODE,
         [&] { return getWaveData(ip, 0, bins.data(), &size); }},
        {"getAvailableData", boards::NORMAL_MODE, [&] { return getAvailableData(ip, 0, &count); }},
        {"getAllData", boards::MAP_NORMAL_MODE,
         [&] { return getAllData(ip, 0, bins.data(), &id, rates, counters, &size, &count); }},
    };
    unsigned int list_wave_values = 0;  // as many as the store holds
    const auto attempt = [&](const read_case& c) {
        // The sizes the store takes: a whole spectrum or waveform, every
        // list-wave value it holds, one map spectrum.
        size = c.mode == boards::LIST_WAVE_MODE ? list_wave_values : 4096;
        count = 1;
        return c.read();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->select_mode(c.mode);
        list_wave_values = 0;
        vxn::set_last_error(EC_NONE);
        EXPECT_TRUE(attempt(c)) << "nothing stored yet";
        EXPECT_EQ(vxn::last_error(), EC_NONE);

        // A value to read, so that the list-wave read gets as far as the lock.
        if (c.mode == boards::LIST_WAVE_MODE) {
            store->UpdateListWaveData(payload::unit(1));
            list_wave_values = 1;
        }
        lock_holder holder(*store);
        EXPECT_FALSE(attempt(c)) << "store locked";
        EXPECT_EQ(vxn::last_error(), EC_DATA_LOCK);
    }
}

}  // namespace
