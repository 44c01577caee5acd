// The command functions: acquisitions, configuration, single parameters,
// resets and the callback.
#include <cstring>
#include <optional>
#include <sstream>

#include "AsyncTask.h"
#include "Boost_Log.h"
#include "DLL_DPP.h"
#include "api_frame.h"
#include "boards.h"
#include "console.h"
#include "dpp_lan_resolver.h"
#include "exceptions.h"
#include "globals.h"
#include "utilities.h"
#include "vxn/configuration_limits.h"
#include "workers.h"

using vxn::api_call;
using vxn::listing;
using vxn::require_text;
using vxn::show_text;
namespace caught = vxn::caught;

namespace {

using chain_ptr = std::shared_ptr<boards>;

chain_ptr lookup(const std::string& identifier) {
    return globals::get()->getByID(identifier);
}

// Seconds to whole milliseconds, cut toward zero. A time the 32-bit register
// cannot hold, negative or not a number is refused rather than wrapped.
unsigned int to_u32(double value, const char* what) {
    // `!(value >= 0)` is false for NaN as well as for negatives, because every comparison with NaN
    // is false. 4294967296 is 2^32, so any value that passes fits the register. Example: 1.5 s
    // gives 1500.0, which passes; 4294967.296 s gives 4294967296.0, which is refused.
    if (!(value >= 0) || value >= 4294967296.0)
        throw std::out_of_range(what);
    // The cast cuts toward zero, and the check above makes it defined. Example: 0.0015 s times
    // 1000 is 1.5, which becomes 1 ms.
    return static_cast<unsigned int>(value);
}

// The argument's bytes, never loaded as the enumeration itself.
template <class Enum>
int raw_enum(const Enum& value) {
    // The assertion makes sure the memcpy below fills the whole int from the whole enumeration
    // object.
    static_assert(sizeof(Enum) == sizeof(int), "enumerations are passed as int");
    int raw = 0;
    // Copying the object representation never reads the argument as an enumeration, so a code
    // outside the enumerators' range arrives as the integer it is.
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

// An enumeration's code as the application passed it: codes from `first` to
// `last` as they are, any other as `otherwise`.
template <class Enum>
Enum known_or(int raw, Enum first, Enum last, Enum otherwise) {
    // Both bounds are inclusive. A code equal to `first` or `last` is kept, while a code one below
    // `first` or one above `last` becomes `otherwise`. The int is compared with the unscoped
    // enumerators after their promotion.
    return raw >= first && raw <= last ? static_cast<Enum>(raw) : otherwise;
}

// `text` runs `write` on a fresh stream and returns what it wrote, so a log message with optional
// parts can be built first and then streamed as a single piece.
template <class Write>
std::string text(Write write) {
    std::ostringstream os;
    write(os);
    return os.str();
}

// The result record of a command on one chain: "Functions. ", `text`, the
// identifier and, for the commands that name it, ", board: " and the board.
struct result_record {
    const char* text;
    // This field is left empty for the commands that name no board, such as configure and global
    // reset, and the ", board: " part is then left out of the log line.
    std::optional<unsigned short> board = std::nullopt;
};

// What a command on one chain does with a failure outside its own kinds.
enum class others { reported, printed };

// A command on one chain: looks the chain up, launches `operation` with
// `args` on it as the task of the next call id, writes the result record and
// returns the id. Two queries (`others::printed`) report failures outside
// their own kinds by a line on the standard output only.
template <others unlisted = others::reported, class... Params, class... Args>
unsigned int chain_command(const char* identifier, const result_record& record,
                           boards::result (boards::*operation)(Params...), Args... args) {
    // On failure the value that comes back is 0u. `rescan_pause::keep_if_started` reads that same
    // 0 as "nothing started".
    return api_call(
        0u,
        [&]() -> unsigned int {
            try {
                // The identifier is checked and the chain looked up before any call id is read, so
                // a missing or unknown identifier uses up no id.
                const chain_ptr chain = lookup(require_text(identifier, "identifier"));
                // The id is taken here but only advanced after the launch and the log. If the
                // launch throws, `call_id` is unchanged and the next command gets the same number.
                const unsigned int id = globals::call_id;
                // The task holds its own copy of the chain pointer, so the chain object lives as
                // long as the task. The member pointer and the arguments, received by value, are
                // copied into the task as well.
                launch_task([chain, operation, args...] { return (*chain.*operation)(args...); },
                            id);
                VXN_LOG("Functions", DBG) << text([&](std::ostream& os) {
                    os << "Functions. " << record.text << identifier;
                    if (record.board)
                        os << ", board: " << *record.board;
                }) << ", call_id: " << id;
                ++globals::call_id;
                return id;
            } catch (...) {
                // Commands that report their failures rethrow everything to the frame. The printed
                // queries rethrow only these kinds: a failure listed for commands, a failed
                // launch, or an interrupted call. Any other failure in them prints one line and
                // returns 0.
                if (unlisted == others::reported ||
                    vxn::current_exception_listed(caught::command) ||
                    vxn::current_exception_is<task_launch_error>() ||
                    vxn::current_exception_is<vxn::call_interrupted>())
                    throw;
                // The printed path returns 0, the same value the frame returns on a failure, so
                // the caller cannot tell the two apart by the result.
                vxn::console_line("Functions", "catch non gestito!!!");
                return 0u;
            }
        },
        listing(caught::command));
}

// The acquisition starts put the resolver to sleep so that it does not scan
// while boards acquire. A start that fails started nothing: the rescans must
// go on as they did before (a chain lost meanwhile would otherwise stay lost
// until the application switched the rescans on again).
class rescan_pause {
  public:
    // If no resolver is given, the constructor does nothing, and neither does the destructor.
    rescan_pause() : resolver_(vxn::workers::lan_resolver()) {
        if (resolver_) {
            // The earlier state is recorded so that the pause never wakes a resolver that was
            // already asleep before it began.
            was_asleep_ = resolver_->IsAsleep();
            resolver_->GoAsleep();
        }
    }
    ~rescan_pause() {
        // The resolver is woken only when three things hold: a resolver exists, the start was not
        // kept, and the resolver was awake before. This also runs when an exception leaves the
        // command, because `kept_` is then still false.
        if (resolver_ && !kept_ && !was_asleep_)
            resolver_->WakeUp();
    }
    // Copying is deleted because two copies would each act on the resolver when destroyed.
    rescan_pause(const rescan_pause&) = delete;
    rescan_pause& operator=(const rescan_pause&) = delete;

    // The start went through (a call id): the resolver stays asleep.
    unsigned int keep_if_started(unsigned int call_id) {
        // A result of 0 is a failure or an empty list, so the resolver is woken again. Any other
        // id keeps it asleep until something else wakes it.
        kept_ = call_id != 0;
        return call_id;
    }

  private:
    std::shared_ptr<dpp_lan_resolver> resolver_;
    // This field holds the resolver's sleep state as found before this pause put it to sleep.
    bool was_asleep_ = false;
    // This field is set by `keep_if_started` and read only by the destructor.
    bool kept_ = false;
};

// The configuration pass of a list command: `configure` on each chain in
// list order. The listed failures end the command; others are skipped over
// where `others_ignored`.
template <class Configure>
void configuration_pass(const std::vector<std::string>& ids, bool others_ignored,
                        Configure configure) {
    // The chains are configured in list order. A failure that ends the pass leaves the chains
    // before it configured and the chains after it untouched.
    for (const auto& id : ids) {
        try {
            // The lookup sits inside the `try`, so an unknown chain falls under the same rule as a
            // failing configuration.
            configure(lookup(id));
        } catch (...) {
            // When `others_ignored` is true, a chain whose failure is skipped is still started
            // later by the start pass.
            if (!others_ignored || vxn::current_exception_listed(caught::acquisition))
                throw;
        }
    }
}

// The frame of a command over a list of chains: `command(ids)` on the chains
// of `identifiers` ('|' between them, empty pieces skipped); 0 for a list of
// none, with nothing done.
template <class Command>
unsigned int list_command(const char* identifiers, Command command) {
    return api_call(
        0u,
        [&]() -> unsigned int {
            // An example of the split: "a||b" gives {"a", "b"}, and "|" gives no chains at all.
            const auto ids = splitStrings(require_text(identifiers, "identifiers"), '|');
            // The 0 returned for an empty list reaches `keep_if_started` as "not started", so the
            // resolver goes back to its earlier state.
            if (ids.empty())
                return 0;
            return command(ids);
        },
        listing(caught::acquisition));
}

// The start pass of a list command: the last chain's start runs as a task and
// answers; the ones before it start on this thread. Each uses up a call id.
unsigned int start_pass(const std::vector<std::string>& ids, bool all_synchronous,
                        const std::string& result_text) {
    // This stays 0 only if `ids` is empty.
    unsigned int id = 0;
    for (size_t k = 0; k < ids.size(); ++k) {
        // Each chain takes the next call id, so N chains use N consecutive ids. Example: with
        // `call_id` at 7 and three chains, the chains use 7 and 8 synchronously and 9 as the task.
        // The pass returns 9, and `call_id` ends at 10.
        id = globals::call_id;
        const chain_ptr chain = lookup(ids[k]);
        // With `all_synchronous` set, every chain starts on this thread, and the returned id names
        // no launched task.
        if (k + 1 == ids.size() && !all_synchronous)
            launch_task([chain] { return chain->start(); }, id);
        else
            chain->start();
        VXN_LOG("Functions", DBG) << result_text << ", call_id: " << id;
        ++globals::call_id;
    }
    return id;
}

}  // namespace

// ============================================================================
// Exported shells
// ============================================================================

unsigned int getFirmware(const char* id, unsigned short board) {
    // Each exported function here forwards its arguments unchanged to the `int_` function of the
    // same name.
    return int_getFirmware(id, board);
}
unsigned int isRunning_system(const char* id, unsigned short board) {
    return int_isRunning_system(id, board);
}
unsigned int disableBoard(const char* id, unsigned short board, bool disable) {
    return int_disableBoard(id, board, disable);
}
unsigned int configure(const char* id, unsigned short board, configuration cfg) {
    return int_configure(id, board, cfg);
}
// A C caller may pass any integer as an enumeration. Loading a value outside
// the enumeration's range as the enumeration is undefined, so the shells take
// the argument's bytes as the plain integer they are.
unsigned int configure_gating(const char* id, GatingMode mode, unsigned short board) {
    return int_configure_gating(id, raw_enum(mode), board);
}
unsigned int configure_input(const char* id, unsigned short board, InputMode mode) {
    return int_configure_input(id, board, raw_enum(mode));
}
unsigned int configure_emulator(const char* id, unsigned short board, bool on) {
    return int_configure_emulator(id, board, on);
}
unsigned int configure_offset(const char* id, unsigned short board, configuration_offset offset) {
    return int_configure_offset(id, board, offset);
}
unsigned int configure_timestamp_delay(const char* id, unsigned short board, unsigned short delay,
                                       unsigned short second) {
    return int_configure_timestamp_delay(id, board, delay, second);
}
unsigned int advanced_configure(const char* id, unsigned short board, unsigned short address,
                                unsigned int data) {
    return int_advanced_configure(id, board, address, data);
}
unsigned int advanced_read(const char* id, unsigned short board, unsigned short address) {
    return int_advanced_read(id, board, address);
}
unsigned int global_reset(const char* id) {
    return int_global_reset(id);
}
unsigned int start(const char* ids, double seconds, unsigned short spect_depth) {
    return int_start(ids, seconds, spect_depth);
}
unsigned int start_map(const char* ids, unsigned int sp_time, unsigned int points,
                       unsigned short spect_depth) {
    return int_start_map(ids, sp_time, points, spect_depth);
}
unsigned int start_list(const char* ids, double seconds) {
    return int_start_list(ids, seconds);
}
unsigned int start_listwave(const char* ids, double seconds, unsigned short dec_ratio,
                            unsigned short length, unsigned short wave_extra) {
    return int_start_listwave(ids, seconds, dec_ratio, length, wave_extra);
}
unsigned int start_waveform(const char* ids, unsigned short mode, unsigned short dec_ratio,
                            unsigned int trig_mask, unsigned int trig_level, double seconds,
                            unsigned short length) {
    return int_start_waveform(ids, mode, dec_ratio, trig_mask, trig_level, seconds, length);
}
unsigned int stop(const char* ids) {
    return int_stop(ids);
}
bool clear_chain(const char* id) {
    return int_clear_chain(id);
}
bool clear_board(const char* id, unsigned short board) {
    return int_clear_board(id, board);
}
bool register_callback(vxn_dpp_callback callback) {
    // Only whether the pointer is non-null is logged, not its value.
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Registering user callback. Pointer:" << (callback != nullptr);
    return int_register_callback(callback);
}

// ============================================================================
// Callback
// ============================================================================

bool int_register_callback(vxn_dpp_callback callback) {
    const bool set = callback != nullptr;
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Register callback function "
                              << ", pointer: " << set;
    // The pointer is stored as given, null included. The status below is what tells whether a
    // callback is set.
    globals::callback_function = callback;
    // A null function is no callback: nothing is ever called through it.
    globals::callback_registration_status = set ? globals::C_CALLBACK : globals::NO_CALLBACK;
    VXN_LOG("Functions", DBG) << "Callback registerd "
                              << ", pointer: " << set;
    // Registration has no failing path, so the result is always true.
    return true;
}

// ============================================================================
// Commands on one chain
// ============================================================================

unsigned int int_getFirmware(const char* identifier, unsigned short board) {
    // The request log uses `show_text` because the identifier is not yet checked here.
    // `chain_command` checks it with `require_text`.
    VXN_LOG("Functions", DBG) << "Functions. Firmware request " << show_text(identifier)
                              << ", board: " << board;
    // `board` appears twice: once in the result record for the log, and once as the argument of
    // `get_fw_release` in the task.
    return chain_command(identifier, {"Requested board firmware ", board}, &boards::get_fw_release,
                         board);
}

unsigned int int_isRunning_system(const char* identifier, unsigned short board) {
    VXN_LOG("Functions", DBG) << "Functions. Running request " << show_text(identifier)
                              << ", board: " << board;
    // `others::printed` makes this query print failures outside its listed kinds and return 0,
    // instead of passing them to the frame.
    return chain_command<others::printed>(identifier, {"Requested running state ", board},
                                          &boards::is_running, board);
}

unsigned int int_disableBoard(const char* identifier, unsigned short board, bool disable) {
    VXN_LOG("Functions", DBG) << "Functions. Disable board request " << show_text(identifier)
                              << ", board: " << board;
    // The `disable` flag is copied into the task along with the board.
    return chain_command<others::printed>(identifier, {"Requested disable board state ", board},
                                          &boards::disableBoard, board, disable);
}

unsigned int int_configure(const char* identifier, unsigned short board, configuration cfg) {
    VXN_LOG("Functions", DBG) << "Configure function " << show_text(identifier)
                              << ", board: " << board;
    // The record names no board, so the log omits it. `cfg` is copied by value into the task.
    return chain_command(identifier, {"Requested configure "}, &boards::configure, board, cfg);
}

unsigned int int_configure_gating(const char* identifier, int raw_mode, unsigned short board) {
    VXN_LOG("Functions", DBG) << "Configure gating function " << show_text(identifier);
    // Codes beyond the known ones select free running, as the board does.
    const GatingMode mode = known_or(raw_mode, TriggerRising, GatedLow, FreeRunning);
    // The board receives the mapped mode, never the raw code.
    return chain_command(identifier, {"Requested configure "}, &boards::configure_gating, board,
                         mode);
}

unsigned int int_configure_input(const char* identifier, unsigned short board, int raw_mode) {
    VXN_LOG("Functions", DBG) << "Configure gating function " << show_text(identifier);
    // Codes beyond the known ones select the fast AC coupling.
    const InputMode mode = known_or(raw_mode, DC_RinHighImp, AC_Fast, AC_Fast);
    // Example: any raw code below `DC_RinHighImp` or above `AC_Fast` reaches `configure_input` as
    // `AC_Fast`.
    return chain_command(identifier, {"Requested configure "}, &boards::configure_input, board,
                         mode);
}

unsigned int int_configure_emulator(const char* identifier, unsigned short board, bool on) {
    VXN_LOG("Functions", DBG) << "Configure waveform emulator " << show_text(identifier);
    return chain_command(identifier, {"Requested configure waveform emulator "},
                         &boards::configure_emulator, board, on);
}

unsigned int int_configure_offset(const char* identifier, unsigned short board,
                                  configuration_offset offset) {
    VXN_LOG("Functions", DBG) << "Configure Offset function " << show_text(identifier)
                              << ", board: " << board;
    return chain_command(identifier, {"Requested configure Offset "}, &boards::configure_offset,
                         board, offset);
}

unsigned int int_configure_timestamp_delay(const char* identifier, unsigned short board,
                                           unsigned short delay, unsigned short second) {
    VXN_LOG("Functions", DBG) << "Configure Offset function " << show_text(identifier)
                              << ", board: " << board;
    return chain_command(identifier, {"Requested configure Offset "},
                         &boards::configure_timestamp_delay, board, delay, second);
}

unsigned int int_advanced_configure(const char* identifier, unsigned short board,
                                    unsigned short address, unsigned int data) {
    VXN_LOG("Functions", DBG) << "Advanced configure function " << show_text(identifier)
                              << ", board: " << board << ", Address: " << address
                              << ", Data: " << data;
    // The address and data go to `config_DPP` unchanged, and the task runs it.
    return chain_command(identifier, {"Requested advanced configure "}, &boards::config_DPP, board,
                         address, data);
}

unsigned int int_global_reset(const char* identifier) {
    VXN_LOG("Functions", DBG) << "Functions. Global reset request " << show_text(identifier);
    // No arguments follow the member pointer, so the task calls `global_reset` with none.
    return chain_command(identifier, {"Requested global reset "}, &boards::global_reset);
}

unsigned int int_advanced_read(const char* identifier, unsigned short board,
                               unsigned short address) {
    // Unlike the other single-chain commands, this read runs on the caller's thread. It returns
    // the register value itself rather than a call id, and 0u is what the frame returns on
    // failure.
    return api_call(
        0u,
        [&] {
            const std::string id = require_text(identifier, "identifier");
            // The register is read synchronously. The log comes only after a successful read.
            const unsigned int value = lookup(id)->read_DPP(board, address);
            VXN_LOG("Functions", DBG)
                << "Advanced configure function " << id << ", board: " << board
                << ", Address: " << address << ", Data: " << value;
            return value;
        },
        listing(caught::none));
}

// ============================================================================
// Synchronous chain functions
// ============================================================================

bool int_clear_chain(const char* identifier) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Clear function " << show_text(identifier);
    // The chain's data is cleared on the calling thread. The function answers true, or false from
    // the frame on failure.
    return api_call(
        false,
        [&] {
            const std::string id = require_text(identifier, "identifier");
            lookup(id)->clear_chain();
            VXN_LOG("Functions", DBG) << "Functions. "
                                      << "Data cleared list start " << id;
            return true;
        },
        listing(caught::lookup));
}

