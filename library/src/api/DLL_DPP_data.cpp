// The data functions: spectra, map spectra, waveforms and events out of the
// boards' stores.
#include <memory>
#include <stdexcept>

#include "Boost_Log.h"
#include "DLL_DPP.h"
#include "api_frame.h"
#include "board_data.h"
#include "boards.h"
#include "chain_stores.h"
#include "data_conversions.h"
#include "globals.h"

using vxn::api_call;
using vxn::listing;
using vxn::require;
using vxn::require_text;
using vxn::show_text;
namespace caught = vxn::caught;

namespace {

// The store of `board` of the chain `identifier`. The stores belong to the
// address, not to the chain object: they stay readable while the chain is
// dropped and built again after a lost connection.
std::shared_ptr<board_data> store_of(const char* identifier, unsigned short board,
                                     const char* what) {
    return globals::get()->stores_of(require_text(identifier, "identifier"))->board(board, what);
}

// Runs a read of a board's store. "Nothing there yet" is no failure: the
// function succeeds and leaves the outputs as the board left them. A store
// that stayed locked is a failure, though: its outputs hold nothing new, and
// its data_lock_timeout leaves for the frame, which sets the code it carries.
//
// After a loss (bytes of the chain were thrown away since the store was last
// cleared: its connection was lost, or it was reset), the first read that
// gets through tells the application once, with EC_COMMUNICATION: what it
// returns arrived before the loss, and a read that finds nothing fails
// rather than return zeros that would pass for data. `nothing` tells whether
// the read found nothing.
//
// A read that hands out data also tells, once, of data the board lost on
// its side since the last such read (its memory went full, a spectrum was
// missed): it succeeds and sets that code as its own, so that the thread
// that reads a board learns it with the data it concerns, whatever other
// threads set meanwhile.
enum class read_kind { state, data };

thread_local bool probing = false;

template <class Read, class Nothing>
bool read_store(board_data& store, read_kind kind, Read read, Nothing nothing) {
    bool found = true;
    try {
        read();
        found = !nothing();
    } catch (const no_data_yet&) {
        found = false;
    }
    if (data_read_probe::active())
        return true;
    if (store.take_loss()) {
        VXN_LOG("Functions", WAR) << "Functions. Data read after a loss of data in flight. "
                                  << (found ? "Data kept from before it returned."
                                            : "Nothing kept from before it.");
        vxn::set_last_error(EC_COMMUNICATION);
        return found;
    }
    if (kind == read_kind::data) {
        const error_code flagged = store.take_flag();
        if (flagged != EC_NONE) {
            VXN_LOG("Functions", WAR)
                << "Functions. Data read after the board lost data. Code: " << flagged << ".";
            vxn::set_last_error(flagged);
        }
    }
    return true;
}

// A data function: the API frame, the check of the caller's outputs (before
// anything is looked up), the board's store found by address, and the read
// of it. `nothing(store)` tells whether the read found nothing.
template <class Check, class Read, class Nothing>
bool store_call(const char* identifier, unsigned short board, const char* what, read_kind kind,
                Check check, Read read, Nothing nothing) {
    return api_call(
        false,
        [&] {
            check();
            const auto store = store_of(identifier, board, what);
            return read_store(
                *store, kind, [&] { read(*store); }, [&] { return nothing(*store); });
        },
        listing(caught::data));
}

// The reads that find "nothing" only by the store's own refusal.
template <class Check, class Read>
bool store_call(const char* identifier, unsigned short board, const char* what, read_kind kind,
                Check check, Read read) {
    return store_call(identifier, board, what, kind, check, read,
                      [](board_data&) { return false; });
}

}  // namespace

data_read_probe::data_read_probe() {
    probing = true;
}
data_read_probe::~data_read_probe() {
    probing = false;
}
bool data_read_probe::active() {
    return probing;
}

// ============================================================================
// Exported shells
// ============================================================================

