/*
 * Checks the conversion of GUIDs to and from text and the random data behind new ones. Two kinds
 * of reader are held apart: Common::Guid::FromString wants the bare hyphenated form but tolerates
 * text after it, while Core::IsGuidText and Core::ToGuid accept braces and blanks but nothing
 * extra. A refused text leaves FromString's output alone and makes Core::ToGuid throw. kSample and
 * kSampleText are the same value in both forms, and most cases compare against them.
 */
#include "core/guid.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "core/error.h"
#include "core/random.h"

namespace {

const Common::GUID kSample = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
const char kSampleText[] = "6B29FC40-CA47-1067-B31D-00DD010662DA";

TEST(GuidTest, TextFormRoundTrip) {
    EXPECT_EQ(Common::Guid::ToString(kSample), kSampleText);
    // Small fields show the zero padding: 0x1 prints as 00000001 and 0x2 as 0002. The first two
    // bytes of the array form the fourth group, so 0 and 1 print as 0001.
    const Common::GUID small = {0x1, 0x2, 0x3, {0, 1, 2, 3, 4, 5, 6, 0xF}};
    EXPECT_EQ(Common::Guid::ToString(small), "00000001-0002-0003-0001-02030405060F");

    Common::GUID parsed;
    ASSERT_TRUE(Common::Guid::FromString(parsed, "6b29fc40-ca47-1067-b31d-00dd010662da"));
    EXPECT_EQ(parsed, kSample);
    // Reading stops after the 36 characters of the GUID, so the words behind it do no harm here.
    Common::GUID trailing;
    ASSERT_TRUE(Common::Guid::FromString(trailing, "6B29FC40-CA47-1067-B31D-00DD010662DA and more"));
    EXPECT_EQ(trailing, kSample);
}

TEST(GuidTest, FromStringWritesNothingOnFailure) {
    // Starts from a known value, because the cut text below has four valid groups: a parser that
    // stored them as it went would change out before it failed.
    Common::GUID out = kSample;
    EXPECT_FALSE(Common::Guid::FromString(out, "6B29FC40-CA47-1067-B31D"));
    EXPECT_FALSE(Common::Guid::FromString(out, "{6B29FC40-CA47-1067-B31D-00DD010662DA}"));
    EXPECT_FALSE(Common::Guid::FromString(out, "6B29FC40 CA47 1067 B31D 00DD010662DA"));
    EXPECT_EQ(out, kSample);
}

TEST(GuidTest, ValidatorShapes) {
    // Each separator may be a hyphen or a blank, independently of the others. Braces must come as
    // a pair, and the groups must keep their lengths of 8, 4, 4, 4 and 12 digits.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"6B29FC40-CA47-1067-B31D-00DD010662DA", true},
        {"6b29fc40-ca47-1067-b31d-00dd010662da", true},
        {"6B29FC40 CA47 1067 B31D 00DD010662DA", true},
        {"6B29FC40-CA47 1067-B31D 00DD010662DA", true},
        {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", true},
        {"{6B29FC40 CA47 1067 B31D 00DD010662DA}", true},
        {"{6B29FC40-CA47-1067-B31D-00DD010662DA", false},
        {"6B29FC40-CA47-1067-B31D-00DD010662DA}", false},
        {"6B29FC40-CA47-1067-B31D-00DD010662DA ", false},
        {" 6B29FC40-CA47-1067-B31D-00DD010662DA", false},
        {"{6B29FC40-CA47-1067-B31D-00DD010662DA}x", false},
        {"6B29FC40-CA47-1067-B31D-00DD010662D", false},
        {"6B29FC40-CA47-1067-B31D-00DD010662DAA", false},
        {"6B29FC4G-CA47-1067-B31D-00DD010662DA", false},
        {"6B29FC40_CA47-1067-B31D-00DD010662DA", false},
        {"6B29FC4-0CA47-1067-B31D-00DD010662DA", false},
        {"6B29FC40-CA47-1067-B31D00-DD010662DA", false},
        {"6B29FC40\tCA47-1067-B31D-00DD010662DA", false},
        {"", false},
        {"{}", false},
        {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Core::IsGuidText(c.text), c.valid) << (c.text != nullptr ? c.text : "(null)");
}

TEST(GuidTest, ToGuidAcceptsWhatTheValidatorAccepts) {
    for (const char* text :
         {"6B29FC40-CA47-1067-B31D-00DD010662DA", "6b29fc40 ca47 1067 b31d 00dd010662da",
          "{6B29FC40-CA47-1067-B31D-00DD010662DA}", "{6B29FC40 CA47-1067 B31D-00DD010662DA}"})
        EXPECT_EQ(Core::ToGuid(text), kSample) << text;
}

TEST(GuidTest, ToGuidRejectsOtherTexts) {
    // The count 38 covers the 36 characters of the GUID, the NUL and the x. Without it the string
    // would end at the NUL and be a valid GUID.
    for (const std::string& text : {std::string("6B29FC40-CA47-1067-B31D"), std::string("not a guid"),
                                    std::string("6B29FC40-CA47-1067-B31D-00DD010662DA "),
                                    std::string("6B29FC40-CA47-1067-B31D-00DD010662DA\0x", 38)}) {
        try {
            Core::ToGuid(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const Common::Error& e) {
            EXPECT_EQ(e.GetCode(), 0xE60005u);
            if (text.find('\0') == std::string::npos) {
                EXPECT_EQ(e.GetText(), u"Failed to convert string '" +
                                           Common::WString(text.begin(), text.end()) + u"' to GUID.");
            }
        }
    }
}

TEST(GuidTest, GeneratedGuidsAreVersion4Variant10AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        Common::GUID guid;
        ASSERT_TRUE(Common::Guid::Generate(guid, 0));
        const std::string text = Common::Guid::ToString(guid);
        ASSERT_EQ(text.size(), 36u);
        // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Index 19 opens the
        // fourth, where the leading bits 10 allow just 8, 9, A or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_TRUE(Core::IsGuidText(text.c_str()));
        EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
}

TEST(GuidTest, OnlyKindZeroIsGenerated) {
    Common::GUID guid = kSample;
    EXPECT_FALSE(Common::Guid::Generate(guid, 1));
    EXPECT_EQ(guid, kSample);
}

TEST(RandomTest, FillsBuffersWithFreshBytes) {
    // Both buffers start as zeros, so two calls that wrote nothing would compare equal and fail
    // the test.
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_TRUE(Common::GenerateRandom(a, sizeof a, true));
    ASSERT_TRUE(Common::GenerateRandom(b, sizeof b, false));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_TRUE(Common::GenerateRandom(nullptr, 0, true));
}

} // namespace
