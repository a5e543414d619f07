// The storage client's failure messages and the names of a refused certificate: UTF-8 without a
// control character (C0, DEL, C1), cut between characters.
#include "vaultix_client/shown_text.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/x509.h>
#include <string>

namespace {

// Whether `text` is well-formed UTF-8 without a control character (C0, DEL, C1).
bool PrintableUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80   ? 1
                             : lead < 0xC2 ? 0
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF5 ? 4
                                           : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        if (length == 1 && (lead < 0x20 || lead == 0x7F)) return false;
        if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
        i += length;
    }
    return true;
}

TEST(StorageShownText, ControlsAndMalformedBytesAreReplacedAndTheCutFallsBetweenCharacters) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t most;
        std::string shown;
    };
    const Case cases[] = {
        {"printable text and non-ASCII characters", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92", 100,
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92"},
        {"C0 controls and DEL", "a\r\x07\x1b[2Jb\x7F", 100, "a???[2Jb?"},
        {"C1 controls: CSI, NEL and the range's ends",
         "a\xC2\x9B"
         "b\xC2\x85"
         "c\xC2\x80\xC2\x9F"
         "d",
         100, "a??b??c????d"},
        {"the first character past the C1 range stays", "\xC2\xA0\xC2\xBF", 100, "\xC2\xA0\xC2\xBF"},
        // As the program shows a peer's text: no bidirectional control, no line separator.
        {"bidirectional controls and separators",
         "a\xE2\x80\xAA"
         "b\xE2\x80\xAE"
         "c\xE2\x81\xA6\xE2\x81\xA9"
         "d\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C"
         "e\xE2\x80\xA8\xE2\x80\xA9"
         "f",
         100, "a???b???c??????d????????e??????f"},
        {"their neighbours stay", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8D\xD8\x9B", 100,
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8D\xD8\x9B"},
        {"malformed UTF-8: stray continuation, overlong, surrogate, truncated",
         "\x80"
         "a\xC0\xAF"
         "b\xED\xA0\x80"
         "c\xE2\x82",
         100, "?a??b???c??"},
        {"a cut inside a two-byte character keeps it out", "abc\xC3\xA9", 4, "abc"},
        {"a cut inside a four-byte character keeps it out", "ab\xF0\x9F\x94\x92", 5, "ab"},
        {"a cut after a whole character keeps it", "ab\xF0\x9F\x94\x92", 6, "ab\xF0\x9F\x94\x92"},
        {"replaced bytes count one each", "\x1b\x1b\x1b\x1b", 2, "??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vaultix::ShownText(c.text, c.most, '?'), c.shown);
    }
}

// A failure message longer than the call's array ends on a whole character, and a C1 control
// in the server's text does not reach it.
TEST(StorageShownText, AFailureMessageIsPrintableAndCutBetweenCharacters) {
    vxs_call call{};
    for (const std::size_t lead : {0, 1}) {
        SCOPED_TRACE(lead);
        std::string text(lead, 'x');
        while (text.size() < 2 * sizeof call.message) text += "\xC3\xA9";
        vaultix::SetMessage(&call, text);
        const std::string message(call.message);
        EXPECT_LE(message.size(), sizeof call.message - 1);
        EXPECT_GE(message.size(), sizeof call.message - 2);
        EXPECT_TRUE(PrintableUtf8(message));
        EXPECT_EQ(message, text.substr(0, message.size()));
    }
    vaultix::SetMessage(&call, "the server said \xC2\x9B"
                               "31mno\r\n");
    EXPECT_STREQ(call.message, "the server said   31mno  ");
}

// A certificate's names with controls (C0 escaped by the RFC 2253 form, C1 as UTF-8) and a name
// longer than the record's array: no control, and the cut between characters.
TEST(StorageShownText, ACertificateNameHasNoControlAndIsCutBetweenCharacters) {
    const auto name = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>(X509_NAME_new(), &X509_NAME_free);
    ASSERT_NE(name, nullptr);
    const std::string organization = "Odd \xC2\x9B"
                                     "31mName\x1b"
                                     "x";
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), "O", V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char*>(organization.data()),
                                         static_cast<int>(organization.size()), -1, 0),
              1);
    const std::string shown = vaultix::NameText(name.get());
    EXPECT_TRUE(PrintableUtf8(shown)) << shown;
    EXPECT_NE(shown.find("O=Odd ??31mName"), std::string::npos) << shown;

    // One more field, of two-byte characters, that takes the name past 1023 bytes with a character
    // across the 1023rd byte.
    std::string longer = "x"; // "CN=x": the characters start at an even offset
    while (longer.size() < 1200) longer += "\xC3\xA9";
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), "CN", V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char*>(longer.data()),
                                         static_cast<int>(longer.size()), -1, 0),
              1);
    const std::string cut = vaultix::NameText(name.get());
    EXPECT_LE(cut.size(), 1023u);
    EXPECT_GE(cut.size(), 1022u);
    EXPECT_TRUE(PrintableUtf8(cut)) << cut;
    EXPECT_EQ(vaultix::NameText(nullptr), "");
}

} // namespace
