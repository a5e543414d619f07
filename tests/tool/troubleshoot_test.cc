// The troubleshooting boxes: geometry by UTF-8 length, nothing below five bytes.
#include "tool/troubleshoot.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace {

TEST(ToolBox, Geometry) {
    EXPECT_TRUE(Tool::MakeBoxLines("abcd").empty()); // four bytes: no box
    EXPECT_TRUE(Tool::MakeBoxLines("").empty());

    const auto five = Tool::MakeBoxLines("abcde");
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(five[0], "#########");
    EXPECT_EQ(five[1], "#       #");
    EXPECT_EQ(five[2], "# abcde #");
    EXPECT_EQ(five[3], five[1]);
    EXPECT_EQ(five[4], five[0]);

    const std::string parse = "Fail to parse command line. Please check command line parameters";
    ASSERT_EQ(parse.size(), 64u);
    for (const std::string& line : Tool::MakeBoxLines(parse)) EXPECT_EQ(line.size(), 68u);
}

TEST(ToolBox, WidthCountsUtf8Bytes) {
    // Two characters of two bytes, one of three and two of one: nine bytes, so lines of thirteen.
    const std::string text = "\xC3\xA4\xC3\xB6\xE2\x82\xAC"
                             "ab";
    ASSERT_EQ(text.size(), 9u);
    const auto lines = Tool::MakeBoxLines(text);
    ASSERT_EQ(lines.size(), 5u);
    for (const std::string& line : lines) EXPECT_EQ(line.size(), 13u);
    EXPECT_EQ(lines[2], "# " + text + " #");
    // Four characters but six bytes: a box.
    EXPECT_EQ(Tool::MakeBoxLines("\xC3\xA4\xC3\xB6"
                                 "ab")
                  .size(),
              5u);
}

TEST(ToolBox, PrintBoxWritesTheLinesToItsStream) {
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Tool::PrintBox("hello", out);
    Tool::PrintBox("tiny", out);
    std::rewind(out);
    char buffer[256] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, n), "#########\n#       #\n# hello #\n#       #\n#########\n");
}

} // namespace