bool int_clear_board(const char* identifier, unsigned short board) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Clear board function " << show_text(identifier)
                              << ", Board: " << board;
    return api_call(
        false,
        [&] {
            const std::string id = require_text(identifier, "identifier");
            // Only the given board's data is cleared, synchronously, through the chain found by
            // the lookup.
            lookup(id)->clear_board(board);
            VXN_LOG("Functions", DBG) << "Functions. "
                                      << "Data cleared list start " << id;
            return true;
        },
        listing(caught::lookup));
}

// ============================================================================
// Acquisitions over a list of chains
// ============================================================================

unsigned int int_start(const char* identifiers, double seconds, unsigned short spect_depth) {
    // The pause comes first so that the resolver sleeps through both the configuration and the
    // start passes. Its destructor runs on return, after `keep_if_started` has judged the result.
    rescan_pause pause;
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Start single spectrum request " << show_text(identifiers)
                              << ", time: " << seconds;
    return pause.keep_if_started(list_command(identifiers, [&](const auto& ids) {
        // The time is converted before any chain is touched, so a bad time fails the command with
        // nothing configured. Example: 2.5 s gives 2500 ms.
        const unsigned int ms = to_u32(seconds * 1000, "start: time");
        // `points` is the number of 100 ms steps, matching the 100 given as the fourth argument
        // below. That argument is the position where `start_map` passes `sp_time`. Example: 2.55 s
        // gives 2550 / 100 = 25.5, which becomes 25.
        const unsigned int points = to_u32(seconds * 1000 / 100, "start: time");
        // Failures outside the acquisition kinds are skipped for each chain here, and the start
        // pass still starts such a chain.
        configuration_pass(ids, true, [&](const chain_ptr& c) {
            c->config_MCA(boards::NORMAL_MODE, ms, points, 100, spect_depth);
        });
        // The last chain starts as a task, and its call id is the answer.
        return start_pass(ids, false, text([&](std::ostream& os) {
                              os << "Functions. "
                                 << "Start single spectrum requested " << identifiers
                                 << ", time: " << seconds;
                          }));
    }));
}

