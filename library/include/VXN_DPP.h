/*
 * VXN_DPP.h - C interface of libVXN_DPP.so.1, the driver of chains of digital
 * pulse processor (DPP) boards reached over TCP/IP.
 *
 * Usable from C99 and C++. Link with -lVXN_DPP.
 *
 * How the interface reports failures
 *   Every function returns false (or 0 for a call id or a value) when it fails
 *   and records the reason as the process-wide last error code, which
 *   getLastError() reads. Success never clears the code: it stays until a
 *   later failure overwrites it or resetLastError() clears it. The codes are
 *   the EC_ constants below.
 *
 *   Every function except InitLibrary, getLastError, resetLastError and
 *   register_callback fails with EC_NOT_INITIALIZED before InitLibrary has
 *   succeeded (or after CloseLibrary).
 *
 *   A null pointer where a function must read or write its argument is refused
 *   with EC_OUT_OF_RANGE; it is never dereferenced.
 *
 * Out-parameters
 *   Where a function writes through an argument, C++ callers pass a
 *   reference and C callers a pointer (VXN_OUT below); the two are the same
 *   at the binary level.
 *
 * Threads
 *   All functions may be called from any thread. Except InitLibrary and
 *   register_callback they run one at a time: each holds the library's API
 *   lock for its whole body.
 *
 * Identifiers
 *   A chain of boards is named by the IP address text of its master board as
 *   it was given to add_to_query(), for example "192.168.0.10". Identifiers are
 *   compared as exact strings.
 *
 * Standard output and the diagnostic log
 *   While it discovers chains (at connection, then about once a second) the
 *   library prints a line per board on standard output ("board: 0 -
 *   DRR_calib_done: 1 - ...") and a line "Identifier: ADDRESS" per rescan.
 *   With the environment variable VXN_DPP_QUIET set to anything but "0" it
 *   prints nothing on standard output (read at every line, so a program may
 *   set it before InitLibrary); the lines stay in the diagnostic log.
 *   The encrypted diagnostic log is switched on when the library is loaded by
 *   a marker file enable_log.vxn or enable_rtlog.vxn next to the library or
 *   the program, or, without a marker, by VXN_DPP_LOG=N (N the lowest
 *   severity kept, 0 to 5: 0 keeps everything, 3 information, warnings and
 *   errors) which selects the buffered log. Files dpp_log_N.vxnlog land in the
 *   working directory; vxn-logdump reads them.
 */
#ifndef VXN_DPP_H
#define VXN_DPP_H

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* ------------------------------------------------------------------------ */
/* Version of this header                                                   */
/* ------------------------------------------------------------------------ */
/*
 * VXN_DPP_version.h, made by the build and installed next to this header,
 * defines the version of the headers a program is compiled with (libVersion()
 * tells the version of the library it runs with):
 *   VXN_DPP_VERSION_MAJOR, VXN_DPP_VERSION_MINOR, VXN_DPP_VERSION_MICRO
 *     the three parts of the version, whole numbers from 0 to 255;
 *   VXN_DPP_VERSION_STRING
 *     the version as the text libVersion() copies: "MAJOR.MINOR.MICRO.0";
 *   VXN_DPP_VERSION_HEX
 *     one number, (MAJOR << 16) | (MINOR << 8) | MICRO, that grows with every
 *     release;
 *   VXN_DPP_VERSION_CHECK(major, minor, micro)
 *     true (1) when these headers are of that version or a later one, false
 *     (0) when they are older. It is a constant expression, usable in #if:
 *       #if VXN_DPP_VERSION_CHECK(3, 7, 0)
 *       ... what needs 3.7.0 or later ...
 *       #endif
 */
#include "VXN_DPP_version.h"

#if defined(__GNUC__)
#define VXN_API __attribute__((visibility("default")))
#else
#define VXN_API
#endif

/* The library is itself compiled with the pointer form, so that a null
 * argument can be detected and refused. */
#if defined(__cplusplus) && !defined(VXN_DPP_BUILDING_LIBRARY)
#define VXN_OUT(type) type&
#else
#define VXN_OUT(type) type*
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Error codes (read with getLastError)                                     */
/* ------------------------------------------------------------------------ */

