/* A 2-second spectrum from every board of a chain: counts and real time.
 *   spectrum [ADDRESS]     (default 127.0.0.2: vxn-dpp-sim --ip 127.0.0.2 serves one) */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "VXN_DPP.h"

enum { depth = 4096 };            /* 1024, 2048 or 4096 bins */
static unsigned long bins[depth]; /* 64-bit counts */

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t answered = PTHREAD_COND_INITIALIZER;
static unsigned int last_id = 0;
static unsigned short last_type = VXN_ANSWER_ERR;

/* Comes on a thread of the library: only record the answer. */
static void on_answer(unsigned short type, unsigned int call_id, unsigned int length,
                      unsigned int* data) {
    (void)length;
    (void)data;
    pthread_mutex_lock(&lock);
    last_id = call_id;
    last_type = type;
    pthread_cond_broadcast(&answered);
    pthread_mutex_unlock(&lock);
}

static int fail(const char* what) {
    unsigned short code = 0;
    getLastError(&code);
    fprintf(stderr, "%s: %s\n", what, getErrorText(code));
    CloseLibrary();
    return 1;
}

/* Waits up to 10 s for the answer of the command that returned `call_id`
 * (0: it was not issued); true when it succeeded. */
static int succeeded(unsigned int call_id) {
    struct timespec until;
    int ok;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    pthread_mutex_lock(&lock);
    while (call_id != 0 && last_id < call_id)
        if (pthread_cond_timedwait(&answered, &lock, &until) != 0)
            break;
    ok = call_id != 0 && last_id >= call_id && last_type != VXN_ANSWER_ERR;
    pthread_mutex_unlock(&lock);
    return ok;
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* Waits until every board has sent its last data, up to `seconds`. */
static int all_received(const char* chain, unsigned short boards, double seconds) {
    const struct timespec pause = {0, 10000000L}; /* 10 ms */
    const double until = now_s() + seconds;
    for (;;) {
        unsigned short b, done = 0;
        for (b = 0; b < boards; ++b) {
            bool received = false;
            if (isLastDataReceived(chain, b, &received) && received)
                ++done;
        }
        if (done == boards)
            return 1;
        if (now_s() > until)
            return 0;
        nanosleep(&pause, NULL);
    }
}

int main(int argc, char** argv) {
    const char* chain = argc > 1 ? argv[1] : "127.0.0.2"; /* the master's address */
    unsigned short boards = 0, b;
    configuration cfg = {0};

    setenv("VXN_DPP_QUIET", "1", 1); /* keep our standard output ours */
    register_callback(on_answer);
    if (!InitLibrary())
        return fail("InitLibrary");
    add_to_query(chain);
    /* About 1 s: the library takes the address up at its next cycle (within
     * a second), connects, and waits for the discovery of the boards. */
    if (!wait_chain_ready(chain, 10000, &boards))
        return fail(chain);

    cfg.gain = 1.0;
    cfg.peaking_time = 40; /* samples of 8 ns */
    cfg.flat_top = 8;
    cfg.edge_peaking_time = 8;
    cfg.edge_flat_top = 2;
    if (!succeeded(configure(chain, 255, cfg)))
        return fail("configure");
    if (!succeeded(start(chain, 2.0, depth)))
        return fail("start");
    /* The spectrum's time, and a margin for the boards' last records. */
    if (!all_received(chain, boards, 2.0 + 5.0)) {
        fprintf(stderr, "%s: the acquisition did not end\n", chain);
        stop(chain);
        CloseLibrary();
        return 1;
    }
    for (b = 0; b < boards; ++b) {
        unsigned int id = 0, k;
        unsigned int size = depth; /* in: the bins given, which must be the depth */
        unsigned long counts = 0;
        statistics stats;
        if (!getData(chain, b, bins, &id, &stats, &size))
            return fail("getData");
        for (k = 0; k < size; ++k) counts += bins[k];
        printf("board %u: %lu counts in %.3f s, ICR %.1f kcps, OCR %.1f kcps\n", (unsigned)b,
               counts, stats.real_time / 1e6, stats.ICR, stats.OCR);
    }
    /* After every acquisition, also one that ended by itself. */
    if (!succeeded(stop(chain)))
        return fail("stop");
    CloseLibrary();
    return 0;
}