unsigned int int_start_map(const char* identifiers, unsigned int sp_time, unsigned int points,
                           unsigned short spect_depth) {
    rescan_pause pause;
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Start map request " << show_text(identifiers)
                              << ", sp_time: " << sp_time << ", points: " << points;
    return pause.keep_if_started(list_command(identifiers, [&](const auto& ids) {
        // The total time is one 32-bit register: a product that does not
        // fit is refused rather than sent wrapped.
        const uint64_t total = uint64_t(sp_time) * points;
        if (total > 0xFFFFFFFFu)
            throw std::out_of_range("start_map: time");
        // An `sp_time` of 0 selects the trigger map mode, and the total time then comes out as 0.
        const unsigned short mode =
            sp_time == 0 ? boards::MAP_TRIGGER_MODE : boards::MAP_NORMAL_MODE;
        // Here any failure on any chain ends the command; nothing is skipped.
        configuration_pass(ids, false, [&](const chain_ptr& c) {
            c->config_MCA(mode, static_cast<unsigned int>(total), points, sp_time, spect_depth);
        });
        return start_pass(ids, false, text([&](std::ostream& os) {
                              os << "Functions. "
                                 << "Start map requested " << identifiers
                                 << ", sp_time: " << sp_time << ", points: " << points;
                          }));
    }));
}