typedef enum error_code {
    EC_NONE = 0,                 /* no error */
    EC_DATA_LOCK = 1,            /* a board's data store could not be locked in time */
    EC_FIRST_SCAN_TIMEOUT = 3,   /* InitLibrary: the first scan did not end within 30 s */
    EC_NOT_INITIALIZED = 4,      /* the library is not initialised */
    EC_BUFFER_TOO_SMALL = 5,     /* a text buffer is too small; the size was corrected */
    EC_ALREADY_INITIALIZED = 42, /* InitLibrary while initialised */
    EC_COMMUNICATION = 57,       /* communication with a board failed */
    EC_CHAIN_ARGUMENT = 58,      /* a chain could not be created: argument out of range */
    EC_CHAIN_COMMUNICATION = 59, /* a chain could not be created: communication failure */
    EC_OUT_OF_RANGE = 60,        /* argument, board or index out of range; null pointer */
    EC_RUNTIME = 61,             /* a chain operation failed at run time */
    EC_UNKNOWN_IDENTIFIER = 62,  /* no chain has this identifier */
    EC_CLOSE_FAILED = 67,        /* CloseLibrary could not close the chains */
    EC_BOARD_RUNNING = 68,       /* refused while the board acquires */
    EC_WRONG_MODE = 69,          /* data request that does not fit the acquisition mode */
    EC_FW_UNSUPPORTED = 75,      /* not supported by the firmware or the transport */
    EC_UNMATCHED_ANSWER = 76,    /* an answer nobody waited for, or a broken promise */
    EC_INIT_FAILED = 77,         /* InitLibrary ended by an unexpected failure */
    EC_MISSED_SPECTRUM = 78,     /* a spectrum record was missed (packet count jumped) */
    EC_PAYLOAD_LENGTH = 81,      /* a data payload had a wrong length */
    EC_HW_MEMORY_FULL = 82,      /* a board's memory went full during the acquisition */
    EC_SLAVES_REMOVED = 83,      /* a slave stopped answering; the chain is rediscovered */
    EC_QUEUE_FULL = 84           /* the list-wave store is full; data is discarded */
} error_code;

/* ------------------------------------------------------------------------ */
/* Records and enumerations                                                 */
/* ------------------------------------------------------------------------ */

/* Pulse-processing settings of a board, passed to configure().
 *
 * Units: a sample is one tick of the board's 125 MHz processing clock, 8 ns
 * (a peaking time of 64 samples is 512 ns). Thresholds are in ADC units of
 * pulse height at the input, before the digital gain (they are divided by
 * `gain` and scaled by the filter length before they are written). The
 * ranges are those of the board's parameter words; a value past a range is
 * not refused but written cut to the word, which gives another setting.
 * configure() refuses (EC_OUT_OF_RANGE, nothing written) a `gain` of 0 or
 * less, a negative `max_risetime`, and a `max_risetime` with both fast-filter
 * times 0. Example settings for the simulator and a typical silicon drift
 * detector: `vxn-dpp settings` prints them. */
typedef struct configuration {
    /* Fast (edge) filter threshold, ADC units; fast_filter_thr / gain x
     * edge_peaking_time must stay below 2^32. Pulses below it are not seen. */
    uint32_t fast_filter_thr;
    /* Energy filter threshold, ADC units; energy_filter_thr / gain x
     * peaking_time x 4 must stay below 2^28. */
    uint32_t energy_filter_thr;
    /* Second energy threshold for long peaking times, ADC units (applied
     * with the peaking time cut to 20 samples); 0 = none. Same bound. */
    uint32_t energy_filter_thr2;
    /* Longest accepted pulse rise time in samples (e.g. 40 = 320 ns);
     * 0 = no limit; not negative. Costs about 20 x max_risetime x
     * (2 x edge_peaking_time + edge_flat_top) operations in configure(). */
    double max_risetime;
    /* Digital gain, above 0 (1 = unity); below 16 x peaking_time (below 4096
     * when max_peaking_time is set). Divides the thresholds. */
    double gain;
    /* Energy (trapezoidal) filter peaking time in samples, 1 to 2^27. */
    uint32_t peaking_time;
    /* 0, or the peaking time in samples used for the baseline filter and the
     * gain scaling instead of peaking_time, 1 to 2^28 - 1. */
    uint32_t max_peaking_time;
    /* Energy filter flat top in samples; 2 x (flat_top + peaking_time) below
     * 2^28. */
    uint32_t flat_top;
    /* Fast filter peaking time in samples, 1 to 2^32 - 1 (typically 4 to 32). */
    uint32_t edge_peaking_time;
    /* Fast filter flat top in samples (typically 0 to 8). */
    uint32_t edge_flat_top;
    /* Processing pause after a preamplifier reset, in samples. */
    uint32_t reset_recovery_time;
    /* 0 = off, or the rate in hertz at which the board takes zero-energy
     * (baseline) events, above 0.00006 Hz. */
    double zero_peak_freq;
    /* Baseline filter length in samples: 0 = no baseline filter, else 8, 16,
     * 32, 64, 128, 256 or 512 (another value fails with EC_OUT_OF_RANGE after
     * part of the settings was written). */
    uint32_t baseline_samples;
    /* false for positive-going pulses at the input, true for negative. */
    bool inverted_input;
    /* Decay time constant of a resistive-feedback preamplifier in seconds
     * (e.g. 50e-6); 0 for a reset-type preamplifier (no decay correction). */
    double time_constant;
    /* Baseline offset in ADC units, 0 to 0xFFFEFFFF; used only with a
     * time_constant. */
    uint32_t base_offset;
    /* Processing pause after an ADC overflow, in samples. */
    uint32_t overflow_recovery;
    /* Preamplifier reset detection threshold, ADC units. */
    uint32_t reset_threshold;
    /* Ballistic (tail) correction coefficient, -8192 to 8192, in steps of
     * 2^-18; 0 = none. */
    double tail_coefficient;
    /* Auxiliary 4-bit setting of the board, 0 to 15 (bits 28-31 of its
     * position-limit register). */
    uint32_t other_param;
} configuration;

