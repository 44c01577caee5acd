// Acquisition control and parameter configuration of a chain, read back from
// what the simulated boards received. Addresses 127.0.24.x.
#include <gtest/gtest.h>

#include <functional>

#include "dpp_math.h"
#include "exceptions.h"
#include "register_map.h"
#include "sim_peer.h"

namespace {

using namespace std::chrono_literals;
using vxnsim::ParamCommit;
using vxnsim::Request;
using vxntest::registry_with_dispatcher;
using vxntest::start_sim;

// Collects, in request order, the write requests that reached one register address, starting at
// index `from` of the simulated chain's request log, so a test can ignore everything sent before
// the call it checks, such as discovery.
std::vector<Request> writes_to(const vxnsim::SimChain& sim, uint8_t address, size_t from = 0) {
    std::vector<Request> found;
    const auto all = sim.requests();
    for (size_t k = from; k < all.size(); ++k)
        if (all[k].kind == Request::Kind::write && all[k].address == address)
            found.push_back(all[k]);
    return found;
}

// Only these fields get values; the rest stay zero from the value-initialisation, so
// max_peaking_time, baseline_samples, time_constant, zero_peak_freq and max_risetime are all zero
// and the expected sequences below take their zero branches (for example {209, 0} and {205, 0} for
// no time constant).
configuration sample_record() {
    configuration cfg{};
    cfg.fast_filter_thr = 100;
    cfg.energy_filter_thr = 200;
    cfg.energy_filter_thr2 = 300;
    cfg.gain = 2;
    cfg.peaking_time = 10;
    cfg.flat_top = 3;
    cfg.edge_peaking_time = 8;
    cfg.edge_flat_top = 7;
    cfg.reset_recovery_time = 50;
    cfg.inverted_input = true;
    cfg.base_offset = 5;
    cfg.overflow_recovery = 6;
    cfg.reset_threshold = 7;
    cfg.tail_coefficient = 0.5;
    cfg.other_param = 9;
    return cfg;
}

// Every test connects to its own loopback address, so simulated chains of different tests never
// share one.
class chain_control : public ::testing::Test {
  protected:
    void connect(const std::string& ip, unsigned boards) {
        sim = start_sim(ip, boards);
        chain = lib.discover(ip);
        ASSERT_EQ(chain->boards_in_chain(), boards);
    }
    // Declared first, so it is destroyed after both the simulated chain and the chain object.
    registry_with_dispatcher lib;
    std::unique_ptr<vxnsim::SimChain> sim;
    std::shared_ptr<vxn_ctrl_brd_dpp_chain> chain;
};

TEST_F(chain_control, configure_writes_every_parameter_in_order) {
    connect("127.0.24.2", 1);
    // Low 28 bits of POSITION_LIMIT are set beforehand so the test can check that configure
    // replaces only the top four bits.
    sim->poke_register(0, reg::POSITION_LIMIT, 0x0ABCDEF1);
    // configure answers a write result with one word, 1.
    EXPECT_EQ(chain->configure(0, sample_record()), (boards::result{boards::WRITE, {1}}));
    // inverted_input = true in the sample record shows up as bit 24 of every commit to parameter
    // 128.
    const uint32_t polarity = 1u << 24;
    // Worked values: 165 is a threshold times 2 times the peaking time, 200 × 2 × 10 = 4000, and
    // the second threshold carries 0x10000000, 300 × 2 × 10 = 6000; 149 carries peaking_time 10
    // and 158 max_peaking_time 0; 153 is 2 × (10 + 3) = 26; with no baseline samples only {253, 0}
    // opens the baseline block before {254, 1}, {254, 0}.
    const std::vector<ParamCommit> expected{{207, 0xFFFFFF},
                                            {128, polarity},
                                            {162, 50},
                                            {181, 0},
                                            {185, 0},
                                            {175, 1},
                                            {209, 0},
                                            {205, 0},
                                            {210, 6},
                                            {127, 7},
                                            {253, 0},
                                            {254, 1},
                                            {254, 0},
                                            {152, 400},
                                            {165, 4000},
                                            {165, 0x10000000 + 6000},
                                            {154, 4},
                                            {142, 0},
                                            {156, 8},
                                            {150, 7},
                                            {149, 0x10000000 + 10},
                                            {158, 0x10000000},
                                            {150, 0x10000000 + 3},
                                            {153, 0x10000000 + 26},
                                            {184, 271790899},
                                            {148, 3},
                                            {98, 131072},
                                            {128, polarity + 4},
                                            {128, polarity + 1},
                                            {16, reg::CONFIGURED_MARK}};
    // Compared as a whole, so an extra, missing or reordered commit fails the test.
    EXPECT_EQ(sim->param_commits(0), expected);
    // Top nibble becomes 9 while the poked low bits 0xBCDEF1 and the zero above them survive:
    // 0x0ABCDEF1 turns into 0x9ABCDEF1.
    EXPECT_EQ(sim->register_value(0, reg::POSITION_LIMIT), 0x9ABCDEF1u);
    // After configure the chain hands back edge_peaking_time 8, edge_flat_top 7 and
    // reset_recovery_time 50 from the record it last wrote.
    unsigned int ept = 0, eft = 0, rrt = 0;
    chain->get_dpp_int_param(ept, eft, rrt);
    EXPECT_EQ(std::vector<unsigned>({ept, eft, rrt}), std::vector<unsigned>({8, 7, 50}));
}

// change is a plain function pointer, so each case's lambda must capture nothing.
struct param_case {
    const char* what;
    void (*change)(configuration&);
    std::vector<ParamCommit> expected;  // commits that must be among the writes, in this order
};

// Every case configures the same board in turn; only the commits sent after the case's own count
// `before` are searched.
TEST_F(chain_control, configure_values) {
    connect("127.0.24.3", 1);
    const param_case cases[] = {
        {"edge_flat_top 1", [](configuration& c) { c.edge_flat_top = 1; }, {{154, 0}}},
        {"edge_flat_top 2", [](configuration& c) { c.edge_flat_top = 2; }, {{154, 1}}},
        {"second threshold",
         [](configuration& c) { c.energy_filter_thr2 = 100; },
         {{165, 0x10000000 + 2000}}},
        {"second threshold caps the peaking time at 20",
         [](configuration& c) {
             // With a peaking time of 30, the second threshold still uses 20: 100 × 2 × 20 = 4000,
             // not 6000.
             c.energy_filter_thr2 = 100;
             c.peaking_time = 30;
         },
         {{165, 0x10000000 + 4000}}},
        {"max peaking time moves the peaking time to 157",
         [](configuration& c) { c.max_peaking_time = 40; },
         {{157, 0x10000000 + 10}, {158, 0x10000000 + 40}, {184, 2 * 65536 + 268435456}}},
        {"zero-peak frequency",
         [](configuration& c) { c.zero_peak_freq = 0.5; },
         {{142, 250000 + 0x80000000u}}},
        {"time constant",
         [](configuration& c) { c.time_constant = 50e-6; },
         {{209, 33549064}, {205, 5 + 0x10000}}},  // exp(-8 ns / 50 us) x 2^25
    };
    // Each case starts again from sample_record(), so a change from one case never carries into
    // the next.
    for (const auto& c : cases) {
        configuration cfg = sample_record();
        c.change(cfg);
        const size_t before = sim->param_commits(0).size();
        chain->configure(0, cfg);
        const auto all = sim->param_commits(0);
        std::vector<ParamCommit> mine(all.begin() + before, all.end());
        // Expected commits are searched forward in order, with other commits allowed between them;
        // once one is missing, `at` stays at mine.size() and every later expectation of that case
        // fails too.
        size_t at = 0;
        for (const auto& want : c.expected) {
            while (at < mine.size() && !(mine[at] == want)) ++at;
            EXPECT_LT(at, mine.size())
                << c.what << ": parameter " << want.index << " = " << want.value;
        }
    }
}

// The whole sequence of parameters written, for records that take the
// branches sample_record() leaves alone: every baseline stage, the peaking time
// moved by its maximum, the decay correction, the zero-peak frequency, the
// rise-time limit, and a write to every board of the chain at once.
TEST_F(chain_control, configure_sequences_of_every_branch) {
    // Two boards, so the all-boards case can show that both got the same sequence, and the board-0
    // case that board 1 got nothing.
    connect("127.0.24.14", 2);
    struct sequence_case {
        const char* what;
        unsigned short board;
        void (*change)(configuration&);
        std::vector<ParamCommit> expected;  // on each board written to
    };
    const sequence_case cases[] = {
        {"seven baseline stages, maximum peaking time, decay, zero peak",
         0,
         [](configuration& c) {
             // Eight samples give the fullest baseline block below, with parameters 245 to 252
             // taking 0, 8, 16, ... 512 and {255, 7}.
             c.baseline_samples = 8;
             // A maximum peaking time moves peaking_time 10 to parameter 157 (268435466 =
             // 0x10000000 + 10) and puts 600 in 158 (268436056 = 0x10000000 + 600), where 149
             // would otherwise be written.
             c.max_peaking_time = 600;
             c.time_constant = 50e-6;
             c.zero_peak_freq = 0.5;
         },
         {{207, 16777215},   {128, 16777216},
          {162, 50},         {181, 0},
          {185, 0},          {175, 1},
          {209, 33549064},   {205, 65541},
          {210, 6},          {127, 7},
          {253, 0},          {245, 0},
          {217, 390},        {218, 409044504},
          {219, 2},          {220, 2863311530},
          {246, 8},          {221, 48},
          {222, 808464432},  {223, 0},
          {224, 3031741620}, {247, 16},
          {225, 6},          {226, 25190424},
          {227, 0},          {228, 780903144},
          {248, 32},         {229, 0},
          {230, 3222012096}, {231, 0},
          {232, 198229259},  {249, 64},
          {233, 0},          {234, 402677761},
          {235, 0},          {236, 49941480},
          {250, 128},        {237, 0},
          {238, 50332416},   {239, 0},
          {240, 12533951},   {251, 256},
          {241, 0},          {242, 6291480},
          {243, 0},          {244, 3139595},
          {252, 512},        {211, 8},
          {212, 512},        {255, 7},
          {253, 1},          {254, 1},
          {254, 0},          {152, 400},
          {165, 4000},       {165, 268441456},
          {154, 4},          {142, 2147733648},
          {156, 8},          {150, 7},
          {157, 268435466},  {158, 268436056},
          {150, 268435459},  {153, 268435482},
          {184, 268566528},  {148, 3},
          {98, 131072},      {128, 16777220},
          {128, 16777217},   {16, reg::CONFIGURED_MARK}}},
        {"three baseline stages and a rise-time limit, to every board",
         vxn_ctrl_brd_dpp_chain::all_boards,
         [](configuration& c) {
             // Thirty-two samples with a peaking time of 100 give {250, 100} and {212, 100} where
             // the eight-sample case has 128 and 512.
             c.baseline_samples = 32;
             c.peaking_time = 100;
             // A rise-time limit changes the first commit from 16777215 (0xFFFFFF) to 21553.
             c.max_risetime = 40;
             // Without inversion, parameter 128 goes 0, 4, 1 instead of carrying bit 24.
             c.inverted_input = false;
         },
         {{207, 21553},     {128, 0},         {162, 50},
          {181, 0},         {185, 0},         {175, 1},
          {209, 0},         {205, 0},         {210, 6},
          {127, 7},         {253, 0},         {245, 0},
          {246, 0},         {247, 0},         {225, 6},
          {226, 25190424},  {227, 0},         {228, 780903144},
          {248, 32},        {229, 0},         {230, 3222012096},
          {231, 0},         {232, 198229259}, {249, 64},
          {233, 0},         {234, 844509381}, {235, 0},
          {236, 81646903},  {250, 100},       {251, 0},
          {252, 0},         {211, 32},        {212, 100},
          {255, 5},         {253, 1},         {254, 1},
          {254, 0},         {152, 400},       {165, 40000},
          {165, 268447456}, {154, 4},         {142, 0},
          {156, 8},         {150, 7},         {149, 268435556},
          {158, 268435456}, {150, 268435459}, {153, 268435662},
          {184, 268771000}, {148, 3},         {98, 131072},
          {128, 4},         {128, 1},         {16, reg::CONFIGURED_MARK}}},
    };
    // SCOPED_TRACE tags each failure with the case's text, since both cases share these checks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configuration cfg = sample_record();
        c.change(cfg);
        // Counts for both boards are taken first, so each board's new commits can be cut from its
        // whole history.
        const size_t before[] = {sim->param_commits(0).size(), sim->param_commits(1).size()};
        chain->configure(c.board, cfg);
        for (unsigned b = 0; b < 2; ++b) {
            const auto all = sim->param_commits(b);
            const std::vector<ParamCommit> written(all.begin() + before[b], all.end());
            // An all_boards write must reach every board; a single-board write must leave the
            // other board with no new commits.
            const bool addressed = c.board == b || c.board == vxn_ctrl_brd_dpp_chain::all_boards;
            EXPECT_EQ(written, addressed ? c.expected : std::vector<ParamCommit>{})
                << "board " << b;
        }
    }
}

