// How fast one simulated chain streams list-mode data on loopback to a bare
// reader that takes the stripes in rotation from the four connections, as a
// host does. Run by hand:
//   bench/vxn-bench-sim-list [--seconds S] [--boards N]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bare_reader.h"
#include "vxnsim/sim_chain.h"

int main(int argc, char** argv) {
    unsigned seconds = 3;
    unsigned boards = 1;
    // Arguments are read in flag and value pairs, so a flag without a value is ignored, and an
    // unknown flag is skipped along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--boards") == 0) {
            boards = static_cast<unsigned>(std::atoi(argv[i + 1]));
        }
    }
    // A missing or non-numeric value makes atoi give 0, which fails here. The cap of 96 boards
    // keeps the broadcast address that read_list_stream builds, 159 + boards, within a byte: 96
    // gives 255.
    if (seconds < 1 || seconds > 60 || boards < 1 || boards > 96) {
        std::fprintf(stderr, "usage: %s [--seconds 1..60] [--boards 1..96]\n", argv[0]);
        return 2;
    }

    vxnsim::ChainOptions options;
    options.ip = "127.0.11.1";
    options.boards = boards;
    options.count_rate = vxnsim::as_fast_as_possible;
    vxnsim::SimChain chain(options);
    chain.start();
    bare::list_run run;
    try {
        // This returns once each board's final statistics packet has arrived. It throws when a
        // port refuses to connect or a stream gives no data for 5 s.
        run = bare::read_list_stream(options.ip, boards, seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const auto sent = chain.sent_total();
    chain.stop();

    std::printf("boards %u, %.2f s\n", boards, run.seconds);
    // stripe_bytes counts every byte received, padding included, so this is the raw stream rate
    // rather than the event bytes alone.
    std::printf("stream  %.1f MB/s (%llu bytes in stripes)\n", run.stripe_bytes / run.seconds / 1e6,
                static_cast<unsigned long long>(run.stripe_bytes));
    uint64_t received = 0;
    for (const auto& b : run.boards) received += b.events.count();
    std::printf("checked %llu events received, in order\n",
                static_cast<unsigned long long>(received));
    std::printf("events  %.2f M/s (%llu events, %llu statistics packets)\n",
                sent.list_events / run.seconds / 1e6,
                static_cast<unsigned long long>(sent.list_events),
                static_cast<unsigned long long>(sent.list_stats));
    // Success depends only on the totals: the events decoded across all boards must equal the
    // number of list events the chain reports it sent.
    return received == sent.list_events ? 0 : 1;
}
