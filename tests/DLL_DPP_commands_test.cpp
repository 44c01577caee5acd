// The command functions through the shared library, with a C callback,
// against simulated chains on addresses 127.0.25.x.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>

#include "VXN_DPP.h"
#include "api_peer.h"
#include "api_session.h"
#include "register_map.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using vxnsim::Request;
using vxntest::boards_of;
using vxntest::eventually;
using vxntest::last_error;
using vxntest::start_sim;

using vxntest::answer_of;
using vxntest::answers_so_far;

class commands : public vxntest::api_session {};

TEST_F(commands, answers_arrive_with_their_call_ids_in_order) {
    connect({{"127.0.25.2", 2}});
    const unsigned int first = getFirmware("127.0.25.2", 1);
    ASSERT_NE(first, 0u);
    const unsigned int second = isRunning_system("127.0.25.2", 0);
    EXPECT_EQ(second, first + 1);
    // The second call returned only after the first answer was delivered.
    {
        const auto answers = answers_so_far();
        ASSERT_GE(answers.size(), 1u);
        EXPECT_EQ(answers[0].call_id, first);
    }
    const auto a = answer_of(first);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_READ);
    EXPECT_EQ(a->words, (std::vector<unsigned int>{4, 2, 1, 0}));
    const auto b = answer_of(second);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->words, std::vector<unsigned int>{0});

    const unsigned int write = advanced_configure("127.0.25.2", 255, 1000, 77);
    const auto w = answer_of(write);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->type, VXN_ANSWER_WRITE);
    EXPECT_EQ(w->words, std::vector<unsigned int>{1});
    for (unsigned b = 0; b < 2; ++b) {
        ASSERT_FALSE(sims[0]->param_commits(b).empty());
        EXPECT_EQ(sims[0]->param_commits(b).back().index, 1000u);
        EXPECT_EQ(sims[0]->param_commits(b).back().value, 77u);
    }
    EXPECT_EQ(advanced_read("127.0.25.2", 1, reg::FW_RELEASE), 0x00040201u);
}

TEST_F(commands, a_failed_command_answers_with_the_error_answer) {
    connect({{"127.0.25.3", 1}});
    sims[0]->set_silence(vxnsim::Silence::all_boards);
    const unsigned int id = getFirmware("127.0.25.3", 0);
    const auto a = answer_of(id, 15s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_ERR);
    EXPECT_EQ(a->words, std::vector<unsigned int>{0});
    EXPECT_EQ(last_error(), EC_COMMUNICATION);
}

// A write acknowledgement is no answer to a read: taken as one it would read
// as the word 1 (a firmware release of 0, 0, 1, 0). The read fails at once,
// as a read that the board answered wrongly.
TEST_F(commands, an_acknowledgement_is_no_answer_to_a_read) {
    const char* ip = "127.0.25.13";
    connect({{ip, 2}});
    // The background rescans read registers too: they would find the master
    // failing and drop the chain under the test.
    ASSERT_TRUE(autoScanSlaves(false));
    // A rescan under way still ends: wait until the board is quiet.
    std::size_t seen = sims[0]->request_count();
    for (int burst = 0; burst < 20 && sims[0]->wait_requests(seen + 1, 300ms); ++burst)
        seen = sims[0]->request_count();
    sims[0]->set_read_acknowledged(true);
    resetLastError();
    const auto start = std::chrono::steady_clock::now();
    const auto a = answer_of(getFirmware(ip, 1), 15s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_ERR);
    EXPECT_EQ(last_error(), EC_COMMUNICATION);
    resetLastError();
    EXPECT_EQ(advanced_read(ip, 0, reg::FW_RELEASE), 0u);
    EXPECT_EQ(last_error(), EC_RUNTIME);  // as for a board that does not answer
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "waited for time-outs";

    sims[0]->set_read_acknowledged(false);
    resetLastError();
    EXPECT_EQ(advanced_read(ip, 1, reg::FW_RELEASE), 0x00040201u);
    EXPECT_EQ(last_error(), EC_NONE);
    EXPECT_TRUE(autoScanSlaves(true));
}