/* Input offsets, passed to configure_offset(): two 8-bit offset values of the
 * analog front end, written as bits 8-15 (offset_val1) and 16-23
 * (offset_val2) of the board's time-stamp register. Each 0 to 255; larger
 * values spill into the neighbouring fields. */
typedef struct configuration_offset {
    uint32_t offset_val1; /* 0 to 255 */
    uint32_t offset_val2; /* 0 to 255 */
} configuration_offset;

/* Statistics of a spectrum, a map point or a list, written by the data
 * functions. Times are in microseconds of the board's clock; ICR and OCR are
 * counts per millisecond, which is kcps. The counters are cumulative since
 * the start of the acquisition (for a map point: of that point) and wrap at
 * 2^32; baselines_value is a level, not a count. Dead time in percent is
 * 100 x (1 - live_time / real_time). */
typedef struct statistics {
    uint64_t real_time;           /* elapsed time of the data, us (map: the point's length) */
    uint64_t live_time;           /* real_time less 4 x filt1_dt, us */
    double ICR;                   /* input count rate: measured / live_time x 1000, kcps */
    double OCR;                   /* output count rate: measured / real_time x 1000, kcps */
    uint64_t last_timestamp;      /* the board's time counter at the data, us */
    uint32_t detected;            /* pulses seen by the fast filter */
    uint32_t measured;            /* pulses measured: the counts in the spectrum */
    uint32_t edge_dt;             /* fast filter dead time in 4 us units */
    uint32_t filt1_dt;            /* energy filter dead time in 4 us units */
    uint32_t zerocounts;          /* zero-energy (baseline) events taken */
    uint32_t baselines_value;     /* current baseline level, ADC units (not a count) */
    uint32_t pup_value;           /* pulses rejected as pile-up */
    uint32_t pup_f1_value;        /* pile-up seen by the fast filter */
    uint32_t pup_notf1_value;     /* pile-up not seen by the fast filter */
    uint32_t reset_counter_value; /* preamplifier resets */
} statistics;

/* Gating of map acquisitions by the auxiliary input. */
typedef enum GatingMode {
    FreeRunning = 0,
    TriggerRising = 1,
    TriggerFalling = 2,
    TriggerBoth = 3,
    GatedHigh = 4,
    GatedLow = 5
} GatingMode;

/* Input coupling. */
typedef enum InputMode { DC_RinHighImp = 0, DC_RinLowImp = 1, AC_Slow = 2, AC_Fast = 3 } InputMode;

/* Answer types passed to the callback. */
#define VXN_ANSWER_ERR 0   /* the command failed: one word, 0; see getLastError */
#define VXN_ANSWER_READ 1  /* the words are values read from the board */
#define VXN_ANSWER_WRITE 2 /* the words are the board's acknowledgement (normally 1) */

/* Receives the answer of an asynchronous command: its type (VXN_ANSWER_*),
 * the call id the command returned, and `length` words at `data` (valid only
 * during the call; null when length is 0). */
typedef void (*vxn_dpp_callback)(unsigned short type, unsigned int call_id, unsigned int length,
                                 unsigned int* data);

/* ------------------------------------------------------------------------ */
/* Lifecycle and information                                                */
/* ------------------------------------------------------------------------ */

/* Starts the library: the background thread that connects the chains of the
 * address query, and the thread that receives their data. Returns after the
 * first pass over the query (at most 30 s). A chain whose connection is
 * closed by its board, or whose master stops answering, is dropped (its
 * requests fail with EC_COMMUNICATION; until it is connected again its
 * commands fail with EC_UNKNOWN_IDENTIFIER) and connected again when the
 * board answers. What its boards had sent stays readable: see "Acquired
 * data".
 * Errors: EC_ALREADY_INITIALIZED; EC_FIRST_SCAN_TIMEOUT (the first pass goes
 * on in the background, so chains that answer are still connected; the
 * library counts as initialised until CloseLibrary). */
VXN_API bool InitLibrary(void);

/* Stops the background threads, closes every chain's connections and forgets
 * the chains. The address query, the last error, the callback and the call id
 * counter survive. Does not wait for a running command: requests in flight
 * end at once (their commands answer with the error answer), so it returns
 * within about a second whatever the boards do. Waits for an InitLibrary in
 * progress (without holding up the other calls).
 * Errors: EC_NOT_INITIALIZED; EC_CLOSE_FAILED. */
VXN_API bool CloseLibrary(void);

/* Writes the last error code to `code`. Works in every state and does not
 * clear the code. Returns true (false with EC_OUT_OF_RANGE for a null `code`). */
VXN_API bool getLastError(VXN_OUT(unsigned short) code);

/* Sets the last error code to EC_NONE. Works in every state; returns true. */
VXN_API bool resetLastError(void);

/* The name and meaning of an error code, for messages a person reads, e.g.
 * "EC_UNKNOWN_IDENTIFIER: the address names no chain of the registry";
 * "unknown error code" for a number that is no EC_ constant. The text is
 * static: never free it. Works in every state, takes no lock and sets no
 * error. */
VXN_API const char* getErrorText(unsigned short code);