TEST_F(chain_control, baseline_of_64_samples_at_peaking_time_64_uses_stage_4_only) {
    connect("127.0.24.4", 1);
    configuration cfg = sample_record();
    cfg.baseline_samples = 64;
    cfg.peaking_time = 64;
    chain->configure(0, cfg);
    // Expected weights come from the same dpp_math routine, split into high and low 32-bit words
    // for parameters 229 to 232.
    const auto w = dpp_math::baseline_weights(64);
    std::vector<ParamCommit> baseline;
    // Cuts the baseline block out of the full sequence: from the first {253, 0} up to and
    // including the next {254, 0}.
    bool in = false;
    for (const auto& c : sim->param_commits(0)) {
        if (c.index == 253 && c.value == 0)
            in = true;
        if (in)
            baseline.push_back(c);
        if (in && c.index == 254 && c.value == 0)
            break;
    }
    const std::vector<ParamCommit> expected{{253, 0},
                                            {245, 0},
                                            {246, 0},
                                            {247, 0},
                                            {248, 0},
                                            {229, uint32_t(w.x >> 32)},
                                            {230, uint32_t(w.x)},
                                            {231, uint32_t(w.y >> 32)},
                                            {232, uint32_t(w.y)},
                                            {249, 64},
                                            {250, 0},
                                            {251, 0},
                                            {252, 0},
                                            {211, 64},
                                            {212, 64},
                                            {255, 4},
                                            {253, 1},
                                            {254, 1},
                                            {254, 0}};
    EXPECT_EQ(baseline, expected);
}