TEST_F(commands, refusals_that_return_zero) {
    connect({{"127.0.25.4", 1}});
    EXPECT_EQ(getFirmware("127.0.25.99", 0), 0u);
    EXPECT_EQ(last_error(), EC_UNKNOWN_IDENTIFIER);
    EXPECT_EQ(getFirmware(nullptr, 0), 0u);
    EXPECT_EQ(last_error(), EC_OUT_OF_RANGE);
    resetLastError();
    EXPECT_EQ(start("", 1, 4096), 0u);
    EXPECT_EQ(start("|", 1, 4096), 0u);
    EXPECT_EQ(last_error(), EC_NONE);  // an empty list is no error
    EXPECT_EQ(start("127.0.25.4", -1, 4096), 0u);
    EXPECT_EQ(last_error(), EC_OUT_OF_RANGE);
    EXPECT_EQ(start_map("127.0.25.4", 100000, 100000, 4096), 0u);  // 10^10 ms
    EXPECT_EQ(last_error(), EC_OUT_OF_RANGE);
    EXPECT_EQ(advanced_read("127.0.25.4", 3, 0), 0u);
    EXPECT_EQ(last_error(), EC_OUT_OF_RANGE);
    EXPECT_FALSE(clear_board("127.0.25.4", 1));
    EXPECT_EQ(last_error(), EC_OUT_OF_RANGE);
    EXPECT_TRUE(clear_chain("127.0.25.4"));
}

TEST_F(commands, start_converts_its_time) {
    connect({{"127.0.25.5", 1}});
    const unsigned int id = start("127.0.25.5", 2.5, 1024);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(answer_of(id));
    auto& sim = *sims[0];
    EXPECT_EQ(sim.register_value(0, reg::ACQ_TIME), 2500u);
    EXPECT_EQ(sim.register_value(0, reg::TIME_PER_SPECTRUM), 100u);
    EXPECT_EQ(sim.register_value(0, reg::MAP_GATING) & reg::MAP_POINTS_MASK, 25u);
    EXPECT_EQ(sim.register_value(0, reg::MODE_CONFIG) & 0x1807, reg::DEPTH_1024_BIT);
    const unsigned int stopped = stop("127.0.25.5");
    ASSERT_TRUE(answer_of(stopped));
    EXPECT_TRUE(sim.wait_acquisition_end(5s));

    ASSERT_TRUE(answer_of(start("127.0.25.5", 0.0001, 4096)));
    EXPECT_EQ(sim.register_value(0, reg::ACQ_TIME), 0u);
    EXPECT_EQ(sim.register_value(0, reg::MAP_GATING) & reg::MAP_POINTS_MASK, 0u);
    ASSERT_TRUE(answer_of(stop("127.0.25.5")));
}

TEST_F(commands, start_map_chooses_the_mode_from_the_point_time) {
    connect({{"127.0.25.6", 1}});
    auto& sim = *sims[0];
    ASSERT_TRUE(answer_of(start_map("127.0.25.6", 200, 50, 2048)));
    EXPECT_EQ(sim.register_value(0, reg::MODE_CONFIG) & 7, 1u);
    EXPECT_EQ(sim.register_value(0, reg::ACQ_TIME), 10000u);
    EXPECT_EQ(sim.register_value(0, reg::TIME_PER_SPECTRUM), 200u);
    EXPECT_EQ(sim.register_value(0, reg::MAP_GATING) & reg::MAP_POINTS_MASK, 50u);
    ASSERT_TRUE(answer_of(stop("127.0.25.6")));
    ASSERT_TRUE(answer_of(start_map("127.0.25.6", 0, 50, 2048)));
    EXPECT_EQ(sim.register_value(0, reg::MODE_CONFIG) & 7, 2u);
    EXPECT_EQ(sim.register_value(0, reg::ACQ_TIME), 0u);
    ASSERT_TRUE(answer_of(stop("127.0.25.6")));
}

TEST_F(commands, a_list_of_chains_uses_one_id_each_and_answers_the_last) {
    connect({{"127.0.25.7", 1}, {"127.0.25.8", 1}});
    // The call id before this start, learnt from a command's id.
    const unsigned int n = isRunning_system("127.0.25.7", 0) + 1;
    ASSERT_TRUE(answer_of(n - 1));
    const unsigned int id = start("127.0.25.7|127.0.25.8", 1, 4096);
    EXPECT_EQ(id, n + 1);
    ASSERT_TRUE(answer_of(id));
    EXPECT_FALSE(answer_of(n, 200ms));  // the first chain's start is not answered
    EXPECT_TRUE(sims[0]->acquiring() || sims[0]->acquisitions_started() == 1);
    EXPECT_EQ(sims[1]->acquisitions_started(), 1u);
    EXPECT_EQ(stop("127.0.25.7|127.0.25.8"), n + 3);
    EXPECT_EQ(isRunning_system("127.0.25.7", 0), n + 4);
    EXPECT_TRUE(answer_of(n + 4));
}