/* Copies the library version text, the VXN_DPP_VERSION_STRING of the headers
 * the library was built with ("MAJOR.MINOR.MICRO.0"), with its terminating
 * zero into `buffer` and sets `size` to the bytes needed (its length plus 1).
 * A smaller `size` fails with EC_BUFFER_TOO_SMALL, writing the bytes needed
 * into `size` and nothing into `buffer`. */
VXN_API bool libVersion(char* buffer, VXN_OUT(unsigned int) size);

/* Writes the number of connected chains to `count`. */
VXN_API bool get_dev_number(VXN_OUT(unsigned short) count);

/* Copies the identifier of connected chain number `index` (0 .. count - 1, in
 * the byte-wise string order of the identifiers) into `buffer` of `size`
 * bytes, zero-filling the rest of the buffer.
 * Errors: EC_BUFFER_TOO_SMALL when `size` is below 16 or below the identifier's
 * length plus 1 (`size` is set to the size needed); EC_OUT_OF_RANGE when
 * `index` is not below the number of chains (`index` is set to that number). */
VXN_API bool get_ids(char* buffer, VXN_OUT(unsigned short) index, VXN_OUT(unsigned short) size);

/* Writes the number of boards of the chain, master included, to `boards`.
 * Errors: EC_UNKNOWN_IDENTIFIER; EC_FW_UNSUPPORTED. `boards` is left unchanged
 * on failure. */
VXN_API bool get_boards_in_chain(const char* identifier, VXN_OUT(unsigned short) boards);

/* Waits until the chain of `identifier` (an address given to add_to_query) is
 * connected and its discovery pass has completed, then writes its number of
 * boards (1 to 160) to `boards` and returns true. Returns at once when it
 * already is.
 *
 * How long a first connection takes: a few milliseconds after add_to_query
 * for a chain of a few boards on a local network. The background thread
 * takes up a new address at once (once the cycle it may be running has
 * ended; while the rescans are switched off, by autoScanSlaves or an
 * acquisition's start, once they are on again). The four connections are
 * then made as fast as the
 * master accepts them (within 2 s), and discovery
 * reads two registers per board (about 1 ms per board on a local network; up
 * to 5 s for a register of a board that does not answer). An address where
 * nothing answers is retried every cycle, each try costing 2 s.
 * Programs should allow 5 s or more.
 *
 * `timeout_ms`: the longest wait in milliseconds (0: only look). Does not
 * hold the API lock while it waits: other threads' calls go on.
 * Errors (false, `boards` unchanged): EC_UNKNOWN_IDENTIFIER when the time ran
 * out before the address was ever reached (nothing answers there), or at
 * once for an address that is neither in the query nor was ever reached;
 * EC_COMMUNICATION when the master was reached but discovery did not
 * complete (a board stopped answering, or its firmware is not supported);
 * EC_NOT_INITIALIZED; EC_OUT_OF_RANGE for a null argument. */
VXN_API bool wait_chain_ready(const char* identifier, unsigned int timeout_ms,
                              VXN_OUT(unsigned short) boards);

/* Switches the periodic rescan of the chains (which finds slave boards that
 * appeared or vanished) on or off. The acquisition starts switch it off for
 * their duration; stop() switches it on again while it is enabled here. */
VXN_API bool autoScanSlaves(bool enable);

/* ------------------------------------------------------------------------ */
/* Address query                                                            */
/* ------------------------------------------------------------------------ */

/* Adds the master address `address` (dotted IPv4, or IPv6 optionally followed
 * by "%" and a scope) to the query. The background thread takes it up at
 * once (after the cycle it may be running) and connects it, or retries every
 * cycle (about once a second) while it cannot be reached. Adding an address
 * twice keeps one entry. Returns true. */
VXN_API bool add_to_query(const char* address);

/* Removes `address` from the query; its chain is closed and dropped by the
 * background thread's next cycle. Returns true, also for an absent address. */
VXN_API bool remove_from_query(const char* address);

/* Opens and closes the four connections of the board at `address` once, so
 * that it drops connections left open by a program that ended without
 * CloseLibrary. Does not touch a chain of that address. Returns true;
 * EC_OUT_OF_RANGE for a text that is not an IP address. */
VXN_API bool flush_local_eth_conn(const char* address);

/* ------------------------------------------------------------------------ */
/* Asynchronous commands                                                    */
/* ------------------------------------------------------------------------ */
/*
 * The commands below return at once with a call id (never 0) and do their
 * work on a thread of their own. When it is done, the registered callback
 * receives the answer with that call id: VXN_ANSWER_READ or VXN_ANSWER_WRITE
 * and the words, or VXN_ANSWER_ERR with one word 0 after a failure, whose
 * code getLastError() then reads (EC_COMMUNICATION: a board did not answer or
 * refused, or answered with a reply of the wrong kind, or the chain's master
 * has not answered since it was connected; EC_FW_UNSUPPORTED: the chain's
 * master was refused for its firmware;
 * EC_BOARD_RUNNING: refused while the chain acquires; EC_OUT_OF_RANGE: a
 * board index or value out of range).
 *
 * Commands run one at a time, in the order they were issued. A command
 * function returns only once the previous command's work has ended, so it can
 * block for as long as that work takes (a firmware update: minutes).
 *
 * A command that cannot be issued returns 0 and sets the last error:
 * EC_NOT_INITIALIZED, EC_UNKNOWN_IDENTIFIER, EC_OUT_OF_RANGE, EC_RUNTIME (no
 * thread could be started).
 *
 * Board index 255 means every board of the chain where a command says so.
 */