// No `rescan_pause` is taken for this start, so the resolver's state is left as it is.
unsigned int int_start_list(const char* identifiers, double seconds) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Start list request " << show_text(identifiers)
                              << ", sp_time: " << seconds;
    return list_command(identifiers, [&](const auto& ids) {
        const unsigned int ms = to_u32(seconds * 1000, "start_list: time");
        const unsigned int points = to_u32(seconds * 1000 / 100, "start_list: time");
        configuration_pass(ids, false, [&](const chain_ptr& c) {
            // The spectrum depth is fixed at 4096 for list mode.
            c->config_MCA(boards::LIST_MODE, ms, points, 100, 4096);
        });
        return start_pass(ids, false, text([&](std::ostream& os) {
                              os << "Functions. "
                                 << "Requested list start " << identifiers;
                          }));
    });
}

unsigned int int_start_listwave(const char* identifiers, double seconds, unsigned short dec_ratio,
                                unsigned short length, unsigned short wave_extra) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Start combined list wave request " << show_text(identifiers)
                              << ", sp_time: " << seconds;
    return api_call(
        0u,
        [&]() -> unsigned int {
            // The pause is taken inside the frame's lambda. It ends when the lambda returns, after
            // `keep_if_started` has seen the result of the start pass.
            rescan_pause pause;
            // Every piece counts here, empty ones included.
            const auto ids = cutStrings(require_text(identifiers, "identifiers"), '|');
            const unsigned int ms = to_u32(seconds * 1000, "start_listwave: time");
            const unsigned int points = to_u32(seconds * 1000 / 100, "start_listwave: time");
            configuration_pass(ids, true, [&](const chain_ptr& c) {
                // `set_list_waveform` is given fresh local copies for each chain, so nothing it
                // does to its arguments reaches the caller's values or the next chain. The trigger
                // mask and level are both zero here.
                unsigned short dec = dec_ratio, len = length, extra = wave_extra;
                unsigned int mask = 0, level = 0;
                c->set_list_waveform(dec, mask, level, len, extra);
                // The list waveform is set before `config_MCA` for each chain.
                c->config_MCA(boards::LIST_WAVE_MODE, ms, points, 100, 4096);
            });
            // With `all_synchronous` true, every chain starts on this thread. The id returned is
            // the last chain's id.
            return pause.keep_if_started(start_pass(ids, true, text([&](std::ostream& os) {
                                                        os << "Functions. "
                                                           << "Requested combined list wave start "
                                                           << identifiers;
                                                    })));
        },
        listing(caught::acquisition));
}