TEST_F(commands, a_failing_list_starts_nothing) {
    connect({{"127.0.25.9", 1}});
    auto& sim = *sims[0];
    resetLastError();
    EXPECT_EQ(start("127.0.25.9|127.0.25.98", 1, 2048), 0u);
    EXPECT_EQ(last_error(), EC_UNKNOWN_IDENTIFIER);
    // The known chain was set up, but not started.
    EXPECT_EQ(sim.register_value(0, reg::MODE_CONFIG) & 0x1800, reg::DEPTH_2048_BIT);
    EXPECT_EQ(sim.acquisitions_started(), 0u);

    // start_listwave counts empty pieces: the second one is unknown.
    resetLastError();
    EXPECT_EQ(start_listwave("127.0.25.9||127.0.25.9", 1, 2, 16, 0), 0u);
    EXPECT_EQ(last_error(), EC_UNKNOWN_IDENTIFIER);
    EXPECT_EQ(sim.register_value(0, reg::MODE_CONFIG) & 7, 6u);  // the first was set up
    EXPECT_EQ(sim.acquisitions_started(), 0u);
}

TEST_F(commands, list_wave_and_waveform_starts) {
    connect({{"127.0.25.10", 1}});
    auto& sim = *sims[0];
    const unsigned int id = start_listwave("127.0.25.10", 0.3, 2, 16, 5);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(answer_of(id, 300ms));  // started synchronously: no answer
    EXPECT_EQ(sim.acquisitions_started(), 1u);
    EXPECT_EQ(sim.register_value(0, reg::WAVE_LENGTH), 15u | (5u << 11));
    EXPECT_TRUE(sim.wait_acquisition_end(5s));

    const unsigned int wave = start_waveform("127.0.25.10", 7, 4, 1, 100, 0.2, 1);
    ASSERT_TRUE(answer_of(wave));
    EXPECT_EQ(sim.register_value(0, reg::MODE_CONFIG) & 7, 3u);
    EXPECT_EQ((sim.register_value(0, reg::MODE_CONFIG) >> 3) & 0x1F, 3u);
    EXPECT_TRUE(sim.wait_acquisition_end(5s));
}

// A start that is refused started nothing: the resolver's rescans, which
// every start pauses, go on as they did before it.
TEST_F(commands, a_refused_start_leaves_the_rescans_as_it_found_them) {
    connect({{"127.0.60.1", 1}});
    auto& sim = *sims[0];
    struct {
        const char* what;
        std::function<unsigned int()> start;
        bool writes_nothing;
    } const refused[] = {
        // A waveform length the board cannot be told is refused before
        // anything is written (or a buffer for it allocated).
        {"start_waveform, length 0",
         [] { return start_waveform("127.0.60.1", 7, 4, 1, 100, 0.2, 0); }, true},
        {"start_waveform, length 2049",
         [] { return start_waveform("127.0.60.1", 7, 4, 1, 100, 0.2, 2049); }, true},
        {"start_waveform, length 65535",
         [] { return start_waveform("127.0.60.1", 7, 4, 1, 100, 0.2, 65535); }, true},
        {"start, depth 1000", [] { return start("127.0.60.1", 1, 1000); }, false},
        {"start_map, depth 1000", [] { return start_map("127.0.60.1", 100, 5, 1000); }, false},
        {"start_listwave, length 3", [] { return start_listwave("127.0.60.1", 1, 2, 3, 0); },
         false},
    };
    for (const auto& c : refused) {
        const uint32_t mode_config = sim.register_value(0, reg::MODE_CONFIG);
        resetLastError();
        EXPECT_EQ(c.start(), 0u) << c.what;
        EXPECT_EQ(last_error(), EC_OUT_OF_RANGE) << c.what;
        if (c.writes_nothing) {
            EXPECT_EQ(sim.register_value(0, reg::MODE_CONFIG), mode_config) << c.what;
        }
        // The resolver rescans the chain about once a second.
        const std::size_t seen = sim.request_count();
        EXPECT_TRUE(sim.wait_requests(seen + 1, 5s)) << c.what;
    }

    // Switched off, the rescans stay off.
    ASSERT_TRUE(autoScanSlaves(false));
    EXPECT_EQ(start("127.0.60.1", 1, 1000), 0u);
    // A rescan under way when the resolver was told to sleep still ends: wait
    // for a pause in the requests before counting.
    std::size_t seen = sim.request_count();
    for (int burst = 0; burst < 20 && sim.wait_requests(seen + 1, 500ms); ++burst)
        seen = sim.request_count();
    EXPECT_FALSE(sim.wait_requests(seen + 1, 2500ms));
    ASSERT_TRUE(autoScanSlaves(true));
}