bool getData(const char* id, unsigned short board, unsigned long* data, unsigned int* spectrum_id,
             statistics* stats, unsigned int* size) {
    return int_getData(id, board, data, spectrum_id, stats, size);
}
bool getLiveDataMap(const char* id, unsigned short board, unsigned short* data,
                    unsigned int* spectrum_id, statistics* stats, unsigned int* size) {
    return int_getLiveDataMap(id, board, data, spectrum_id, stats, size);
}
bool getListWaveData(const char* id, unsigned short board, unsigned long* data,
                     unsigned long* second_data, unsigned int* spectrum_id, statistics* stats,
                     unsigned int* size) {
    return int_getListWaveData(id, board, data, second_data, spectrum_id, stats, size);
}
bool getWaveData(const char* id, unsigned short board, unsigned short* data, unsigned int* size) {
    return int_getWaveData(id, board, data, size);
}
bool getAvailableData(const char* id, unsigned short board, unsigned int* count) {
    return int_getAvailableData(id, board, count);
}
bool getAllData(const char* id, unsigned short board, unsigned short* data,
                unsigned int* spectrum_ids, double* rates, unsigned long* counters,
                unsigned int* size, unsigned int* count) {
    return int_getAllData(id, board, data, spectrum_ids, rates, counters, size, count);
}
bool isLastDataReceived(const char* id, unsigned short board, bool* received) {
    return int_isLastDataReceived(id, board, received);
}
bool isTransmissionEnded(const char* id, unsigned short board, bool* ended) {
    return int_isTransmissionEnded(id, board, ended);
}

// ============================================================================
// Bodies
// ============================================================================

namespace {

// The three reads that hand out data with an id and statistics: the frame,
// the required outputs, and the conversion of the board's statistics.
template <class Element, class Read, class Convert>
bool read_with_statistics(const char* identifier, unsigned short board, const char* what,
                          Element* data, unsigned int* spectrum_id, statistics* stats,
                          unsigned int* size, Read read, Convert convert) {
    return store_call(
        identifier, board, what, read_kind::data,
        [&] {
            require(spectrum_id, "spectrum_id");
            require(stats, "stats");
            require(size, "size");
            require(data, "data");
        },
        [&](board_data& store) {
            adv_stats board_stats{};
            read(store, *spectrum_id, board_stats, *size);
            *stats = convert(board_stats);
            VXN_LOG("Functions", DBG) << "Functions. "
                                      << "Get data function returns " << identifier
                                      << ", board: " << board << ", id: " << *spectrum_id << ".";
        });
}

}  // namespace

bool int_getData(const char* identifier, unsigned short board, unsigned long* data,
                 unsigned int* spectrum_id, statistics* stats, unsigned int* size) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Get data function " << show_text(identifier)
                              << ", board: " << board;
    return read_with_statistics(
        identifier, board, "getLiveData: Board", data, spectrum_id, stats, size,
        [&](board_data& store, unsigned int& id, adv_stats& s, unsigned int& n) {
            store.getLiveData(data, id, s, n);
        },
        to_statistics);
}

bool int_getListWaveData(const char* identifier, unsigned short board, unsigned long* data,
                         unsigned long* second_data, unsigned int* spectrum_id, statistics* stats,
                         unsigned int* size) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Get data function for list wave mode " << show_text(identifier)
                              << ", board: " << board;
    return read_with_statistics(
        identifier, board, "getLiveData: Board", data, spectrum_id, stats, size,
        [&](board_data& store, unsigned int& id, adv_stats& s, unsigned int& n) {
            store.getLiveListWaveData(data, second_data, id, s, n);
        },
        to_statistics);
}

bool int_getLiveDataMap(const char* identifier, unsigned short board, unsigned short* data,
                        unsigned int* spectrum_id, statistics* stats, unsigned int* size) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Get data function " << show_text(identifier)
                              << ", board: " << board;
    return read_with_statistics(
        identifier, board, "getLiveDataMap: Board", data, spectrum_id, stats, size,
        [&](board_data& store, unsigned int& id, adv_stats& s, unsigned int& n) {
            store.getLiveDataMap(data, id, s, n);
        },
        to_map_statistics);
}