unsigned int int_start_waveform(const char* identifiers, unsigned short mode,
                                unsigned short dec_ratio, unsigned int trig_mask,
                                unsigned int trig_level, double seconds, unsigned short length) {
    rescan_pause pause;
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Start wave request " << show_text(identifiers)
                              << ", mode: " << mode << ", dec_ratio: " << dec_ratio
                              << ", trig_mask: " << trig_mask << ", trig_level: " << trig_level
                              << ", time: " << seconds << ", length: " << length;
    return pause.keep_if_started(list_command(identifiers, [&](const auto& ids) {
        // The time is converted, and the length checked, before either configuration pass touches
        // a chain.
        const unsigned int ms = to_u32(seconds * 1000, "start_waveform: time");
        // The board is told length - 1 in 11 bits: any other length would
        // leave the library and the board disagreeing on the buffer.
        if (length < vxn::acquisition_limits::waveform_length_min ||
            length > vxn::acquisition_limits::waveform_length_max)
            throw std::out_of_range("start_waveform: length");
        // All chains are configured for analog mode with 0 points before any of them gets its
        // waveform settings in the second pass.
        configuration_pass(ids, true, [&](const chain_ptr& c) {
            c->config_MCA(boards::ANALOG_MODE, ms, 0, 1, 4096);
        });
        configuration_pass(ids, true, [&](const chain_ptr& c) {
            // Each chain gets fresh copies of the caller's settings, so nothing `set_waveform`
            // does to its arguments carries over to the next chain.
            unsigned short dec = dec_ratio, len = length;
            unsigned int mask = trig_mask, level = trig_level;
            c->set_waveform(dec, mask, level, len);
        });
        return start_pass(ids, false, text([&](std::ostream& os) {
                              os << "Functions. "
                                 << "Requested wave start " << identifiers;
                          }));
    }));
}

