// Compiled against the library's own units (linked statically, like
// vxn-fwpack): the checks are the library's, not a copy of them.
#include "firmware_check.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "exceptions.h"
#include "firmware_file.h"

namespace vxntool {

namespace {

namespace fw = vxn::firmware;

std::string part_of(const std::string& bitstream) {
    if (bitstream.size() < fw::part_offset + fw::part_length)
        return "";
    return bitstream.substr(fw::part_offset, fw::part_length);
}

// What a decrypted bitstream lacks for the library's packing.
std::string bitstream_fault(const std::string& bitstream) {
    const std::string part = part_of(bitstream);
    if (!part.empty() && part != fw::part_name)
        return "was built for another FPGA (part \"" + part + "\"; the boards' FPGA is " +
               fw::part_name + ")";
    const std::string fault = fw::configuration_fault(bitstream);
    if (!fault.empty())
        return "is truncated or padded: the bitstream it holds " + fault;
    try {
        fw::pack(bitstream);
    } catch (const bit_error&) {
        return std::string("holds no bitstream for ") + fw::part_name;
    } catch (const std::out_of_range&) {
        return "holds a bitstream larger than the flash";
    }
    return "";
}

// A file that does not open with the passphrase in use: a container sealed
// with another one cannot be told from a file that is no container at all,
// unless the file is a bitstream itself or opens with the other passphrase
// the library knows.
std::string passphrase_fault(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (part_of(raw) == fw::part_name)
        return "is not a firmware container but a bitstream: seal it with vxn-fwpack first";
    const char* site = std::getenv(fw::passphrase_variable);
    if (site == nullptr || site[0] == '\0')
        return std::string(
                   "is not a firmware container, or was sealed with another passphrase "
                   "than the library's own (") +
               fw::passphrase_variable + " gives a site's)";
    try {
        fw::unseal(raw, std::string(fw::builtin_first_half) + fw::builtin_second_half);
        return std::string("was sealed with the library's own passphrase, not with the one ") +
               fw::passphrase_variable + " gives";
    } catch (const firmware_unreadable&) {
    }
    return std::string(
               "is not a firmware container, or was sealed with another passphrase than "
               "the one ") +
           fw::passphrase_variable + " gives";
}

// The fault of a container the library refuses, in words.
std::string fault_text(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0)
        return "is empty";
    std::string bitstream;
    try {
        bitstream =
            fw::unseal_file(path, fw::passphrase(fw::builtin_first_half, fw::builtin_second_half));
    } catch (const file_not_found&) {
        return "does not exist";
    } catch (const bit_error&) {
        return "is not a regular file, or is larger than any firmware container";
    } catch (const firmware_unreadable& e) {
        using cause = firmware_unreadable::cause;
        switch (e.why()) {
            case cause::altered:
                return "has been altered: its contents fail the container's check";
            case cause::unreadable:
                // The passphrase check at its start passed (it would have
                // failed first), so the rest is missing or damaged.
                return std::string(
                           "is truncated or damaged: it opens with the passphrase, but its sealed "
                           "contents end early (") +
                       e.what() + ")";
            case cause::wrong_passphrase:
                return passphrase_fault(path);
        }
    }
    const std::string fault = bitstream_fault(bitstream);
    return fault.empty() ? "cannot be programmed" : fault;
}

}  // namespace

FirmwareFault firmware_fault(const std::string& path) {
    FirmwareFault fault;
    try {
        // What the library's programming task does first.
        fw::read_file(path, fw::passphrase(fw::builtin_first_half, fw::builtin_second_half));
        return fault;
    } catch (...) {
        fault.code = static_cast<unsigned short>(
            vxn::code_for(vxn::current_failure(), {vxn::error_site::task}));
    }
    fault.text = fault_text(path);
    return fault;
}

}  // namespace vxntool