// Length 100 passes the checks done before any write but fails once the baseline stage is reached.
TEST_F(chain_control, an_unknown_baseline_length_fails_after_the_first_writes) {
    connect("127.0.24.5", 1);
    configuration cfg = sample_record();
    cfg.baseline_samples = 100;
    try {
        chain->configure(0, cfg);
        // Reached only if configure returned, which this test treats as a failure.
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "configure: baseline samples");
    }
    const auto commits = sim->param_commits(0);
    ASSERT_EQ(commits.size(), 10u);  // 207 ... 127
    EXPECT_EQ(commits.front().index, 207u);
    EXPECT_EQ(commits.back().index, 127u);
}

// Both records are refused while the record is being checked, before anything reaches the board.
TEST_F(chain_control, a_meaningless_record_is_refused_before_any_write) {
    connect("127.0.24.6", 1);
    configuration cfg = sample_record();
    cfg.max_risetime = 40;
    cfg.edge_peaking_time = 0;
    cfg.edge_flat_top = 0;
    EXPECT_THROW(chain->configure(0, cfg), std::out_of_range);
    cfg = sample_record();
    cfg.max_risetime = -1;
    EXPECT_THROW(chain->configure(0, cfg), std::out_of_range);
    // Empty after both attempts, so neither refused record sent a single commit.
    EXPECT_TRUE(sim->param_commits(0).empty());
}