/* Registers the function that receives the answers (null: none). It is
 * called on the command's own thread, one answer at a time, in call-id order.
 * It must only record the answer: calling a library function from it while
 * another thread issues a command deadlocks both (that thread holds the API
 * lock and waits for the task that runs the callback). Returns true. */
VXN_API bool register_callback(vxn_dpp_callback callback);

/* Answer READ: the board's firmware release {major, minor, patch, type}. */
VXN_API unsigned int getFirmware(const char* identifier, unsigned short board);

/* Answer READ: {1} while the board acquires, {0} otherwise. */
VXN_API unsigned int isRunning_system(const char* identifier, unsigned short board);

/* Excludes a board from acquisitions (or includes it again). Answer WRITE. */
VXN_API unsigned int disableBoard(const char* identifier, unsigned short board, bool disable);

/* Writes the pulse-processing settings of `cfg` to one board, or to every
 * board (255). Refused while the master acquires. Answer WRITE {1}. Refused
 * with EC_OUT_OF_RANGE before anything is written (the log names the field):
 * a gain of 0 or below, a negative rise-time limit or one without fast-filter
 * times, a negative time constant or zero-peak frequency, an other_param
 * above 15, and any value whose register value does not fit its register
 * (peaking_time, max_peaking_time and flat_top below 2^28, 2 x (flat_top +
 * peaking_time) below 2^28, the scaled thresholds and the gain factor within
 * 32 bits, the scaled second threshold below 2^28, base_offset + 0x10000 and
 * the scaled tail coefficient within 32 bits, 0.125e6 / zero_peak_freq below
 * 2^31). */
VXN_API unsigned int configure(const char* identifier, unsigned short board, configuration cfg);

/* Sets how the auxiliary input gates map acquisitions (board or 255).
 * Refused while the master acquires. A value outside the enumeration selects
 * FreeRunning. Answer WRITE {1}. */
VXN_API unsigned int configure_gating(const char* identifier, GatingMode mode,
                                      unsigned short board);

/* Sets the input coupling (board or 255). Refused while the master acquires.
 * A value outside the enumeration selects AC_Fast. Answer WRITE {1}. */
VXN_API unsigned int configure_input(const char* identifier, unsigned short board, InputMode mode);

/* Switches the board's waveform emulator on or off. Answer WRITE {1}. */
VXN_API unsigned int configure_emulator(const char* identifier, unsigned short board, bool on);

/* Sets the board's input offsets (see configuration_offset). One board only
 * (255 is refused with EC_OUT_OF_RANGE). Refused while the master acquires.
 * Answer WRITE {1}. */
VXN_API unsigned int configure_offset(const char* identifier, unsigned short board,
                                      configuration_offset offset);

/* Sets the board's time-stamp delay, 0 to 255 (bits 0-7 of its time-stamp
 * register; larger values spill into the offsets), and its second value, 0 to
 * 255 (bits 24-31). One board only. Answer WRITE {1}. */
VXN_API unsigned int configure_timestamp_delay(const char* identifier, unsigned short board,
                                               unsigned short delay, unsigned short second);

/* Writes one raw DPP parameter `address` (0 to 65535) with `data` through the
 * board's parameter window (board or 255), for support. Answer WRITE {1}. */
VXN_API unsigned int advanced_configure(const char* identifier, unsigned short board,
                                        unsigned short address, unsigned int data);

/* Resets every board of the chain; its acquisition stops. Answer WRITE {1}. */
VXN_API unsigned int global_reset(const char* identifier);

/* ------------------------------------------------------------------------ */
/* Acquisitions                                                             */
/* ------------------------------------------------------------------------ */
/*
 * `identifiers` names one chain or several joined by '|'. Each chain is set
 * up in list order; then the chains are started in list order, the last one
 * as an asynchronous command whose answer (the master's WRITE
 * acknowledgement) arrives with the returned call id; the ones before it are
 * started by the call itself and use up the call ids before it. If setting
 * up a chain fails, nothing is started and 0 is returned; chains set up before
 * keep their new settings. A list without any identifier returns 0 without
 * an error.
 *
 * start, start_map, start_waveform and start_listwave pause the background
 * rescan of the chains until stop() (see autoScanSlaves): call stop() after
 * every acquisition, also one that ended by itself. A start that fails
 * leaves the rescan as it found it.
 *
 * Times in seconds are cut to whole milliseconds; 0.001 to 4294967 s. A time
 * below 1 ms is 0, and the boards then acquire until stop(). A negative time
 * or one past the range is refused with EC_OUT_OF_RANGE.
 *
 * Which end-of-acquisition check to use:
 *   single spectrum, map, list: isLastDataReceived() turns true on every
 *     board once it has sent its last data (then read what is left);
 *   waveform: getAvailableData() reaches length x 16384 on every board;
 *   list-wave: the data carry no end mark: after the time, isRunning_system()
 *     answers 0 for the master and getAvailableData() stops growing.
 *   isTransmissionEnded() is not an end check (see there).
 */

