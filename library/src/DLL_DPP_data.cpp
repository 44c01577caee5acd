// The data functions: spectra, map spectra, waveforms and events out of the
// boards' stores.
#include <cstring>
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
// that stayed locked is a failure, though: its outputs hold nothing new.
//
// After a loss (bytes of the chain were thrown away since the store was last
// cleared: its connection was lost, or it was reset), the first read that
// gets through tells the application once, with EC_COMMUNICATION: what it
// returns arrived before the loss, and a read that finds nothing fails
// rather than return zeros that would pass for data. `nothing` tells whether
// the read found nothing.
template <class Read, class Nothing>
bool read_store(board_data& store, Read read, Nothing nothing) {
    bool found = true;
    try {
        read();
        found = !nothing();
    } catch (const std::underflow_error& e) {
        if (std::strcmp(e.what(), "Lock error.") == 0) {
            globals::set_last_error(EC_DATA_LOCK);
            return false;
        }
        found = false;
    }
    if (store.take_loss()) {
        VXN_LOG("Functions", WAR) << "Functions. Data read after a loss of data in flight. "
                                  << (found ? "Data kept from before it returned."
                                            : "Nothing kept from before it.");
        globals::set_last_error(EC_COMMUNICATION);
        return found;
    }
    return true;
}

template <class Read>
bool read_store(board_data& store, Read read) {
    return read_store(store, read, [] { return false; });
}

}  // namespace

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
    return api_call(
        false,
        [&] {
            auto& id = require(spectrum_id, "spectrum_id");
            auto& out = require(stats, "stats");
            auto& n = require(size, "size");
            require(data, "data");
            const auto store = store_of(identifier, board, what);
            return read_store(*store, [&] {
                adv_stats board_stats{};
                read(*store, id, board_stats, n);
                out = convert(board_stats);
                VXN_LOG("Functions", DBG) << "Functions. "
                                          << "Get data function returns " << identifier
                                          << ", board: " << board << ", id: " << id << ".";
            });
        },
        listing(caught::data));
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
    return api_call(
        false,
        [&] {
            auto& n = require(size, "size");
            require(data, "data");
            const auto store = store_of(identifier, board, "getWaveData: Board");
            return read_store(
                *store,
                [&] {
                    store->getWaveData(data, n);
                    VXN_LOG("Functions", DBG) << "Functions. "
                                              << "Get wave data function returns " << identifier
                                              << ", board: " << board << ".";
                },
                // The buffer is handed out whole, received or not.
                [&] { return store->wave_fill() == 0; });
        },
        listing(caught::data));
}

bool int_getAvailableData(const char* identifier, unsigned short board, unsigned int* count) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Get available data function " << show_text(identifier)
                              << ", board: " << board;
    return api_call(
        false,
        [&] {
            auto& n = require(count, "count");
            const auto store = store_of(identifier, board, "getAvailableData: Board");
            return read_store(*store, [&] {
                store->getAvailableData(n);
                VXN_LOG("Functions", DBG) << "Functions. "
                                          << "Get available data function returns " << identifier
                                          << ", board: " << board << ", data_nb: " << n;
            });
        },
        listing(caught::data));
}

bool int_getAllData(const char* identifier, unsigned short board, unsigned short* data,
                    unsigned int* spectrum_ids, double* rates, unsigned long* counters,
                    unsigned int* size, unsigned int* count) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Get all data function " << show_text(identifier)
                              << ", board: " << board;
    return api_call(
        false,
        [&] {
            auto& n = require(count, "count");
            auto& bins = require(size, "size");
            require(data, "data");
            require(spectrum_ids, "spectrum_ids");
            require(rates, "rates");
            require(counters, "counters");
            const auto store = store_of(identifier, board, "getAllData: Board");
            return read_store(*store, [&] {
                // The statistics room is bounded by what the store holds, not by what
                // the caller asks for. Asking one more than the store holds keeps the
                // board's own refusal (60) and its order of checks; should the store
                // grow meanwhile, the board hands out no more than the room.
                unsigned int held = 0;
                try {
                    store->getAvailableData(held);
                } catch (const std::domain_error&) {
                    held = 0;  // the board refuses the mode itself, below
                }
                unsigned int room = n;
                if (room > held) {
                    room = held + 1;
                }
                auto stats = std::make_unique<adv_stats[]>(room);
                unsigned int handed = room;
                try {
                    store->getAllData(data, spectrum_ids, stats.get(), bins, handed);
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
                    << " data_nb: " << n << ", id: " << static_cast<const void*>(spectrum_ids)
                    << ".";
            });
        },
        listing(caught::data));
}

bool int_isLastDataReceived(const char* identifier, unsigned short board, bool* received) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "int_isLastDataReceived " << show_text(identifier)
                              << ", board: " << board;
    return api_call(
        false,
        [&] {
            auto& out = require(received, "received");
            const auto store = store_of(identifier, board, "is_transmission_ended: Board");
            return read_store(*store, [&] {
                store->isLastDataReceived(out);
                VXN_LOG("Functions", DBG) << "Functions. "
                                          << "transmissionEnded function returns " << identifier
                                          << ", board: " << board << ", LastDataReceived: " << out;
            });
        },
        listing(caught::data));
}

bool int_isTransmissionEnded(const char* identifier, unsigned short board, bool* ended) {
    VXN_LOG("Functions", DBG) << "Functions. "
                              << "Get available data function " << show_text(identifier)
                              << ", board: " << board;
    return api_call(
        false,
        [&] {
            auto& out = require(ended, "ended");
            const auto store = store_of(identifier, board, "is_transmission_ended: Board");
            return read_store(*store, [&] {
                store->isTransmissionEnded(out);
                VXN_LOG("Functions", DBG) << "Functions. "
                                          << "transmissionEnded function returns " << identifier
                                          << ", board: " << board << ", transmissionEnded: " << out;
            });
        },
        listing(caught::data));
}
