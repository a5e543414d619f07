/*
 * Checks the Base64 encoder and decoder, first with fixed texts and then against each other. One
 * table holds the expected strict and lenient result side by side, so both modes run over the same
 * inputs. The random test then feeds encoder output, padded and unpadded, back to the decoder and
 * expects the original bytes.
 */
#include "formats/base64.h"

#include <gtest/gtest.h>
#include <random>

namespace {

using Common::Base64Decode;
using Common::Base64Encode;

TEST(Base64Test, EncodesWithAndWithoutPadding) {
    EXPECT_EQ(Base64Encode("abc"), "YWJj");
    EXPECT_EQ(Base64Encode("ab"), "YWI=");
    EXPECT_EQ(Base64Encode("ab", Common::kBase64Alphabet, false), "YWI");
    EXPECT_EQ(Base64Encode("a"), "YQ==");
    EXPECT_EQ(Base64Encode("a", Common::kBase64Alphabet, false), "YQ");
    EXPECT_EQ(Base64Encode(""), "");
    // The explicit length keeps the final zero byte, at which a plain C string would end. FF FE 00
    // splits into the 6-bit values 63, 63, 56 and 0, which gives "//4A" and reaches the last
    // character of the alphabet.
    EXPECT_EQ(Base64Encode(std::string("\xFF\xFE\x00", 3)), "//4A");
    // The alphabet is the caller's.
    const char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    EXPECT_EQ(Base64Encode(std::string("\xFF\xFE\x00", 3), urlAlphabet), "__4A");
}

TEST(Base64Test, DecodesStrictAndLenient) {
    struct Case {
        const char* Input;
        const char* Strict;  // null: refused
        const char* Lenient; // null: refused
    };
    const Case cases[] = {
        {"YWJj", "abc", "abc"},
        {"YWI=", "ab", "ab"},
        {"YWI", nullptr, "ab"},
        {"YQ==", "a", "a"},
        {"YQ=", nullptr, "a"},
        {"YQ", nullptr, "a"},
        {"YQ= =", "a", "a"}, // blanks between the two "=" are skipped
        {"Y", nullptr, nullptr},
        {"YW Jj", "abc", "abc"},
        {"YWJj\r\n", "abc", "abc"},
        {"\tYWJj ", "abc", "abc"},
        {"YWJj=", nullptr, nullptr},
        {"YW*j", nullptr, nullptr},
        {"YWI==", nullptr, nullptr}, // a three-character group takes one "=" only
        {"YQ===", nullptr, nullptr},
        {"YQ==YQ==", nullptr, nullptr},
        {"YWJj\xC3\xA4", nullptr, nullptr}, // bytes of 128 and more
        {"", "", ""},
        {"=", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Input);
        const auto strict = Base64Decode(c.Input, Common::kBase64ReverseTable, true);
        const auto lenient = Base64Decode(c.Input, Common::kBase64ReverseTable, false);
        // A mismatch ends the test here, so an empty result is not dereferenced below.
        ASSERT_EQ(strict.has_value(), c.Strict != nullptr);
        if (c.Strict) {
            EXPECT_EQ(*strict, c.Strict);
        }
        ASSERT_EQ(lenient.has_value(), c.Lenient != nullptr);
        if (c.Lenient) {
            EXPECT_EQ(*lenient, c.Lenient);
        }
    }
}

TEST(Base64Test, RandomBytesRoundTripInBothModes) {
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
        std::string bytes(random() % 40, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        for (const bool pad : {true, false}) {
            const std::string text = Base64Encode(bytes, Common::kBase64Alphabet, pad);
            // Unpadded, n bytes take 4n/3 characters rounded up: 1, 2 and 3 bytes give 2, 3 and 4.
            EXPECT_EQ(text.size(),
                      pad ? Common::Base64EncodedSize(bytes.size()) : (bytes.size() * 4 + 2) / 3);
            const auto lenient = Base64Decode(text, Common::kBase64ReverseTable, false);
            ASSERT_TRUE(lenient.has_value());
            EXPECT_EQ(*lenient, bytes);
            const auto strict = Base64Decode(text, Common::kBase64ReverseTable, true);
            // Strict mode takes unpadded text only where no padding was due, so the byte count
            // must be a multiple of 3; zero bytes count as one.
            EXPECT_EQ(strict.has_value(), pad || bytes.size() % 3 == 0);
            if (strict) {
                EXPECT_EQ(*strict, bytes);
            }
        }
    }
}

} // namespace