// With three boards, board 162 is 159 + 3, the position that reaches every board with one write.
TEST_F(chain_control, config_MCA_on_three_boards) {
    connect("127.0.24.7", 3);
    const size_t from = sim->request_count();
    chain->config_MCA(boards::MAP_NORMAL_MODE, 10000, 50, 200, 2048);
    const auto acq_time = writes_to(*sim, reg::ACQ_TIME, from);
    const auto per_spectrum = writes_to(*sim, reg::TIME_PER_SPECTRUM, from);
    const auto gating = writes_to(*sim, reg::MAP_GATING, from);
    // ACQ_TIME and TIME_PER_SPECTRUM go out as one broadcast each, but MAP_GATING is written board
    // by board, 0 to 2 in order.
    ASSERT_EQ(acq_time.size(), 1u);
    EXPECT_EQ(acq_time[0].board, 162);
    ASSERT_EQ(per_spectrum.size(), 1u);
    EXPECT_EQ(per_spectrum[0].board, 162);
    ASSERT_EQ(gating.size(), 3u);
    for (uint8_t b = 0; b < 3; ++b) {
        EXPECT_EQ(gating[b].board, b);
        EXPECT_EQ(sim->register_value(b, reg::ACQ_TIME), 10000u);
        EXPECT_EQ(sim->register_value(b, reg::TIME_PER_SPECTRUM), 200u);
        EXPECT_EQ(sim->register_value(b, reg::MAP_GATING) & reg::MAP_POINTS_MASK, 50u);
        // Mode sits in the low three bits of MODE_CONFIG, the spectrum depth in bits 11 and 12.
        EXPECT_EQ(sim->register_value(b, reg::MODE_CONFIG) & 7, boards::MAP_NORMAL_MODE);
        EXPECT_EQ(sim->register_value(b, reg::MODE_CONFIG) & 0x1800, reg::DEPTH_2048_BIT);
    }
    EXPECT_EQ(chain->get_spect_depth(), 2048);

    // A depth the boards do not have fails after every mode was set, and the
    // chain keeps its depth.
    EXPECT_THROW(chain->config_MCA(boards::LIST_MODE, 1000, 10, 100, 3000), std::out_of_range);
    for (uint8_t b = 0; b < 3; ++b)
        EXPECT_EQ(sim->register_value(b, reg::MODE_CONFIG) & 7, boards::LIST_MODE);
    EXPECT_EQ(chain->get_spect_depth(), 2048);

    // A point count beyond the 24 bits of MAP_GATING touches nothing.
    const size_t before = sim->request_count();
    // 1 << 24 needs a 25th bit, so the call throws before any request; the request count is
    // unchanged.
    EXPECT_THROW(chain->config_MCA(boards::MAP_NORMAL_MODE, 1000, 1u << 24, 100, 4096),
                 std::out_of_range);
    EXPECT_EQ(sim->request_count(), before);
}

