#include "firmware_file.h"

#include <cryptopp/default.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "exceptions.h"

namespace vxn::firmware {

// Every firmware file this library has ever accepted was sealed with this
// passphrase; changing it would make them unreadable.
const char* const builtin_first_half =
    "6MPok3YksIEmIVNQSSUX1yCwuqsvl8I2M3orXBP86kfMF2pA4UsnNBakgvYym5qV";
const char* const builtin_second_half =
    "CxdIHJbolYJOE2NzV3uECjJIZYBjIUMQxjBw30t5bZL9KZhYzUPCeYFhgkCdvXhw";

std::string passphrase(const std::string& first_half, const std::string& second_half) {
    // Read at every use: a program may set it after the library was loaded.
    const char* site = std::getenv(passphrase_variable);
    if (site != nullptr && site[0] != '\0')
        return site;
    return first_half + second_half;
}

std::string configuration_fault(const std::string& decrypted) {
    // A header alone would still have the whole erased area erased, and the
    // board would be left without a configuration to start from.
    if (decrypted.size() <= header_bytes)
        return "holds no configuration data after its " + std::to_string(header_bytes) +
               "-byte header";
    if (decrypted[length_key_offset] != length_key)
        return "";
    // A bitstream cut short, or with bytes appended, before it was sealed
    // opens and looks like any other: only the length its header declares
    // tells.
    const auto* field =
        reinterpret_cast<const unsigned char*>(decrypted.data()) + length_key_offset + 1;
    std::size_t declared = 0;
    for (int k = 0; k < 4; ++k) declared = (declared << 8) | field[k];
    const std::size_t held = decrypted.size() - header_bytes;
    if (declared != held)
        return "declares " + std::to_string(declared) + " bytes of configuration data but holds " +
               std::to_string(held);
    return "";
}

word_image pack(const std::string& decrypted) {
    if (decrypted.size() < part_offset + part_length ||
        decrypted.compare(part_offset, part_length, part_name) != 0 ||
        !configuration_fault(decrypted).empty())
        throw bit_error();
    const std::size_t data = decrypted.size() - header_bytes;
    if (data > image_bytes)
        throw std::out_of_range("firmware image");
    word_image image;
    image.length = decrypted.size();
    image.words.assign(image_bytes / 4, 0xFFFFFFFFu);
    const auto* bytes = reinterpret_cast<const unsigned char*>(decrypted.data()) + header_bytes;
    for (std::size_t j = 0; j < data; ++j) {
        // Clearing the byte's place first leaves 0xFF in the places of a
        // partial last word.
        const unsigned shift = 8 * (3 - j % 4);
        uint32_t& word = image.words[j / 4];
        word = (word & ~(0xFFu << shift)) | (uint32_t(bytes[j]) << shift);
    }
    return image;
}

namespace {
// Crypto++'s failure in flight, as one of ours: nothing above this unit
// knows the cipher library.
[[noreturn]] void rethrow_as_unreadable() {
    using cause = firmware_unreadable::cause;
    try {
        throw;
    } catch (const CryptoPP::KeyBadErr& e) {
        throw firmware_unreadable(cause::wrong_passphrase, e.what());
    } catch (const CryptoPP::MACBadErr& e) {
        throw firmware_unreadable(cause::altered, e.what());
    } catch (const CryptoPP::Exception& e) {
        throw firmware_unreadable(cause::unreadable, e.what());
    }
}

// Runs a pipeline of the cipher library.
template <class Pipeline>
void run(Pipeline pipeline) {
    try {
        pipeline();
    } catch (const CryptoPP::Exception&) {
        rethrow_as_unreadable();
    }
}
}  // namespace

// `in` through the container filter `Filter` of the passphrase.
template <class Filter>
std::string through(const std::string& in, const std::string& passphrase) {
    std::string out;
    run([&] {
        CryptoPP::StringSource source(
            in, true, new Filter(passphrase.c_str(), new CryptoPP::StringSink(out)));
    });
    return out;
}

std::string unseal(const std::string& sealed, const std::string& passphrase) {
    return through<CryptoPP::LegacyDecryptorWithMAC>(sealed, passphrase);
}

std::string seal(const std::string& plain, const std::string& passphrase) {
    return through<CryptoPP::LegacyEncryptorWithMAC>(plain, passphrase);
}

namespace {
// The image, its header and the container's salt, check and padding, with
// room to spare.
constexpr std::size_t largest_container = image_bytes + header_bytes + 4096;
}  // namespace

std::string unseal_file(const std::string& path, const std::string& passphrase) {
    if (access(path.c_str(), F_OK) != 0)
        throw file_not_found();
    // A FIFO or a device would block or never end, and no container of an
    // image that fits the flash is larger than this.
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 &&
        (!S_ISREG(status.st_mode) || std::size_t(status.st_size) > largest_container))
        throw bit_error();
    std::string sealed;
    run([&] {
        CryptoPP::FileSource source(path.c_str(), true, new CryptoPP::StringSink(sealed), true);
    });
    return unseal(sealed, passphrase);
}

word_image read_file(const std::string& path, const std::string& passphrase) {
    return pack(unseal_file(path, passphrase));
}

}  // namespace vxn::firmware