unsigned int int_stop(const char* identifiers) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Stop request " << show_text(identifiers);
    return api_call(
        0u,
        [&]() -> unsigned int {
            // Empty pieces are skipped, and there is no early return: a list of none does nothing
            // and returns 0.
            const auto ids = splitStrings(require_text(identifiers, "identifiers"), '|');
            globals* registry = globals::get();
            unsigned int id = 0;
            for (size_t k = 0; k < ids.size(); ++k) {
                // When slave scanning is on, the resolver is woken before each chain is stopped.
                // This undoes the sleep left by a successful start.
                if (registry->auto_scan_slaves)
                    if (auto resolver = vxn::workers::lan_resolver())
                        resolver->WakeUp();
                id = globals::call_id;
                const chain_ptr chain = lookup(ids[k]);
                // As in the start pass, the chains before the last stop on this thread, and the
                // last one stops as a task whose id is returned.
                if (k + 1 == ids.size())
                    launch_task([chain] { return chain->stop(); }, id);
                else
                    chain->stop();
                VXN_LOG("Functions", DBG)
                    << "Functions. "
                    << "Requested stop " << identifiers << ", call_id: " << id;
                ++globals::call_id;
            }
            // The value returned is the last chain's id, or 0 when there were no chains.
            return id;
        },
        listing(caught::acquisition));
}