// With 97 boards the broadcast position would be 159 + 97 = 256, and the chain instead sends one
// ACQ_TIME write to each board, 0 to 96 in order.
TEST_F(chain_control, chains_too_long_for_a_broadcast_are_written_board_by_board) {
    connect("127.0.24.8", 97);
    const size_t from = sim->request_count();
    chain->config_MCA(boards::NORMAL_MODE, 1500, 15, 100, 4096);
    const auto acq_time = writes_to(*sim, reg::ACQ_TIME, from);
    ASSERT_EQ(acq_time.size(), 97u);
    for (size_t b = 0; b < 97; ++b) {
        EXPECT_EQ(acq_time[b].board, b);
        EXPECT_EQ(sim->register_value(b, reg::ACQ_TIME), 1500u);
    }
}

// Zero acquisition time and zero points, so the acquisition runs until stopped.
TEST_F(chain_control, start_and_stop) {
    connect("127.0.24.9", 2);
    chain->config_MCA(boards::NORMAL_MODE, 0, 0, 100, 4096);
    chain->start();
    EXPECT_EQ(chain->is_running(0), (boards::result{boards::READ, {1}}));
    // configure is refused with running_error while an acquisition runs.
    EXPECT_THROW(chain->configure(0, sample_record()), running_error);
    const size_t from = sim->request_count();
    // stop is a single write of the word 2 to ACQ_CONTROL of board 0 only, answered by a one-word
    // write result.
    EXPECT_EQ(chain->stop(), (boards::result{boards::WRITE, {1}}));
    const auto control = writes_to(*sim, reg::ACQ_CONTROL, from);
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0].board, 0);
    EXPECT_EQ(control[0].words, std::vector<uint32_t>{2});
    // Waits up to five seconds for the simulated chain to end the acquisition before asking
    // whether it still runs.
    EXPECT_TRUE(sim->wait_acquisition_end(5s));
    EXPECT_EQ(chain->is_running(0), (boards::result{boards::READ, {0}}));
    // Board 2 does not exist in a two-board chain.
    EXPECT_THROW(chain->is_running(2), std::out_of_range);
}

