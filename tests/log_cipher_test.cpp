/*
 * Tests the library's log cipher against the plain text and against a direct Crypto++ Salsa20
 * encryption. Applying the key stream keeps the length and is undone by decrypt_buffered_log, and
 * each call restarts the stream. Per-record log lines are the upper-case hex of an encrypted
 * record, and decode_rtlog_line turns them back into the record text. looks_like_rtlog is checked
 * on hex lines, on damaged files, on random bytes and on an empty file.
 */
#include "log_cipher.h"

#include <cryptopp/salsa.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The bytes depend only on the seed, so a failing size reproduces the same input.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(byte(generator));
    }
    return bytes;
}

// Gives two upper-case digits per byte, high nibble first: the byte 0x3C becomes "3C".
std::string to_upper_hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

TEST(log_cipher, round_trip_keeps_every_byte_and_the_length) {
    // The sizes sit around 64, the Salsa20 block size, so one block, a partial block and a
    // crossing are all covered; size 0 checks empty input.
    for (const std::size_t size : {0u, 1u, 63u, 64u, 65u, 100000u}) {
        const std::string plain = random_bytes(size, static_cast<unsigned>(size));
        std::string data = plain;
        vxnlog::apply_log_key_stream(data);
        ASSERT_EQ(data.size(), plain.size());
        // Short inputs are left out of the inequality check, because a few key stream bytes could
        // by chance leave the text unchanged.
        if (size >= 16) {
            EXPECT_NE(data, plain) << "size " << size;
        }
        EXPECT_EQ(vxnlog::decrypt_buffered_log(data), plain) << "size " << size;
    }
}

// Logs already out in the field were written with this key and IV; the key
// stream must stay Salsa20/20 keyed with exactly these texts.
TEST(log_cipher, key_stream_is_salsa20_with_the_library_key_and_iv) {
    const std::string key = "Rt3wQm8ZpLc5VhKdGy7NbX2sJf4TqWe9";
    const std::string iv = "Wq4Zp7Lb";
    // The reference is keyed only when the texts have exactly the sizes the library uses.
    ASSERT_EQ(key.size(), vxnlog::log_key_size);
    ASSERT_EQ(iv.size(), vxnlog::log_iv_size);

    // Encrypting zeros yields the raw key stream, since XOR with zero leaves it as it is. The
    // library's stream applied to 1000 zero bytes must therefore match byte for byte.
    std::string expected(1000, '\0');
    CryptoPP::Salsa20::Encryption reference;
    reference.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                           reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
    reference.ProcessData(reinterpret_cast<CryptoPP::byte*>(expected.data()),
                          reinterpret_cast<const CryptoPP::byte*>(expected.data()),
                          expected.size());

    std::string key_stream(1000, '\0');
    vxnlog::apply_log_key_stream(key_stream);
    EXPECT_EQ(key_stream, expected);
}

// Equal outputs from equal inputs show that the second call does not continue the first call's
// stream.
TEST(log_cipher, every_call_starts_the_key_stream_afresh) {
    std::string first(100, 'x');
    std::string second(100, 'x');
    vxnlog::apply_log_key_stream(first);
    vxnlog::apply_log_key_stream(second);
    EXPECT_EQ(first, second);
}

TEST(log_cipher, decodes_per_record_lines) {
    const std::string record = "[2024-Mar-05 14:03:07] [0x1:0x2] <3> hello\n";
    std::string cipher = record;
    vxnlog::apply_log_key_stream(cipher);
    // A per-record line is the cipher text of one whole record in hex, and the record's own line
    // feed is encrypted along with it.
    const std::string hex = to_upper_hex(cipher);

    struct {
        const char* what;
        std::string line;
    } const cases[] = {
        {"upper case as written", hex},
        {"carriage return of a line edited elsewhere", hex + "\r"},
        {"lower case of a line edited elsewhere",
         [&] {
             // Folding to lower case only changes the digits A to F.
             std::string lower = hex;
             for (char& c : lower) {
                 c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             }
             return lower;
         }()},
    };
    for (const auto& c : cases) {
        const auto plain = vxnlog::decode_rtlog_line(c.line);
        ASSERT_TRUE(plain.has_value()) << c.what;
        EXPECT_EQ(*plain, record) << c.what;
    }
}

TEST(log_cipher, rejects_malformed_per_record_lines) {
    const char* const malformed[] = {
        "ABC",    // odd number of digits: a line cut in the middle of a byte
        "ABCG",   // not a hexadecimal digit
        "AB CD",  // separator
        "AB:CD",  // separator
        "0A\n",   // line feed belongs to the file, not the line
        "\r\r",   // only one trailing carriage return is tolerated
    };
    for (const char* line : malformed) {
        EXPECT_FALSE(vxnlog::decode_rtlog_line(line).has_value()) << '"' << line << '"';
    }
    // A string_view with an explicit length keeps the NUL, which a C string would stop at.
    EXPECT_FALSE(vxnlog::decode_rtlog_line(std::string_view("AB\0D", 4)).has_value())
        << "embedded NUL";
}

TEST(log_cipher, tells_per_record_files_from_buffered_ones) {
    // Each line holds 136 valid hex digits followed by a line feed.
    const std::string hex_line = std::string(120, 'A') + "0123456789ABCDEF\n";
    std::string damaged = hex_line + "not hex at all\n" + hex_line + hex_line;

    struct {
        const char* what;
        std::string bytes;
        bool rt;
    } const cases[] = {
        {"per-record lines", hex_line + hex_line, true},
        {"per-record lines with a damaged one", damaged, true},
        {"per-record lines with carriage returns", std::string(64, 'F') + "\r\n", true},
        {"ciphertext", random_bytes(5000, 7), false},
        {"short ciphertext", random_bytes(70, 8), false},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vxnlog::looks_like_rtlog(c.bytes), c.rt) << c.what;
    }
}

}  // namespace
