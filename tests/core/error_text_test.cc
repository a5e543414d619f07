// The error report text.
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text_conversion.h"

namespace {

using Common::Error;
using Common::ErrorField;
using Common::TraceLocation;
using Common::WString;

// Splits at line feeds after conversion to UTF-8, where the byte of a line feed is never part of a
// longer character. The last piece is added even when empty, so a stray line feed at the end of a
// report shows up as an extra element.
std::vector<std::string> Lines(const WString& text) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : Common::UnicodeToUtf8(text)) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    lines.push_back(current);
    return lines;
}

// Writes lowercase digits without leading zeros, as the report does: 443 gives 0x1bb. The cast
// matches the format on platforms where uint64_t is unsigned long.
std::string Hex(uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

TEST(ErrorTextTest, SuccessForEmptyError) {
    EXPECT_EQ(Common::FormatError(Error()), u"Success");
    EXPECT_EQ(Common::FormatErrorUtf8(Error()), "Success");
}

// The head's line starts with "Error" and a reason's with "| error", with a bare margin line
// between the records. A line feed in a text starts a new margin line, so "A\nB" takes two. A
// record's location comes before its fields.
TEST(ErrorTextTest, ChainReport) {
    const TraceLocation here = TRACE_LOCATION;
    Error error(here, 0x640001, u"A\nB");
    error.AddWindowsError(5);
    // The location is read from the record, so edits that move lines in the library source don't
    // break the expected report.
    const TraceLocation system = error.GetReason().GetLocation();
    const std::string module = std::string("$module: ") + Common::GetModuleBuildName();
    const std::vector<std::string> expected = {
        "Error 0x640001: A",
        "| B",
        "| line: " + Hex(here.Id),
        "| file: tests/core/error_text_test.cc:" + std::to_string(here.Line),
        "| function: {anonymous}::ErrorTextTest_ChainReport_Test::TestBody",
        "| " + module,
        "|",
        "| error 0xfff0: Access is denied",
        "| line: " + Hex(system.Id),
        "| file: src/core/error.cc:" + std::to_string(system.Line),
        "| function: Common::Error::AddWindowsError",
        "| code: 0x80070005",
        "| " + module,
    };
    EXPECT_EQ(Lines(Common::FormatError(error)), expected);
    EXPECT_EQ(Common::FormatErrorUtf8(error), Common::UnicodeToUtf8(Common::FormatError(error)));
}

// Fixed locations make the expected lines constant. Without a file or function those lines are
// left out, while the line entry stays, even as 0x0. FormatErrorRecord gives one record without
// its reasons, and level 0xFF there gives no trace level line.
TEST(ErrorTextTest, LevelAndChannelUnderTheHeadOnly) {
    Error error(TraceLocation{0x10, nullptr, nullptr, 0}, 0x30001);
    error.AddReason(Error(TraceLocation{}, 0x30002));
    const std::vector<std::string> expected = {
        "Error 0x30001",
        "| trace level: warning",
        "| channel: curl",
        "| line: 0x10",
        "| $module: " + std::string(Common::GetModuleBuildName()),
        "|",
        "| error 0x30002",
        "| line: 0x0",
        "| $module: " + std::string(Common::GetModuleBuildName()),
    };
    EXPECT_EQ(Lines(Common::FormatError("curl", 3, error)), expected);
    // An empty error gives the head lines with code 0.
    EXPECT_EQ(Lines(Common::FormatError(nullptr, 1, Error())),
              (std::vector<std::string>{"Error 0x0", "| trace level: debug", "| line: 0x0"}));
    // An empty channel name is left out.
    EXPECT_EQ(Lines(Common::FormatErrorRecord(error, true, 0xFF, "")),
              (std::vector<std::string>{"Error 0x30001", "| line: 0x10",
                                        "| $module: " + std::string(Common::GetModuleBuildName())}));
}

// The cause a run found, wherever it stands in the chain, is the report's first line; the chain
// below it is the one the report gives without it, the cause left out of its record's fields.
TEST(ErrorTextTest, TheChainsCauseComesFirstAboveTheUnchangedChain) {
    const WString cause = u"Nothing listens there: start the server.";
    // The cause is also the end of the record's text, so it appears again in that record's own
    // line lower down.
    const WString text = u"The server refused. " + cause;
    const auto withCause = [&](const WString& named) {
        return Common::MakeFieldError(
            TraceLocation{0x30, nullptr, nullptr, 0}, 0x2470020, text.c_str(),
            {ErrorField::String("host", "h:1"), ErrorField::WideString(Common::kCauseField, named.c_str())});
    };
    // Puts the given error two links below the head, so finding its cause takes a walk along the
    // chain.
    const auto chain = [](const Error& deepest) {
        Error middle(TraceLocation{0x20, nullptr, nullptr, 0}, 0x2470001, u"HTTP transfer error");
        middle.AddReason(deepest);
        Error head(TraceLocation{0x10, nullptr, nullptr, 0}, 0x12700a7, u"Failed to get the address.");
        head.AddReason(middle);
        return head;
    };
    // It has the same codes, locations and texts as named, so the two reports can differ only
    // through the cause field.
    const Error plain = chain(Common::MakeFieldError(TraceLocation{0x30, nullptr, nullptr, 0}, 0x2470020,
                                                     text.c_str(), {ErrorField::String("host", "h:1")}));
    const Error named = chain(withCause(cause));
    EXPECT_EQ(Common::FindCause(plain), u"");
    EXPECT_EQ(Common::FindCause(named), cause);
    // The expected report is plain's own report with one line put in front, so this test doesn't
    // depend on the layout of the records.
    std::vector<std::string> expected = Lines(Common::FormatError(plain));
    EXPECT_EQ(expected[0], "Error 0x12700a7: Failed to get the address.");
    expected.insert(expected.begin(), Common::UnicodeToUtf8(cause));
    EXPECT_EQ(Lines(Common::FormatError(named)), expected);
    // Under a level and a channel too, the cause first.
    std::vector<std::string> logged = Lines(Common::FormatError("curl", 4, plain));
    logged.insert(logged.begin(), Common::UnicodeToUtf8(cause));
    EXPECT_EQ(Lines(Common::FormatError("curl", 4, named)), logged);
    // The chain's byte form keeps it.
    uint32_t size = 0;
    // Serialize gives a buffer from new[] that the caller owns, and sets its length in size.
    unsigned char* bytes = Error::Serialize(named, size);
    ASSERT_NE(bytes, nullptr);
    const Error copy = Error::Deserialize(bytes, size);
    // Freed before copy is read: the restored chain must hold its own data and not point into the
    // buffer.
    delete[] bytes;
    EXPECT_EQ(Common::FindCause(copy), cause);
    EXPECT_EQ(Common::FormatError(copy), Common::FormatError(named));
}

// The walk stops at the first cause from the head. MakeCauseError uses the cause as the text too,
// so the head's line already says it and a line above would repeat it.
TEST(ErrorTextTest, OnlyTheFirstCauseComesFirstAndAHeadThatStartsWithItsCauseIsNotRepeated) {
    const WString outer = u"The link is too slow: it moved 3 bytes in 60 s.";
    const WString inner = u"The proxy refused the tunnel.";
    Error head = Common::MakeCauseError(TraceLocation{0x10, nullptr, nullptr, 0}, 0x640025, outer);
    Error reason = Common::MakeCauseError(TraceLocation{0x20, nullptr, nullptr, 0}, 0x2470023, inner);
    EXPECT_EQ(reason.GetText(), inner);
    head.AddReason(reason);
    // The head's line starts with the first cause: nothing above it, and nothing of the inner one.
    std::vector<std::string> lines = Lines(Common::FormatError(head));
    EXPECT_EQ(lines[0], "Error 0x640025: " + Common::UnicodeToUtf8(outer));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "| error 0x2470023: " + Common::UnicodeToUtf8(inner)),
              1);
    // The cause field must not show up as a field line. The search is for the bare word, so outer
    // and inner must not contain it themselves.
    for (const std::string& line : lines) EXPECT_EQ(line.find("cause"), std::string::npos) << line;
    // A head whose cause is a part of its text further on: the cause comes first.
    const WString part = u"No store: install one.";
    const WString whole = u"The certificate was refused. " + part;
    const Error partly = Common::MakeFieldError(TraceLocation{}, 0x2470020, whole.c_str(),
                                                {ErrorField::WideString(Common::kCauseField, part.c_str())});
    lines = Lines(Common::FormatError(partly));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], Common::UnicodeToUtf8(part));
    EXPECT_EQ(lines[1], "Error 0x2470020: " + Common::UnicodeToUtf8(whole));
    // An empty cause names none; code 0 gives success.
    EXPECT_EQ(Common::FindCause(Common::MakeCauseError(TraceLocation{}, 0x640025, u"")), u"");
    EXPECT_TRUE(Common::MakeCauseError(TraceLocation{}, 0, u"x").IsSuccess());
}

