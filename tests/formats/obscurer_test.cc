#include "formats/obscurer.h"

#include <gtest/gtest.h>

#include "formats/base64.h"

namespace {

using Common::WString;

Serialization::ObscurerParameters TestParameters() {
    return {"0123456789abcdef", {1, 2, 3, 4, 5, 6, 7, 8}, u"test-prefix"};
}

TEST(ObscurerTest, TextsComeBack) {
    const auto obscurer = Serialization::MakeBlowfishObscurer(TestParameters());
    ASSERT_TRUE(obscurer);
    for (const WString& text :
         {WString(), WString(u"a"), WString(u"p\u00e4ssw\u00f6rd \U0001F600"), WString(1000, u'x')}) {
        const WString obscured = obscurer->Obscure(text);
        EXPECT_FALSE(obscured.empty());
        EXPECT_EQ(obscured.find(text.empty() ? u"\x01" : text), WString::npos);
        EXPECT_EQ(obscurer->Deobscure(obscured), text);
    }
    // The build's own parameters work the same way.
    const auto built = Serialization::MakeBlowfishObscurer();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->Deobscure(built->Obscure(u"secret")), u"secret");
    EXPECT_NE(built->Obscure(u"secret"), obscurer->Obscure(u"secret"));
    // Another key cannot restore the text.
    auto other = TestParameters();
    other.Key = "fedcba9876543210";
    EXPECT_NE(Serialization::MakeBlowfishObscurer(other)->Deobscure(obscurer->Obscure(u"secret")), u"secret");
}

TEST(ObscurerTest, BadInputGivesAnEmptyText) {
    const auto obscurer = Serialization::MakeBlowfishObscurer(TestParameters());
    EXPECT_EQ(obscurer->Deobscure(u""), u"");
    EXPECT_EQ(obscurer->Deobscure(u"not base64!"), u"");
    EXPECT_EQ(obscurer->Deobscure(u"YWI"), u""); // strict Base64 refuses missing padding
    // Odd number of decrypted bytes.
    const std::string odd = Common::Base64Encode(std::string(25, 'q'));
    EXPECT_EQ(obscurer->Deobscure(WString(odd.begin(), odd.end())), u"");
    // Fewer than 12 characters.
    const std::string shortText = Common::Base64Encode(std::string(22, 'q'));
    EXPECT_EQ(obscurer->Deobscure(WString(shortText.begin(), shortText.end())), u"");
}

TEST(ObscurerTest, BlocksComeBack) {
    const auto obscurer = Serialization::MakeBlowfishObscurer(TestParameters());
    const std::vector<uint8_t> block = {0, 1, 2, 3, 250, 251, 252, 253, 254, 255, 9};
    const auto encrypted = obscurer->Obscure(block);
    EXPECT_EQ(encrypted.size(), block.size());
    EXPECT_NE(encrypted, block);
    EXPECT_EQ(obscurer->Deobscure(encrypted), block);
    EXPECT_TRUE(obscurer->Obscure(std::vector<uint8_t>()).empty());
    // Each call starts afresh: equal blocks encrypt equally.
    EXPECT_EQ(obscurer->Obscure(block), encrypted);
}

TEST(ObscurerTest, RefusesParametersOfTheWrongSize) {
    auto parameters = TestParameters();
    parameters.Key = "short";
    EXPECT_FALSE(Serialization::MakeBlowfishObscurer(parameters));
    parameters = TestParameters();
    parameters.Prefix = u"too short";
    EXPECT_FALSE(Serialization::MakeBlowfishObscurer(parameters));
}

} // namespace