TEST_F(commands, configuration_commands) {
    connect({{"127.0.25.11", 2}});
    auto& sim = *sims[0];
    configuration cfg{};
    cfg.gain = 1;
    cfg.peaking_time = 16;
    cfg.edge_peaking_time = 8;
    cfg.edge_flat_top = 2;
    cfg.max_risetime = 40;
    cfg.fast_filter_thr = 100;
    const unsigned int id = configure("127.0.25.11", 255, cfg);
    const auto a = answer_of(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_WRITE);
    for (unsigned b = 0; b < 2; ++b) EXPECT_EQ(sim.param_commits(b).back().index, 16u);

    // Values that make no sense are refused before anything is written.
    const std::size_t commits = sim.param_commits(0).size();
    for (const auto& change : std::vector<std::function<void(configuration&)>>{
             [](configuration& c) { c.gain = 0; },
             [](configuration& c) { c.gain = -1; },
             [](configuration& c) { c.time_constant = -1e-6; },
             [](configuration& c) { c.peaking_time = 0x10000000; },
             [](configuration& c) { c.other_param = 16; },
         }) {
        configuration bad = cfg;
        change(bad);
        resetLastError();
        const auto r = answer_of(configure("127.0.25.11", 0, bad));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, VXN_ANSWER_ERR);
        EXPECT_EQ(last_error(), EC_OUT_OF_RANGE);
    }
    EXPECT_EQ(sim.param_commits(0).size(), commits);

    ASSERT_TRUE(answer_of(configure_gating("127.0.25.11", GatedLow, 1)));
    EXPECT_EQ((sim.register_value(1, reg::MAP_GATING) >> 25) & 7, 5u);
    ASSERT_TRUE(answer_of(configure_input("127.0.25.11", 0, DC_RinLowImp)));
    EXPECT_EQ(sim.register_value(0, reg::INPUT_CONFIG), 3u);
    // A C caller may pass any integer as the enumeration; the exported
    // functions are called here as such a caller does, through their C
    // signature with the argument as an int.
    using gating_call = unsigned int (*)(const char*, int, unsigned short);
    using input_call = unsigned int (*)(const char*, unsigned short, int);
    const auto raw_gating = reinterpret_cast<gating_call>(&configure_gating);
    const auto raw_input = reinterpret_cast<input_call>(&configure_input);
    for (const int raw : {-1, 6, 8, 99}) {
        ASSERT_TRUE(answer_of(raw_gating("127.0.25.11", raw, 1))) << raw;
        EXPECT_EQ((sim.register_value(1, reg::MAP_GATING) >> 24) & 0xF, 0u) << raw;  // free running
        ASSERT_TRUE(answer_of(raw_input("127.0.25.11", 0, raw))) << raw;
        EXPECT_EQ(sim.register_value(0, reg::INPUT_CONFIG), 2u) << raw;  // AC_Fast
        ASSERT_TRUE(answer_of(configure_input("127.0.25.11", 0, DC_RinLowImp)));
    }
    ASSERT_TRUE(answer_of(disableBoard("127.0.25.11", 1, true)));
    EXPECT_EQ(sim.register_value(1, reg::MAP_GATING) >> 31, 1u);
    ASSERT_TRUE(answer_of(global_reset("127.0.25.11")));
}

TEST_F(commands, an_unsupported_chain_refuses_commands) {
    sims.push_back([] {
        vxnsim::ChainOptions o;
        o.ip = "127.0.25.12";
        o.fw_release = 0x00030105;
        auto s = std::make_unique<vxnsim::SimChain>(o);
        s->start();
        return s;
    }());
    add_to_query("127.0.25.12");
    // Discovery ends at the master, refused for its firmware.
    unsigned short boards = 0;
    ASSERT_FALSE(wait_chain_ready("127.0.25.12", 20000, boards));
    ASSERT_EQ(last_error(), EC_COMMUNICATION);
    EXPECT_EQ(boards_of("127.0.25.12"), 0);
    const unsigned int id = isRunning_system("127.0.25.12", 0);
    ASSERT_NE(id, 0u);
    const auto a = answer_of(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, VXN_ANSWER_ERR);
    EXPECT_EQ(last_error(), EC_FW_UNSUPPORTED);
    EXPECT_EQ(start("127.0.25.12", 1, 4096), 0u);
    EXPECT_EQ(last_error(), EC_FW_UNSUPPORTED);
}

TEST(commands_before_initialisation, fail_with_4) {
    EXPECT_EQ(advanced_read("127.0.25.2", 0, 0), 0u);
    EXPECT_EQ(last_error(), EC_NOT_INITIALIZED);
    resetLastError();
    EXPECT_EQ(start("127.0.25.2", 1, 4096), 0u);
    EXPECT_EQ(last_error(), EC_NOT_INITIALIZED);
    EXPECT_TRUE(register_callback(nullptr));  // works in every state
}

}  // namespace
