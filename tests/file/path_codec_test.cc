// Names that are no UTF-8: kept byte for byte through the wide form, and found in a wide text.
#include "file/path_codec.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(PathCodec, NativeTextGivesTheBytesBackOrUtf8) {
    struct Case {
        std::u16string wide;
        std::string native;
        bool holdsByte;
    };
    for (const Case& c : {
             Case{u"plain/caf\u00e9", "plain/caf\xc3\xa9", false},
             Case{NativeToWidePath("toolcopy-\xff"), "toolcopy-\xff", true},
             Case{u"\U0001F600", "\xf0\x9f\x98\x80", false},                   // a pair is one character
             Case{std::u16string(1, char16_t(0xDC7F)), "\xed\xb1\xbf", false}, // no kept byte: UTF-8
             Case{std::u16string(1, char16_t(0xD800)), "\xed\xa0\x80", false},
         }) {
        EXPECT_EQ(WideToNativeText(c.wide), c.native);
        EXPECT_EQ(HoldsNativeByte(c.wide), c.holdsByte) << c.native;
    }
}

} // namespace
