// The bodies of the exported functions. Each exported function f is a shell
// over int_f; the Python module calls the same bodies.
#pragma once

#include "VXN_DPP.h"

// Declares the bodies behind each exported call: lifecycle, chain discovery, board configuration,
// acquisition starts, firmware loading and data reads. int_InitLibrary starts the LAN resolver and
// the data dispatcher, then waits for a resolving cycle that began after initialisation;
// int_CloseLibrary stops the resolver first, because a running cycle still needs the dispatcher,
// then closes the devices. The bool bodies shown return false on failure and leave a code for
// int_getLastError, which works in any library state.
bool int_InitLibrary();
// Marks closing both before and after taking the lifecycle lock, because an InitLibrary that ends
// meanwhile lifts the mark. Returns false with EC_NOT_INITIALIZED when the library is not
// initialised, or EC_CLOSE_FAILED when the devices fail to close; in that second case the library
// is still left uninitialised.
bool int_CloseLibrary();
bool int_getLastError(unsigned short* code);
bool int_resetLastError();
// size is read and written: a five-character version needs at least 6. A smaller size is set to 6,
// EC_BUFFER_TOO_SMALL is left and buffer is not touched, so a null buffer can probe the size.
bool int_libVersion(char* buffer, unsigned int* size);
bool int_get_dev_number(unsigned short* count);
// A size under 16 is refused first. With three chains, index 5 comes back as 3 with
// EC_OUT_OF_RANGE. A 20-character identifier sets size to 21 and fails rather than being cut.
bool int_get_ids(char* buffer, unsigned short* index, unsigned short* size);
bool int_get_boards_in_chain(const char* identifier, unsigned short* boards);
// The flag is stored either way; true wakes the resolver and false puts it asleep, when a resolver
// exists.
bool int_autoScanSlaves(bool enable);
bool int_add_to_query(const char* address);
bool int_remove_from_query(const char* address);
// An address that is not IP text fails as an invalid argument, not as a system error.
bool int_flush_local_eth_conn(const char* address);
// Runs without the API lock and checks again after each resolver cycle or poll slice. An address
// neither queried nor reached fails at once with EC_UNKNOWN_IDENTIFIER. A reached chain still not
// ready at the deadline fails with EC_COMMUNICATION, and a zero timeout makes one check.
bool int_wait_chain_ready(const char* identifier, unsigned int timeout_ms, unsigned short* boards);

bool int_register_callback(vxn_dpp_callback callback);
unsigned int int_getFirmware(const char* identifier, unsigned short board);
unsigned int int_isRunning_system(const char* identifier, unsigned short board);
unsigned int int_disableBoard(const char* identifier, unsigned short board, bool disable);
unsigned int int_configure(const char* identifier, unsigned short board, configuration cfg);
unsigned int int_configure_gating(const char* identifier, int raw_mode, unsigned short board);
unsigned int int_configure_input(const char* identifier, unsigned short board, int raw_mode);
unsigned int int_configure_emulator(const char* identifier, unsigned short board, bool on);
unsigned int int_configure_offset(const char* identifier, unsigned short board,
                                  configuration_offset offset);
unsigned int int_configure_timestamp_delay(const char* identifier, unsigned short board,
                                           unsigned short delay, unsigned short second);
unsigned int int_advanced_configure(const char* identifier, unsigned short board,
                                    unsigned short address, unsigned int data);
unsigned int int_advanced_read(const char* identifier, unsigned short board,
                               unsigned short address);
unsigned int int_global_reset(const char* identifier);
bool int_clear_chain(const char* identifier);
bool int_clear_board(const char* identifier, unsigned short board);
unsigned int int_start(const char* identifiers, double seconds, unsigned short spect_depth);
unsigned int int_start_map(const char* identifiers, unsigned int sp_time, unsigned int points,
                           unsigned short spect_depth);
unsigned int int_start_list(const char* identifiers, double seconds);
unsigned int int_start_listwave(const char* identifiers, double seconds, unsigned short dec_ratio,
                                unsigned short length, unsigned short wave_extra);
unsigned int int_start_waveform(const char* identifiers, unsigned short mode,
                                unsigned short dec_ratio, unsigned int trig_mask,
                                unsigned int trig_level, double seconds, unsigned short length);
unsigned int int_stop(const char* identifiers);

unsigned int int_load_firmware(const char* identifier, bool flag, const char* path,
                               unsigned short board);
unsigned int int_load_new_firmware(const char* identifiers, const char* path, unsigned short board);
unsigned int int_write_IP_configuration(const char* identifier, const char* ip, const char* mask,
                                        const char* gateway);
bool int_get_load_fw_progress(double* progress);

bool int_getData(const char* identifier, unsigned short board, unsigned long* data,
                 unsigned int* spectrum_id, statistics* stats, unsigned int* size);

// While one lives, the data reads of its thread leave what a read tells once
// (a loss of data in flight, data a board lost) for the next read: a check
// made with a read of nothing before the real read (the Python module's,
// before it allocates for a large request) must not take it from the read
// whose caller is told.
class data_read_probe {
  public:
    data_read_probe();
    ~data_read_probe();
    data_read_probe(const data_read_probe&) = delete;
    data_read_probe& operator=(const data_read_probe&) = delete;
    static bool active();
};
bool int_getLiveDataMap(const char* identifier, unsigned short board, unsigned short* data,
                        unsigned int* spectrum_id, statistics* stats, unsigned int* size);
bool int_getListWaveData(const char* identifier, unsigned short board, unsigned long* data,
                         unsigned long* second_data, unsigned int* spectrum_id, statistics* stats,
                         unsigned int* size);
bool int_getWaveData(const char* identifier, unsigned short board, unsigned short* data,
                     unsigned int* size);
bool int_getAvailableData(const char* identifier, unsigned short board, unsigned int* count);
bool int_getAllData(const char* identifier, unsigned short board, unsigned short* data,
                    unsigned int* spectrum_ids, double* rates, unsigned long* counters,
                    unsigned int* size, unsigned int* count);
bool int_isLastDataReceived(const char* identifier, unsigned short board, bool* received);
bool int_isTransmissionEnded(const char* identifier, unsigned short board, bool* ended);

// The library version text, from the version header the build makes.
inline constexpr const char* library_version = VXN_DPP_VERSION_STRING;
