/*
 * Gives the chain interface its shared constructor and the default bodies of its optional
 * operations. Each default throws fw_unsupported instead of returning a result, so an
 * implementation overrides only the operations it has and a caller learns of a missing one by that
 * exception.
 */
#include "boards.h"

// Only the identifier is stored, for get_serial; an implementation answers getCommProtocol from
// its own state.
boards::boards(std::string identifier, bool /*comm_protocol: kept by the chain*/)
    : identifier_(std::move(identifier)) {}

// Releases this object's share of the connection; closing it is CloseCommPort's work.
boards::~boards() = default;

// What a chain that does not have an operation answers.

boards::result boards::is_running(unsigned short) {
    throw fw_unsupported();
}

boards::result boards::disableBoard(unsigned short, bool) {
    throw fw_unsupported();
}

boards::result boards::config_MCA(unsigned short, unsigned int, unsigned int, unsigned int,
                                  unsigned short) {
    throw fw_unsupported();
}

boards::result boards::start() {
    throw fw_unsupported();
}

boards::result boards::stop() {
    throw fw_unsupported();
}

// With no result to return, the exception is the only way these void operations refuse.
void boards::clear_chain() {
    throw fw_unsupported();
}

void boards::clear_board(unsigned short) {
    throw fw_unsupported();
}

void boards::set_waveform(unsigned short&, unsigned int&, unsigned int&, unsigned short&) {
    throw fw_unsupported();
}

void boards::set_list_waveform(unsigned short&, unsigned int&, unsigned int&, unsigned short&,
                               unsigned short&) {
    throw fw_unsupported();
}

boards::result boards::config_DPP(unsigned short, unsigned short, unsigned int) {
    throw fw_unsupported();
}

unsigned int boards::read_DPP(unsigned short, unsigned short) {
    throw fw_unsupported();
}

boards::result boards::configure(unsigned short, configuration) {
    throw fw_unsupported();
}

boards::result boards::configure_gating(unsigned short, GatingMode) {
    throw fw_unsupported();
}

boards::result boards::configure_input(unsigned short, InputMode) {
    throw fw_unsupported();
}

boards::result boards::configure_emulator(unsigned short, bool) {
    throw fw_unsupported();
}

boards::result boards::configure_offset(unsigned short, configuration_offset) {
    throw fw_unsupported();
}

boards::result boards::configure_timestamp_delay(unsigned short, unsigned short, unsigned short) {
    throw fw_unsupported();
}

// Refuses for any chain that does not override it, not only those reached over TCP/IP.
boards::result boards::load_firmware(bool, std::string, unsigned short) {
    throw fw_unsupported();
}

boards::result boards::flash_firmware(std::string, unsigned short) {
    throw fw_unsupported();
}

boards::result boards::write_IP_configuration(std::vector<unsigned char>,
                                              std::vector<unsigned char>,
                                              std::vector<unsigned char>,
                                              std::vector<unsigned char>) {
    throw fw_unsupported();
}