TEST_F(chain_control, waveform_settings) {
    connect("127.0.24.10", 1);
    struct wave_case {
        unsigned short dec_ratio;
        unsigned int decimation_bits;
    };
    // MODE_CONFIG bits 3 to 7 hold the decimation ratio minus one: 1 gives 0, 4 gives 3, 32 gives
    // 31.
    for (const wave_case c : {wave_case{1, 0}, wave_case{32, 31}, wave_case{4, 3}}) {
        unsigned short dec = c.dec_ratio, length = 2;
        unsigned int mask = 5, level = 0x1234;
        chain->set_waveform(dec, mask, level, length);
        const uint32_t mode_config = sim->register_value(0, reg::MODE_CONFIG);
        EXPECT_EQ((mode_config >> 3) & 0x1F, c.decimation_bits) << c.dec_ratio;
        EXPECT_EQ((mode_config >> 8) & 7, 5u);
        // Trigger mask 5 lands in bits 8 to 10 and level 0x1234 in the top 16 bits; WAVE_LENGTH
        // holds length 2 as 1.
        EXPECT_EQ(mode_config >> 16, 0x1234u);
        EXPECT_EQ(sim->register_value(0, reg::WAVE_LENGTH), 1u);
    }
    unsigned short dec = 33, length = 1;
    unsigned int mask = 0, level = 0;
    // Ratio 33 would need 32 in the five decimation bits, which hold at most 31.
    EXPECT_THROW(chain->set_waveform(dec, mask, level, length), std::out_of_range);

    struct length_case {
        unsigned short length;
        bool accepted;
    };
    // Both accepted lengths are multiples of 8 and no refused one is; 1260 also lies beyond 1256.
    for (const length_case c :
         {length_case{1256, true}, length_case{8, true}, length_case{1260, false},
          length_case{6, false}, length_case{10, false}}) {
        unsigned short d = 2, len = c.length, extra = 3;
        unsigned int m = 0, l = 0;
        const size_t before = sim->request_count();
        if (c.accepted) {
            chain->set_list_waveform(d, m, l, len, extra);
            // Low 11 bits hold length minus one and the extra value starts at bit 11: 1256 gives
            // 1255 | (3 << 11) = 7399.
            EXPECT_EQ(sim->register_value(0, reg::WAVE_LENGTH),
                      ((c.length - 1u) & 0x7FF) | (3u << 11));
        } else {
            try {
                chain->set_list_waveform(d, m, l, len, extra);
                FAIL() << c.length;
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "set_listwaveform: length");
            }
            // A refused length sends no request at all.
            EXPECT_EQ(sim->request_count(), before);
        }
    }
}

