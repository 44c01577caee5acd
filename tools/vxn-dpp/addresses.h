// The addresses and numbers of vxn-dpp's command lines, checked before the
// library is touched: a malformed address would otherwise be looked for in
// the registry until the time-out, and a number out of range would wrap.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace vxntool {

// True for a dotted IPv4 address: four decimal numbers 0 to 255, without
// signs, spaces or leading zeros (which some parsers read as octal).
bool is_dotted_ipv4(const std::string& text);

// Why `text` is no master address, or "" when it is one. With `several`,
// `text` may name several chains joined by '|', each of them checked.
std::string address_fault(const std::string& text, bool several);

// The chains of an address argument: the pieces between '|'.
std::vector<std::string> split_addresses(const std::string& text);

// A CLI11 check of address_fault().
CLI::Validator address_check(bool several);

// A number from `min` to `max`. NaN is refused, which CLI::Range lets
// through (it only refuses a number below `min` or above `max`, and NaN is
// neither).
CLI::Validator number_from(double min, double max);

// "all" or a board index from 0 to `max`.
CLI::Validator board_choice(unsigned int max);

// The range of every --timeout, in seconds.
constexpr double max_timeout_s = 3600;

}  // namespace vxntool
