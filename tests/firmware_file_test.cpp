// Firmware containers and word images, and the network block: pure logic,
// no board.
#include "firmware_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "exceptions.h"
#include "ip_configuration.h"

namespace {

namespace fw = vxn::firmware;
namespace ipc = vxn::ip_configuration;

// A bitstream file: a 107-byte header naming `part`, then `data`.
std::string bitstream(const std::string& data, const std::string& part = "slx25ftg256") {
    std::string file(64, 'h');
    file += part;
    // Padding or cutting to exactly 107 bytes puts the data at offset 107 whatever the part name's
    // length, and leaves 'r' where a length key would go, so these files declare no length.
    file.resize(107, 'r');
    return file + data;
}

// The same, its header ending with the length key and the 32-bit `field`
// (most significant byte first) that the FPGA tools write there.
std::string declaring(const std::string& data, uint32_t field) {
    std::string file = bitstream(data);
    // Byte 102 becomes the key and bytes 103 to 106 the field: for a field of 100 they hold 0x00,
    // 0x00, 0x00, 0x64.
    file[102] = 'e';
    for (int k = 0; k < 4; ++k) file[103 + k] = static_cast<char>(field >> (24 - 8 * k));
    return file;
}

// Each int is narrowed to char, so values from 0x80 to 0xFF keep their bit pattern in the string.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

struct packing_case {
    const char* name;
    std::string data;
    // The header is not packed: these words start with the first data byte.
    std::vector<uint32_t> leading_words;  // every later word is 0xFFFFFFFF
};

TEST(firmware_pack, words_are_big_endian_and_a_partial_last_word_is_padded_with_ff) {
    const packing_case cases[] = {
        {"one byte", bytes({0x12}), {0x12FFFFFF}},
        {"two bytes", bytes({0x12, 0x34}), {0x1234FFFF}},
        {"three bytes", bytes({0x12, 0x34, 0x56}), {0x123456FF}},
        {"nine bytes", bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}), {0x01020304, 0x05060708, 0x09FFFFFF}},
        // A zero byte in the last word is data, not padding.
        {"zeros", bytes({0, 0, 0, 0, 0}), {0, 0x00FFFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reported length counts the header as well, while the word image always has 0x100000
        // words, so three data bytes 12 34 56 give 0x123456FF and every word after it is erased
        // flash.
        const fw::word_image image = fw::pack(bitstream(c.data));
        EXPECT_EQ(image.length, 107 + c.data.size());
        ASSERT_EQ(image.words.size(), 0x100000u);
        for (size_t k = 0; k < image.words.size(); ++k) {
            const uint32_t expected = k < c.leading_words.size() ? c.leading_words[k] : 0xFFFFFFFF;
            // Stopping at the first wrong word keeps a broken image from reporting a million
            // failures.
            if (image.words[k] != expected) {
                ADD_FAILURE() << "word " << k << ": " << std::hex << image.words[k];
                break;
            }
        }
    }
}

TEST(firmware_pack, refuses_other_parts_short_files_and_images_beyond_the_flash) {
    EXPECT_THROW(fw::pack(bitstream("data", "xc7a35tcsg3")), bit_error);
    // Sixty-four header bytes plus ten of the eleven letters of the part name leave the name
    // incomplete.
    EXPECT_THROW(fw::pack(bitstream("").substr(0, 74)), bit_error);  // part name cut short
    // At 75 bytes the name is whole but nothing follows it, which is still refused.
    EXPECT_THROW(fw::pack(bitstream("").substr(0, 75)), bit_error);  // the name, no data
    EXPECT_THROW(fw::pack(std::string()), bit_error);
    // Exactly image_bytes of data fits; one more byte throws std::out_of_range rather than
    // bit_error, so callers can tell a too-large image from a malformed file.
    EXPECT_NO_THROW(fw::pack(bitstream(std::string(fw::image_bytes, 'x'))));
    EXPECT_THROW(fw::pack(bitstream(std::string(fw::image_bytes + 1, 'x'))), std::out_of_range);
}

TEST(firmware_pack, refuses_a_header_alone_and_a_length_the_data_does_not_have) {
    struct layout_case {
        const char* name;
        std::string file;
        std::string fault;  // empty: the file is programmed
    };
    const std::string no_data = "holds no configuration data after its 107-byte header";
    const std::string hundred(100, 'c');
    // Each fault text is the exact message expected, and the same string must make pack throw.
    const layout_case cases[] = {
        {"header only", bitstream(""), no_data},
        {"header only, declaring nothing", declaring("", 0), no_data},
        {"header only, declaring data", declaring("", 100), no_data},
        {"declared longer", declaring(hundred, 101),
         "declares 101 bytes of configuration data but holds 100"},
        {"declared shorter", declaring(hundred, 99),
         "declares 99 bytes of configuration data but holds 100"},
        // The field is read most significant byte first, all four bytes.
        {"declared in the top byte", declaring(hundred, 0x01000064),
         "declares 16777316 bytes of configuration data but holds 100"},
        {"declared the other way round", declaring(hundred, 0x64000000),
         "declares 1677721600 bytes of configuration data but holds 100"},
        {"declared as held", declaring(hundred, 100), ""},
        {"declared in three bytes", declaring(std::string(0x010203, 'c'), 0x010203), ""},
        {"no length key", bitstream(hundred), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty fault means the file packs and its length is the whole file, header included;
        // any other fault makes pack throw bit_error.
        EXPECT_EQ(fw::configuration_fault(c.file), c.fault);
        if (c.fault.empty())
            EXPECT_EQ(fw::pack(c.file).length, c.file.size());
        else
            EXPECT_THROW(fw::pack(c.file), bit_error);
    }
}

// Why opening failed, or "opened".
template <class Open>
std::string refusal(Open open) {
    try {
        open();
    } catch (const firmware_unreadable& e) {
        // Only firmware_unreadable is caught and turned into its cause; any other exception leaves
        // refusal and fails the test.
        switch (e.why()) {
            case firmware_unreadable::cause::wrong_passphrase:
                return "wrong passphrase";
            case firmware_unreadable::cause::altered:
                return "altered";
            case firmware_unreadable::cause::unreadable:
                return "unreadable";
        }
    }
    return "opened";
}

TEST(firmware_container, opens_with_its_passphrase_only_and_detects_alteration) {
    const std::string plain = bitstream("configuration");
    const std::string sealed = fw::seal(plain, "site passphrase");
    EXPECT_EQ(fw::unseal(sealed, "site passphrase"), plain);
    EXPECT_EQ(refusal([&] { fw::unseal(sealed, "another passphrase"); }), "wrong passphrase");
    std::string altered = sealed;
    // Flipping one bit in the middle of the sealed bytes must be told apart from a wrong
    // passphrase.
    altered[altered.size() / 2] ^= 0x01;
    EXPECT_EQ(refusal([&] { fw::unseal(altered, "site passphrase"); }), "altered");
    // The container's check cannot tell random bytes from another passphrase.
    EXPECT_NE(refusal([] { fw::unseal("not a container", "site passphrase"); }), "opened");
}

TEST(firmware_container, built_in_passphrase_is_two_halves_of_64_letters_and_digits) {
    for (const char* half : {fw::builtin_first_half, fw::builtin_second_half}) {
        const std::string text(half);
        EXPECT_EQ(text.size(), 64u);
        // The cast keeps std::isalnum defined for bytes above 0x7F.
        for (char c : text) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    }
}

TEST(firmware_container, a_site_passphrase_in_the_environment_replaces_the_built_in_one) {
    ::unsetenv(fw::passphrase_variable);
    // Unset or set to an empty string, the variable is ignored and the two halves are joined in
    // order.
    EXPECT_EQ(fw::passphrase("first", "second"), "firstsecond");
    ::setenv(fw::passphrase_variable, "", 1);
    EXPECT_EQ(fw::passphrase("first", "second"), "firstsecond");
    ::setenv(fw::passphrase_variable, "site", 1);
    // A non-empty value is used as the whole passphrase, not joined to either half.
    EXPECT_EQ(fw::passphrase("first", "second"), "site");
    ::unsetenv(fw::passphrase_variable);
}

class firmware_files : public ::testing::Test {
  protected:
    // mkdtemp fills in the six X characters in place, so each test gets its own new directory.
    void SetUp() override {
        char name[] = "/tmp/vxn-firmware-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    // Writes in binary so sealed bytes reach the file unchanged, and returns the full path for
    // read_file.
    std::string write(const std::string& name, const std::string& contents) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    std::string dir_;
};

TEST_F(firmware_files, reads_opens_and_packs_a_file) {
    const std::string path = write("good.fw", fw::seal(bitstream(bytes({1, 2, 3, 4, 5})), "pw"));
    const fw::word_image image = fw::read_file(path, "pw");
    // 112 is the 107-byte header plus the five data bytes.
    EXPECT_EQ(image.length, 112u);
    EXPECT_EQ(image.words[0], 0x01020304u);
    // The fifth byte starts the second word and the rest of that word is padded with 0xFF.
    EXPECT_EQ(image.words[1], 0x05FFFFFFu);
}

TEST_F(firmware_files, refuses_what_is_not_a_readable_container) {
    // A missing file is the only case here that throws file_not_found instead of bit_error.
    EXPECT_THROW(fw::read_file(dir_ + "/missing.fw", "pw"), file_not_found);
    // A directory, a FIFO (opening it would block) and a file far larger
    // than any image never reach the decryption.
    EXPECT_THROW(fw::read_file(dir_, "pw"), bit_error);
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(fw::read_file(fifo, "pw"), bit_error);
    // 8192 bytes beyond the largest image is more than any container of a valid image could hold,
    // so the size alone refuses it.
    const std::string huge = write("huge.fw", std::string(fw::image_bytes + 8192, 'x'));
    EXPECT_THROW(fw::read_file(huge, "pw"), bit_error);
    const std::string other = write("other.fw", fw::seal(bitstream("x"), "other"));
    // A well-formed container sealed with another passphrase reaches decryption and fails there,
    // unlike the refusals above it.
    EXPECT_EQ(refusal([&] { fw::read_file(other, "pw"); }), "wrong passphrase");
    const std::string part = write("part.fw", fw::seal(bitstream("x", "xc7a35tcsg3"), "pw"));
    EXPECT_THROW(fw::read_file(part, "pw"), bit_error);
    const std::string header = write("header.fw", fw::seal(bitstream(""), "pw"));
    EXPECT_THROW(fw::read_file(header, "pw"), bit_error);
    // The header declares three bytes but only two follow, so the container opens and packing
    // refuses it.
    const std::string cut = write("cut.fw", fw::seal(declaring("xy", 3), "pw"));
    EXPECT_THROW(fw::read_file(cut, "pw"), bit_error);
    // Opening alone does not look inside.
    EXPECT_EQ(fw::unseal_file(cut, "pw"), declaring("xy", 3));
}

TEST(ip_configuration, parses_four_numbers_and_keeps_their_low_bytes) {
    EXPECT_EQ(ipc::parse("192.168.1.10"), (std::vector<unsigned char>{192, 168, 1, 10}));
    // Pieces past the fourth are ignored; numbers are cut to 8 bits.
    EXPECT_EQ(ipc::parse("10.0.300.7.99"), (std::vector<unsigned char>{10, 0, 44, 7}));
    // -1 keeps its low byte, 255, like 300 kept 44.
    EXPECT_EQ(ipc::parse("1.2.3.-1"), (std::vector<unsigned char>{1, 2, 3, 255}));
    // Too few pieces, no text, a non-number, an empty piece, and a number too large to parse are
    // each refused.
    for (const char* bad : {"192.168.1", "", "1.2.3.x", "1..2.3", "1.2.3.99999999999"}) {
        EXPECT_THROW(ipc::parse(bad), std::out_of_range) << bad;
    }
}

TEST(ip_configuration, mac_ends_with_the_last_address_byte) {
    // The first five bytes are fixed and the sixth is the address's last byte, 10 = 0x0A.
    EXPECT_EQ(ipc::mac_for({192, 168, 1, 10}),
              (std::vector<unsigned char>{0x02, 0x56, 0x58, 0x00, 0x00, 0x0A}));
}

TEST(ip_configuration, block_words_carry_gateway_mask_mac_address_and_ports) {
    const auto words = ipc::block({192, 168, 0, 10}, {255, 255, 255, 0}, {192, 168, 0, 1},
                                  {0x02, 0x56, 0x58, 0x00, 0x00, 0x0A});
    // Each word's bytes are read from its low byte up: gateway C0 A8 00 01, mask FF FF FF 00, the
    // six MAC bytes, the address C0 A8 00 0A, then four ports 0x1F40 to 0x1F43 high byte first,
    // and two zero words.
    const std::array<uint32_t, 9> expected = {
        0x0100A8C0, 0x00FFFFFF, 0x00585602, 0xA8C00A00, 0x401F0A00, 0x421F411F, 0x0000431F, 0, 0};
    EXPECT_EQ(words, expected);
    // An address of three bytes throws std::out_of_range, even though the mask, gateway and MAC
    // have the right sizes.
    EXPECT_THROW(ipc::block({1, 2, 3}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4, 5, 6}),
                 std::out_of_range);
}

}  // namespace