bool int_getWaveData(const char* identifier, unsigned short board, unsigned short* data,
                     unsigned int* size) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Get wave data function " << show_text(identifier)
                              << ", board: " << board;
    return store_call(
        identifier, board, "getWaveData: Board", read_kind::data,
        [&] {
            require(size, "size");
            require(data, "data");
        },
        [&](board_data& store) {
            store.getWaveData(data, *size);
            VXN_LOG("Functions", DBG)
                << "Functions. "
                << "Get wave data function returns " << identifier << ", board: " << board << ".";
        },
        // The buffer is handed out whole, received or not.
        [](board_data& store) { return store.wave_fill() == 0; });
}

bool int_getAvailableData(const char* identifier, unsigned short board, unsigned int* count) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Get available data function " << show_text(identifier)
                              << ", board: " << board;
    return store_call(
        identifier, board, "getAvailableData: Board", read_kind::state,
        [&] { require(count, "count"); },
        [&](board_data& store) {
            store.getAvailableData(*count);
            VXN_LOG("Functions", DBG) << "Functions. "
                                      << "Get available data function returns " << identifier
                                      << ", board: " << board << ", data_nb: " << *count;
        });
}

bool int_getAllData(const char* identifier, unsigned short board, unsigned short* data,
                    unsigned int* spectrum_ids, double* rates, unsigned long* counters,
                    unsigned int* size, unsigned int* count) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Get all data function " << show_text(identifier)
                              << ", board: " << board;
    return store_call(
        identifier, board, "getAllData: Board", read_kind::data,
        [&] {
            require(count, "count");
            require(size, "size");
            require(data, "data");
            require(spectrum_ids, "spectrum_ids");
            require(rates, "rates");
            require(counters, "counters");
        },
        [&](board_data& store) {
            unsigned int& n = *count;
            // The statistics room is bounded by what the store holds, not by
            // what the caller asks for. Asking one more than the store holds
            // keeps the board's own refusal (60) and its order of checks;
            // should the store grow meanwhile, the board hands out no more
            // than the room.
            unsigned int held = 0;
            try {
                store.getAvailableData(held);
            } catch (const std::domain_error&) {
                held = 0;  // the board refuses the mode itself, below
            }
            const unsigned int room = std::min(n, held + 1);
            auto stats = std::make_unique<adv_stats[]>(room);
            unsigned int handed = room;
            try {
                store.getAllData(data, spectrum_ids, stats.get(), *size, handed);
            } catch (...) {
                if (handed != room) {
                    n = handed;  // some were handed out before the failure
                }
                throw;
            }
            n = handed;
            // The board never hands out more than it was given room for.
            fill_all_data_arrays(stats.get(), std::min(n, room), rates, counters);
            VXN_LOG("Functions", DBG)
                << "Functions. "
                << "Get all data function returns " << identifier << ", board: " << board
                << " data_nb: " << n << ", id: " << static_cast<const void*>(spectrum_ids) << ".";
        });
}

bool int_isLastDataReceived(const char* identifier, unsigned short board, bool* received) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "int_isLastDataReceived " << show_text(identifier)
                              << ", board: " << board;
    return store_call(
        identifier, board, "is_transmission_ended: Board", read_kind::state,
        [&] { require(received, "received"); },
        [&](board_data& store) {
            store.isLastDataReceived(*received);
            VXN_LOG("Functions", DBG)
                << "Functions. "
                << "transmissionEnded function returns " << identifier << ", board: " << board
                << ", LastDataReceived: " << *received;
        });
}

bool int_isTransmissionEnded(const char* identifier, unsigned short board, bool* ended) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Get available data function " << show_text(identifier)
                              << ", board: " << board;
    return store_call(
        identifier, board, "is_transmission_ended: Board", read_kind::state,
        [&] { require(ended, "ended"); },
        [&](board_data& store) {
            store.isTransmissionEnded(*ended);
            VXN_LOG("Functions", DBG) << "Functions. "
                                      << "transmissionEnded function returns " << identifier
                                      << ", board: " << board << ", transmissionEnded: " << *ended;
        });
}