TEST_F(chain_control, gating_input_and_board_settings) {
    connect("127.0.24.11", 2);
    const size_t from = sim->request_count();
    // Board 161 is 159 + 2: one broadcast sets gating on both boards.
    chain->configure_gating(255, TriggerBoth);
    const auto gating = writes_to(*sim, reg::MAP_GATING, from);
    ASSERT_EQ(gating.size(), 1u);
    EXPECT_EQ(gating[0].board, 161);
    for (unsigned b = 0; b < 2; ++b) {
        // Top byte of MAP_GATING becomes (3 << 1) | 1 = 7, and each board's stored data keeps
        // gating mode 3.
        EXPECT_EQ(sim->register_value(b, reg::MAP_GATING) >> 24, (3u << 1) | 1u);
        EXPECT_EQ(chain->board_at(b, "test")->data().gating_mode(), 3u);
    }
    chain->configure_emulator(1, true);
    EXPECT_EQ(sim->register_value(1, reg::INPUT_CONFIG) & 4, 4u);
    chain->configure_input(1, AC_Fast);
    // Setting the input replaces INPUT_CONFIG as a whole, so the emulator bit set just before is
    // gone and the value is exactly 2.
    EXPECT_EQ(sim->register_value(1, reg::INPUT_CONFIG), 2u);
    // Changing the input leaves the gating mode stored for board 1 at 3.
    EXPECT_EQ(chain->board_at(1, "test")->data().gating_mode(), 3u);

    // Disabling a board sets bit 31 of its MAP_GATING; enabling clears it.
    chain->disableBoard(1, true);
    EXPECT_EQ(sim->register_value(1, reg::MAP_GATING) >> 31, 1u);
    chain->disableBoard(1, false);
    EXPECT_EQ(sim->register_value(1, reg::MAP_GATING) >> 31, 0u);

    configuration_offset offset{0x12, 0x34};
    chain->configure_offset(0, offset);
    // The two offsets take bits 8 to 23, the first in the lower byte: {0x12, 0x34} gives
    // 0x00341200.
    EXPECT_EQ(sim->register_value(0, reg::TIMESTAMP_CONFIG) & 0x00FFFF00, 0x00341200u);
    chain->configure_timestamp_delay(0, 0x0102, 7);
    // The delay call keeps the 0x34 byte; the register ends as 0x07341302, with 7 in the top byte.
    EXPECT_EQ(sim->register_value(0, reg::TIMESTAMP_CONFIG), 0x07341302u);

    // 0x00040201 is the simulated firmware release that the discovery test reads as {4, 2, 1, 0}.
    EXPECT_EQ(chain->read_DPP(1, reg::FW_RELEASE), 0x00040201u);
    EXPECT_THROW(chain->read_DPP(255, reg::FW_RELEASE), std::out_of_range);
    EXPECT_THROW(chain->configure_emulator(255, true), std::out_of_range);
    // Board 2 does not exist in a two-board chain, so config_DPP throws out_of_range.
    EXPECT_THROW(chain->config_DPP(2, 1, 1), std::out_of_range);
}

TEST_F(chain_control, a_refused_write_is_a_communication_error) {
    connect("127.0.24.12", 1);
    // A write answered with 0 instead of the usual acknowledgement raises comm_error; nullopt
    // restores the normal answer.
    sim->set_write_answer(0u);
    EXPECT_THROW(chain->configure_emulator(0, true), boards::comm_error);
    sim->set_write_answer(std::nullopt);
    EXPECT_NO_THROW(chain->configure_emulator(0, true));
}

// A chain without boards sends nothing. Whether it is a firmware or a
// communication problem depends on why it has none: a refused master, or a
// master that has not answered (its boards dropped after a failure).
TEST_F(chain_control, a_chain_without_boards_refuses_and_touches_nothing) {
    connect("127.0.24.13", 2);
    // Keeping zero boards leaves the chain empty; the request count is taken afterwards so that
    // only the commands below are measured.
    chain->RemoveSlaves(0);
    const size_t before = sim->request_count();
    // Maps the failure to a short name; any other std::exception yields its message and no
    // exception yields "none", so a wrong kind of failure shows up in the comparison.
    auto refusal_of = [](const std::function<void()>& command) -> std::string {
        try {
            command();
        } catch (const fw_unsupported&) {
            return "fw_unsupported";
        } catch (const boards::comm_error&) {
            return "comm_error";
        } catch (const std::exception& e) {
            return e.what();
        }
        return "none";
    };
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused master" : "silent master");
        // Toggles whether the chain's master counts as refused, which decides the error each
        // command must raise.
        chain->stores()->set_refused(refused);
        const std::string expected = refused ? "fw_unsupported" : "comm_error";
        EXPECT_EQ(refusal_of([&] { chain->config_MCA(boards::NORMAL_MODE, 1000, 10, 100, 4096); }),
                  expected);
        EXPECT_EQ(refusal_of([&] { chain->start(); }), expected);
        EXPECT_EQ(refusal_of([&] { chain->stop(); }), expected);
        EXPECT_EQ(refusal_of([&] { chain->configure(0, sample_record()); }), expected);
        EXPECT_EQ(refusal_of([&] { chain->configure_gating(255, GatedHigh); }), expected);
        EXPECT_EQ(refusal_of([&] { chain->clear_chain(); }), expected);
    }
    // Across both passes and all six commands, not one request reached the simulated chain.
    EXPECT_EQ(sim->request_count(), before);
}

}  // namespace