// Levels 1 to 5 have names, and others are given as decimal numbers. Higher bits are dropped
// first: 0x102 is read as 2 and gives information.
TEST(ErrorTextTest, TraceLevelNames) {
    const std::pair<uint32_t, WString> cases[] = {
        {1, u"debug"},          {2, u"information"}, {3, u"warning"}, {4, u"error"},
        {5, u"critical error"}, {0, u"0"},           {6, u"6"},       {0x102, u"information"},
    };
    for (const auto& [level, name] : cases) EXPECT_EQ(Common::GetTraceLevelName(level), name) << level;
}

// Numbers are written as 64-bit hexadecimal, so -1 becomes sixteen f digits. A string field with
// no value appears as 0x0. The location has a function but no file, and each of the two lines
// depends only on its own part.
TEST(ErrorTextTest, FieldValues) {
    const Error error = Common::MakeFieldError(
        TraceLocation{0x20, nullptr, "Http::Send", 0}, 0x2470001, nullptr,
        {ErrorField::WideString("uri", u"https://h/\u00E9"), ErrorField::String("host", "caf\xC3\xA9\nx"),
         ErrorField::Unsigned("port", 443), ErrorField::Signed("StatusCode", -1),
         ErrorField::String("none", nullptr)});
    const std::vector<std::string> expected = {
        "Error 0x2470001",
        "| line: 0x20",
        "| function: Http::Send",
        "| uri: https://h/\xC3\xA9",
        "| host: caf\xC3\xA9", // narrow values are UTF-8; line feeds keep the margin
        "| x",
        "| port: 0x1bb",
        "| StatusCode: 0xffffffffffffffff",
        "| none: 0x0",
        "| $module: " + std::string(Common::GetModuleBuildName()),
    };
    EXPECT_EQ(Lines(Common::FormatError(error)), expected);
}

} // namespace
