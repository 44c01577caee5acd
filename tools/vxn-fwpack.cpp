// vxn-fwpack: seals an FPGA configuration file into a firmware container that
// libVXN_DPP accepts (load_new_firmware), or checks that a container opens.

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "VXN_DPP.h"
#include "exceptions.h"
#include "firmware_file.h"

namespace fw = vxn::firmware;

namespace {

// Exit status 1 means a seal or check failed and 2 a usage error; a --help or --version that CLI11
// ends with status 0 still returns 0.
constexpr int status_failure = 1;
constexpr int status_usage = 2;

// These are the tool's own errors: main prints the message after "vxn-fwpack: " and returns
// status_failure.
class failure : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the file as raw bytes. An open failure or a hard read error (badbit) throws failure, while
// an empty file gives "".
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw failure("cannot open " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        throw failure("cannot read " + path);
    return bytes.str();
}

void write_whole(const std::string& path, const std::string& bytes) {
    // The stream is checked only after close(), so a failing flush of buffered bytes is caught as
    // well as a failing write.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw failure("cannot write " + path);
}

std::string part_of(const std::string& bitstream) {
    // A bitstream too short to hold the part field gives "", which never equals part_name, so main
    // refuses it unless --any-part is given.
    if (bitstream.size() < fw::part_offset + fw::part_length)
        return "";
    return bitstream.substr(fw::part_offset, fw::part_length);
}

// What programming this image does, for a person reading it.
std::string describe(const fw::word_image& image) {
    const std::size_t data = image.length - fw::header_bytes;  // pack() refuses a header alone
    // Pages are rounded up: an image length of 1000 gives (1000 + 10 + 255) / 256 = 1265 / 256 = 4
    // pages.
    const std::size_t pages = (image.length + 10 + 255) / 256;
    std::ostringstream text;
    text << fw::part_name << ", " << data << " bytes of configuration, " << pages << " flash pages";
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Seals an FPGA configuration file (a bitstream for the boards' " +
                 std::string(fw::part_name) +
                 ") into a firmware container for load_new_firmware, or checks a container.\n"
                 "The passphrase is --passphrase, else the environment variable " +
                 std::string(fw::passphrase_variable) +
                 " when set and not empty, else the library's own."};
    app.set_version_flag("--version", "vxn-fwpack " + std::to_string(VXN_DPP_VERSION_MAJOR) + "." +
                                          std::to_string(VXN_DPP_VERSION_MINOR) + "." +
                                          std::to_string(VXN_DPP_VERSION_MICRO));
    std::string input, output, passphrase;
    bool any_part = false, check = false;
    app.add_option("input", input, "bitstream to seal (with --check: container to open)")
        ->required();
    app.add_option("output", output, "container to write");
    app.add_option("--passphrase", passphrase, "passphrase of the container");
    app.add_flag("--any-part", any_part,
                 "seal a bitstream made for another FPGA as well (for tests: the library refuses "
                 "to program it)");
    app.add_flag("--check", check, "open the container INPUT and describe what it would program");
    try {
        app.parse(argc, argv);
        // Exactly one of --check and an output file is needed: --check with an output, or neither,
        // raises a ValidationError that the handler below treats like any parse error.
        if (check == !output.empty())
            throw CLI::ValidationError(check ? "--check takes no output file"
                                             : "an output file is required");
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the error; any nonzero status becomes
        // status_usage.
        const int status = app.exit(e);
        return status == 0 ? 0 : status_usage;
    }

    // When no --passphrase is given, or an empty one, the passphrase is built by fw::passphrase
    // from the two builtin halves.
    if (passphrase.empty())
        passphrase = fw::passphrase(fw::builtin_first_half, fw::builtin_second_half);
    try {
        if (check) {
            // Check mode runs the same configuration_fault test as sealing, so a container whose
            // bitstream the library would refuse fails the check.
            const std::string bitstream = fw::unseal_file(input, passphrase);
            const std::string fault = fw::configuration_fault(bitstream);
            if (!fault.empty())
                throw failure(input + ": the bitstream it holds " + fault +
                              "; the library refuses to program it");
            // Packing the unsealed bitstream gives the image length that describe() reports.
            std::cout << input << ": " << describe(fw::pack(bitstream)) << "\n";
            return 0;
        }
        const std::string bitstream = read_whole(input);
        // Refused whatever the part: such a container can only fail later, on
        // the site, when the boards are to be programmed.
        const std::string fault = fw::configuration_fault(bitstream);
        if (!fault.empty())
            throw failure(input + " " + fault + "; nothing sealed");
        const std::string part = part_of(bitstream);
        // A wrong part is refused unless --any-part is given. With --any-part the size warning
        // below is skipped, because it applies only to part_name.
        if (part != fw::part_name && !any_part)
            throw failure(input + " is not a bitstream for " + fw::part_name + " (part: \"" + part +
                          "\"); --any-part seals it all the same");
        // This is only a warning: the container is still written, and the status stays 0.
        if (part == fw::part_name && fw::pack(bitstream).length + 10 > fw::erased_bytes)
            std::cerr << "vxn-fwpack: warning: " << input
                      << " is larger than the 960 KiB the library erases; it refuses to "
                         "program it\n";
        // seal() runs before the output is opened, so a seal that throws leaves an existing output
        // file untouched.
        write_whole(output, fw::seal(bitstream, passphrase));
        std::cout << output << ": sealed " << bitstream.size() << " bytes of " << input << "\n";
        return 0;
    } catch (const failure& e) {
        std::cerr << "vxn-fwpack: " << e.what() << "\n";
    } catch (const file_not_found&) {
        std::cerr << "vxn-fwpack: no such file: " << input << "\n";
    } catch (const bit_error&) {
        std::cerr << "vxn-fwpack: " << input << " is not a firmware file for " << fw::part_name
                  << "\n";
    } catch (const std::out_of_range&) {
        std::cerr << "vxn-fwpack: " << input << " is larger than the flash holds\n";
    } catch (const firmware_unreadable& e) {
        std::cerr << "vxn-fwpack: " << input << ": " << e.what()
                  << " (wrong passphrase, or not a firmware container)\n";
    }
    return status_failure;
}
