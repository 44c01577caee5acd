// Firmware files: an FPGA configuration file sealed in a passphrase-based,
// authenticated container, and the 32-bit word image that flash programming
// writes. Everything here is pure: bytes in, bytes or words out, failures as
// exceptions; no registry, no lock, no board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vxn::firmware {

// Size of the word image: the whole flash the configuration may occupy.
constexpr std::size_t image_bytes = 0x400000;
// Flash programming erases this much and refuses an image that reaches
// further (it would be programmed over unerased sectors).
constexpr std::size_t erased_bytes = 0xF0000;
// The configuration data follows a 107-byte bitstream header; bytes 64-74 of
// the header name the FPGA part.
constexpr std::size_t header_bytes = 107;
constexpr std::size_t part_offset = 64;
constexpr const char part_name[] = "slx25ftg256";
constexpr std::size_t part_length = sizeof(part_name) - 1;
// A header written by the FPGA tools ends with the key byte 'e' and, in its
// last four bytes, the length of the configuration data that follows, most
// significant byte first.
constexpr std::size_t length_key_offset = 102;
constexpr char length_key = 'e';
static_assert(length_key_offset + 1 + 4 == header_bytes, "the length field ends the header");

// The environment variable whose value, when set and not empty, replaces the
// built-in passphrase, for sites whose firmware files were sealed with their
// own.
constexpr const char passphrase_variable[] = "VXN_DPP_FIRMWARE_PASSPHRASE";

// The two halves of the built-in passphrase (64 letters and digits each).
extern const char* const builtin_first_half;
extern const char* const builtin_second_half;

// The passphrase to open firmware files with: the value of
// VXN_DPP_FIRMWARE_PASSPHRASE if it is set and not empty now, else the two
// halves joined, first half first.
std::string passphrase(const std::string& first_half, const std::string& second_half);

struct word_image {
    // image_bytes / 4 words, 0xFFFFFFFF where the configuration data ends.
    std::vector<uint32_t> words;
    // Length of the decrypted file (header included), in bytes.
    std::size_t length = 0;
};

// What keeps a decrypted bitstream file from being programmed, as a sentence
// for a person ("holds no configuration data ..."), or empty when nothing
// does. The header must be followed by configuration data, and where the
// header declares its length, by exactly that many bytes. A header without
// the length key declares nothing; it is taken as it is.
std::string configuration_fault(const std::string& decrypted);

// Packs a decrypted bitstream file: configuration byte j becomes byte j of
// the image, most significant byte of each word first, 0xFF where nothing
// was given. Throws bit_error for a file shorter than the part name's end,
// made for another part or with a configuration_fault(), std::out_of_range
// when the configuration data does not fit the image.
word_image pack(const std::string& decrypted);

// Opens a container made with `passphrase`. Throws firmware_unreadable:
// wrong_passphrase for another passphrase, altered for altered contents,
// unreadable for what is no container.
std::string unseal(const std::string& sealed, const std::string& passphrase);

// Seals `plain` into a container that unseal() opens with the same
// passphrase.
std::string seal(const std::string& plain, const std::string& passphrase);

// Reads and opens the firmware file at `path`: the decrypted bitstream file.
// Throws file_not_found when there is no such file, bit_error when it is not
// a regular file or is too large to hold an image, Crypto++'s exceptions when
// it cannot be read or opened.
std::string unseal_file(const std::string& path, const std::string& passphrase);

// Reads, opens and packs the firmware file at `path`: what unseal_file() and
// pack() throw.
word_image read_file(const std::string& path, const std::string& passphrase);

}  // namespace vxn::firmware