/* One spectrum of `spect_depth` bins (1024, 2048 or 4096; another depth fails
 * with EC_OUT_OF_RANGE) per board, accumulated for `seconds`. The boards
 * send the spectrum every 100 ms; getData() reads it at any time. */
VXN_API unsigned int start(const char* identifiers, double seconds, unsigned short spect_depth);

/* A map: `points` spectra per board (1 to 16777215), each `sp_time`
 * milliseconds long (sp_time x points below 2^32); with sp_time 0 the points
 * are advanced by the auxiliary input as configure_gating() set it. Depth as
 * for start(). */
VXN_API unsigned int start_map(const char* identifiers, unsigned int sp_time, unsigned int points,
                               unsigned short spect_depth);

/* List mode: one 64-bit event per pulse for `seconds` (layout at getData).
 * The events wait in the library until getData() takes them. Once all
 * boards together have 6 Mi events (48 MiB) waiting, the library stops taking
 * the stream of each chain with a board that has its share of them or more
 * waiting (6 Mi divided among the boards with events waiting, at least
 * 64 Ki and at most 1 Mi events), so that the connection holds those boards
 * back instead of the library's memory growing with an application that
 * reads slower than they send: nothing is lost on the host, and a board that
 * has to wait too long reports EC_HW_MEMORY_FULL as with a slow network.
 * Answers of the chain's commands still come (the data ahead of them is
 * taken first). */
VXN_API unsigned int start_list(const char* identifiers, double seconds);

/* Combined list and waveform mode: each event is followed by `length`
 * waveform samples (8 to 1256, a multiple of 4) taken every `dec_ratio`
 * samples (1 to 32); `wave_extra` (0 to 2047, larger values are cut) is
 * written with the length as bits 11-21 of the board's waveform-length
 * register. Layout of the data at getListWaveData. Every chain is started by
 * the call itself: no answer is delivered, but the call ids are used up and
 * the last one is returned. Unlike the other starts, an empty piece of the
 * list is an unknown identifier. */
VXN_API unsigned int start_listwave(const char* identifiers, double seconds,
                                    unsigned short dec_ratio, unsigned short length,
                                    unsigned short wave_extra);

/* Waveform: a buffer of `length` x 16384 slots per board (length 1 to 2048;
 * another length is refused with EC_OUT_OF_RANGE before anything is
 * written), one sample every `dec_ratio` samples (1 to 32), triggered by the
 * sources of `trig_mask` (3 bits) at `trig_level` (ADC units, 0 to 65535).
 * The board fills every slot but the last: length x 16384 - 1 samples.
 * `mode` is only logged. */
VXN_API unsigned int start_waveform(const char* identifiers, unsigned short mode,
                                    unsigned short dec_ratio, unsigned int trig_mask,
                                    unsigned int trig_level, double seconds, unsigned short length);

/* Stops the acquisition of each chain of the list (the last one as an
 * asynchronous command whose answer is the last board's acknowledgement) and
 * resumes the background rescan while it is enabled. */
VXN_API unsigned int stop(const char* identifiers);

/* ------------------------------------------------------------------------ */
/* Synchronous chain functions                                              */
/* ------------------------------------------------------------------------ */

/* Empties the data stores of every board of the chain.
 * Errors: EC_UNKNOWN_IDENTIFIER, EC_FW_UNSUPPORTED. */
VXN_API bool clear_chain(const char* identifier);

/* Empties the data stores of one board. Errors as clear_chain, and
 * EC_OUT_OF_RANGE for a board not in the chain. */
VXN_API bool clear_board(const char* identifier, unsigned short board);

/* Reads one register of a board and returns its value; 0 on failure, with
 * the last error set (EC_UNKNOWN_IDENTIFIER, EC_OUT_OF_RANGE for a board not in
 * the chain, EC_RUNTIME when the board does not answer). A register that holds
 * 0 also returns 0: check the last error when it matters. Waits up to 5 s. */
VXN_API unsigned int advanced_read(const char* identifier, unsigned short board,
                                   unsigned short address);

/* ------------------------------------------------------------------------ */
/* Acquired data                                                            */
/* ------------------------------------------------------------------------ */
/*
 * The boards' data is received in the background and kept per board until it
 * is read. These functions copy it out; they run on the caller's thread.
 *
 * No data yet is not a failure: the function returns true, writes zeros
 * into a spectrum buffer, and leaves the other outputs as they were.
 * Errors: EC_UNKNOWN_IDENTIFIER (no chain was connected at the address since
 * InitLibrary, or the address has left the query); EC_OUT_OF_RANGE (board
 * not in the chain, or a `size` that does not match: `size` is then set to
 * the size needed); EC_WRONG_MODE (the board acquires in another mode);
 * EC_DATA_LOCK (the board's store stayed busy for 2 s); EC_FW_UNSUPPORTED
 * (the master was refused for its firmware); EC_COMMUNICATION (the master
 * never answered, or a loss, below).
 *
 * A lost connection (the board went away, closed or reset one of its
 * connections, or stopped answering) does not lose what had arrived. The
 * stores belong to the address, not to the connection: while the chain is
 * dropped and connected again, and after, these functions read them as
 * before, with the same identifier and board numbers. What was received
 * stays until it is read (list and map data), until the next start on the
 * chain, until the address leaves the query, or until CloseLibrary. Bytes
 * that were on their way when the connection went are lost; so the first of
 * these calls on a board after a loss tells of it, once, with
 * EC_COMMUNICATION:
 *   - it returns true when it hands out data: that data arrived before the
 *     loss, and is whole;
 *   - it returns false when the board had nothing (a spectrum is then not
 *     read as zeros);
 * and the calls after it behave as usual (true with zeros when there is
 * nothing). After a loss in the middle of an acquisition, call stop() as
 * after every acquisition: the rescans that connect the chain again resume.
 * A new start clears the stores and forgets the loss; the stores of boards
 * that have left the chain are dropped then.
 *
 * Data a board lost on its side (its memory went full: EC_HW_MEMORY_FULL; a
 * spectrum record was missed: EC_MISSED_SPECTRUM) sets the last error when
 * it is found, and is told again, once, by the next call on that board that
 * hands out data (getData, getLiveDataMap, getListWaveData, getWaveData,
 * getAllData): the call succeeds with its data and sets that code, so that
 * the thread reading the board learns it whatever other threads set
 * meanwhile. A new start forgets it.
 */

/* Single-spectrum mode: copies the spectrum accumulated so far (`size` must
 * be its depth: 1024, 2048 or 4096 bins of counts) into `data`, its id into
 * `spectrum_id` and its statistics into `stats`; the spectrum stays.
 * List mode: takes the `size` oldest events (`size` at most the number
 * available, see getAvailableData) into `data`, with the statistics of the
 * last statistics packet (sent every 100 ms) in `stats`; the events are
 * removed. An event (unsigned long is 64 bits):
 *   bits  0-15  energy, in bins of 0 to 65535
 *   bits 16-61  time stamp in 10 ns ticks since the start of the acquisition
 *   bits 62-63  0
 * For example e & 0xFFFF is the energy, (e >> 16) & ((1UL << 46) - 1) the
 * time stamp. */
VXN_API bool getData(const char* identifier, unsigned short board, unsigned long* data,
                     VXN_OUT(unsigned int) spectrum_id, VXN_OUT(statistics) stats,
                     VXN_OUT(unsigned int) size);

/* Map modes: copies the newest complete map spectrum (bins cut to 16 bits)
 * without removing it; needs two spectra stored (the newest one is still
 * being filled). */
VXN_API bool getLiveDataMap(const char* identifier, unsigned short board, unsigned short* data,
                            VXN_OUT(unsigned int) spectrum_id, VXN_OUT(statistics) stats,
                            VXN_OUT(unsigned int) size);

/* List-wave mode: takes the `size` oldest data units into `data`, as getData
 * does in list mode. `second_data` is not written. A unit (64 bits) is
 *   an event, bit 62 clear: the list-mode layout (energy, time stamp), then
 *   its waveform samples, bit 62 set, one unit each:
 *     bits  0-15  sample value, ADC units
 *     bits 16-26  sample index within the event, from 0
 * The store holds about 48.6 million units; past that, further units are
 * discarded with EC_QUEUE_FULL. */
VXN_API bool getListWaveData(const char* identifier, unsigned short board, unsigned long* data,
                             unsigned long* second_data, VXN_OUT(unsigned int) spectrum_id,
                             VXN_OUT(statistics) stats, VXN_OUT(unsigned int) size);

/* Waveform mode: `size` must be the buffer's length (length x 16384 slots);
 * copies the length x 16384 - 1 samples (ADC units) into data[0 ..] and
 * leaves the last slot of `data` as it was: the board never fills it. */
VXN_API bool getWaveData(const char* identifier, unsigned short board, unsigned short* data,
                         VXN_OUT(unsigned int) size);

/* How much can be read: waveform mode, the samples received plus 1 (so the
 * buffer's length, length x 16384, once the waveform is complete); list and
 * list-wave modes, the events (units) waiting; map modes, the complete map
 * spectra waiting; single-spectrum mode, 0. */
VXN_API bool getAvailableData(const char* identifier, unsigned short board,
                              VXN_OUT(unsigned int) count);

/* Map modes: takes the `count` oldest complete map spectra out of the store.
 * `data` must have room for count x size bins (cut to 16 bits),
 * `spectrum_ids` for count ids, `rates` for 4 x count values (period, live
 * time, ICR, OCR per spectrum) and `counters` for 22 x count values (time, the
 * ten statistics counters, then the map header values). `count` on return
 * is the number handed out. Asking for more spectra than are complete fails
 * with EC_OUT_OF_RANGE and removes nothing (nothing is allocated for them
 * either). With nothing stored the call succeeds and zeroes the first
 * spectrum of `data` (nothing when `count` is 0). */
VXN_API bool getAllData(const char* identifier, unsigned short board, unsigned short* data,
                        unsigned int* spectrum_ids, double* rates, unsigned long* counters,
                        VXN_OUT(unsigned int) size, VXN_OUT(unsigned int) count);

/* Whether the board has sent its last data of the acquisition: the end check
 * of single-spectrum, map and list acquisitions (false again at the next
 * start). Not set in waveform and list-wave modes. */
VXN_API bool isLastDataReceived(const char* identifier, unsigned short board,
                                VXN_OUT(bool) received);

/* Whether the board's newest spectrum record (single-spectrum and map modes)
 * had both transmission bits (4 and 5 of its status byte) clear, as a
 * board's final record has. List modes never set it: isLastDataReceived() is
 * the end check to use. */
VXN_API bool isTransmissionEnded(const char* identifier, unsigned short board, VXN_OUT(bool) ended);

/* ------------------------------------------------------------------------ */
/* Firmware and network settings                                            */
/* ------------------------------------------------------------------------ */
/*
 * Firmware files are FPGA configuration files sealed in a passphrase-based,
 * authenticated container (tools/vxn-fwpack makes them). The library opens
 * them with its built-in passphrase, or, when the environment variable
 * VXN_DPP_FIRMWARE_PASSPHRASE is set and not empty at the moment a file is
 * opened, with that variable's value: a site whose files were sealed with
 * another passphrase sets it before programming.
 *
 * Nothing is written to a board before its file has been read, authenticated
 * and found to be meant for the board's FPGA and to hold its configuration
 * data; a failure of these checks gives the error answer, with
 * EC_OUT_OF_RANGE for a missing file and EC_RUNTIME for a file that cannot be
 * read, was sealed with another passphrase, was altered, holds a
 * configuration for another FPGA, or holds no configuration data after the
 * bitstream header or not as many bytes of it as the header declares.
 */

/* Direct bitstream loading. Chains reached over TCP/IP cannot load a
 * bitstream directly, so the command is always refused: it returns a call id
 * and its answer is the error answer with EC_FW_UNSUPPORTED (the progress of
 * get_load_fw_progress becomes 0.01). Use load_new_firmware. `flag` and
 * `board` are not used. Errors when issuing: as the other commands. */
VXN_API unsigned int load_firmware(const char* identifier, bool flag, const char* path,
                                   unsigned short board);

/* Programs the firmware file `path` into the flash of board `board` (0 to
 * boards - 1) or of every board (255, one broadcast command for all) of each
 * chain of `identifiers` ('|'-separated; every piece counts, so an empty
 * piece is an unknown identifier). The chains are programmed one after
 * another, each as a command with its own call id; the call returns the last
 * id, once every chain but the last is programmed. Each answer is WRITE {0}
 * when every flash command was sent; the flash is not read back.
 * Takes at least 15 s per chain (fifteen 64 KiB sectors are erased, one second
 * each) plus about 2 ms per 256 bytes of configuration; the background rescan
 * waits meanwhile. The new firmware runs after the boards are restarted.
 * Error answers: EC_OUT_OF_RANGE for a missing file, a board not in the chain,
 * an image larger than the 960 KiB erased, or a chain of more than 96 boards
 * with board 255 (it has no broadcast address); EC_RUNTIME for an unreadable
 * or wrong file (see above); EC_COMMUNICATION when a board stops answering
 * (the flash is then left partly erased or programmed: program it again).
 * Errors when issuing: EC_NOT_INITIALIZED, EC_UNKNOWN_IDENTIFIER (chains
 * before it in the list are already being programmed), EC_OUT_OF_RANGE for a
 * null text. */
VXN_API unsigned int load_new_firmware(const char* identifiers, const char* path,
                                       unsigned short board);

/* Writes the network settings of the chain's master: its address `ip`, subnet
 * `mask` and `gateway`, each a dotted text of four numbers ("192.168.0.10";
 * pieces after the fourth are ignored, and each number is cut to its low 8
 * bits), with the MAC address 02:56:58:00:00:xx, xx the last number of `ip`.
 * The board uses them after it is restarted; the library does not reconnect
 * (remove the old address from the query and add the new one). Answer WRITE
 * {1}; error answers: EC_BOARD_RUNNING while the master acquires (nothing is
 * written), EC_FW_UNSUPPORTED without an accepted master, EC_COMMUNICATION.
 * Errors when issuing: EC_NOT_INITIALIZED, EC_UNKNOWN_IDENTIFIER,
 * EC_OUT_OF_RANGE for a text with fewer than four numbers, a piece that is not
 * a number, or a null text (nothing is sent). */
VXN_API unsigned int write_IP_configuration(const char* identifier, const char* ip,
                                            const char* mask, const char* gateway);

/* Writes the progress of the last firmware programming, 0 to 1, to
 * `progress`: 0 before any, 0.03 once the file is read, about 0.357 when the
 * flash is erased, 0.38 to 0.80 while pages are programmed, 0.99999994 when
 * it is done. It is not reset at the end, and a failed programming leaves it
 * where it stopped. Returns true; EC_NOT_INITIALIZED, EC_OUT_OF_RANGE for a
 * null `progress`. Waits while another thread is inside a command function
 * (load_new_firmware of several chains among them). */
VXN_API bool get_load_fw_progress(VXN_OUT(double) progress);

#ifdef __cplusplus
}
#endif

#endif /* VXN_DPP_H */
