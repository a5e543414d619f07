// Golden bytes of log lines: one table row per flag combination, with a fixed clock
// (2022-12-23 15:22:09.123), zone (+01:00), process id (777), thread id (4242) and program name.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "logging/line_head.h"
#include "logging/log_record.h"
#include "logging/system_info.h"
#include "support.h"

namespace {

using namespace Logging;

class LineFormat : public LoggingTest::Fixture {};

std::string Header(LogRecord& record, uint32_t flags, LinePrefix prefix = {}) {
    std::string out;
    record.FormatHeader(flags, prefix, out);
    return out;
}

// Runs `body` on a formatted record built the way log_vprint builds it (the record's arguments
// are only valid during this call).
void WithRecord(const std::function<void(LogRecord&)>& body, const char* channel, int32_t level,
                const char* format, ...) {
    static const _log_location location{"src/tool/main.cc", "wmain", 42};
    va_list args;
    va_start(args, format);
    LogRecord record(channel, level, &location, format, args);
    body(record);
    va_end(args);
}

struct Row {
    const char* name;
    uint32_t flags;
    int32_t level;
    const char* expected;
};

TEST_F(LineFormat, FormattedRecordForEveryFlagCombination) {
    const Row rows[] = {
        {"tool file line", 0x1000F4, 2, "2022-12-23T15:22:09:123+01:00 4242 I00000000: Exiting. 7\r\n"},
        {"tool console line", 0x100884, 2, "Exiting. 7\r\n"},
        {"console default", 0x1008F4, 3, "2022-12-23T15:22:09:123+01:00 4242 W00000000: Exiting. 7\r\n"},
        {"shared file default", 0x1030F4, 4,
         "2022-12-23T15:22:09:123+01:00 kestrin_tool(777) 4242 E00000000: Exiting. 7\r\n"},
        {"error report", 0x1000B4, 4, "2022-12-23T15:22:09:123+01:00 4242 Exiting. 7\r\n"},
        {"plain timestamp", OF_TIMESTAMP, 2, "2022-12-23 15:22:09:123 Exiting. 7\n"},
        {"zone without timestamp", OF_TZD, 2, "Exiting. 7\n"},
        {"pid only", OF_PID | OF_NATIVE_EOL, 2, "(777) Exiting. 7\r\n"},
        {"pname only", OF_PNAME, 2, "kestrin_toolExiting. 7\n"},
        {"tid only", OF_TID | OF_NOLF, 2, "4242 Exiting. 7"},
        {"nolf wins over eol", OF_NOLF | OF_NATIVE_EOL, 2, "Exiting. 7"},
        {"debug letter", OF_SIGNATURE, 1, "D00000000: Exiting. 7\n"},
        {"critical letter", OF_SIGNATURE, 5, "C00000000: Exiting. 7\n"},
        {"blocked has a blank", OF_SIGNATURE, 6, " 00000000: Exiting. 7\n"},
        {"level 0 has a blank", OF_SIGNATURE, 0, " 00000000: Exiting. 7\n"},
        {"dump line", OF_DUMPLINE, 2, "Exiting. 7 file: src/tool/main.cc line: 42\n"},
        {"dump function", OF_DUMPFUNCTION, 2, "Exiting. 7 wmain()\n"},
        {"dump both", OF_DUMPLINE | OF_DUMPFUNCTION | OF_NATIVE_EOL, 2,
         "Exiting. 7 file: src/tool/main.cc line: 42 wmain()\r\n"},
        {"everything", 0x1036F4 | OF_NOSTDERR, 3,
         "2022-12-23T15:22:09:123+01:00 kestrin_tool(777) 4242 W00000000: Exiting. 7 file: src/tool/main.cc "
         "line: 42 wmain()\r\n"},
    };
    for (const Row& row : rows) {
        WithRecord([&](LogRecord& record) { EXPECT_EQ(Header(record, row.flags), row.expected) << row.name; },
                   "panic", row.level, "Exiting. %d", 7);
    }
}

TEST_F(LineFormat, OneRecordServesSeveralChannels) {
    WithRecord(
        [](LogRecord& record) {
            // LF first, then CR LF, then LF again: each line is built for its own flags.
            EXPECT_EQ(record.FormatLine(0, {}), "text\n");
            EXPECT_EQ(record.FormatLine(OF_NATIVE_EOL, {}), "text\r\n");
            // A channel that wants the file and line is not served the line without them.
            EXPECT_EQ(record.FormatLine(OF_NATIVE_EOL | OF_DUMPLINE, {}),
                      "text file: src/tool/main.cc line: 42\r\n");
            EXPECT_EQ(Header(record, OF_TIMESTAMP | OF_TZD), "2022-12-23T15:22:09:123+01:00 text\n");
            EXPECT_EQ(Header(record, OF_TIMESTAMP), "2022-12-23 15:22:09:123 text\n");
            // A message built for one flag set is not reused by a line for another.
            EXPECT_EQ(record.FormatMessage(OF_DUMPFUNCTION), "text wmain()");
            EXPECT_EQ(record.FormatLine(0, {}), "text\n");
        },
        "panic", 2, "%s", "text");
}

TEST_F(LineFormat, ColourSequencesAreRemovedUnlessKept) {
    WithRecord(
        [](LogRecord& record) {
            EXPECT_EQ(record.FormatLine(0, {}), "red \x1b[38mkept\n");
            EXPECT_EQ(record.FormatLine(LOG_KIND_KEEP_ANSI, {}), "\x1b[1;31mred\x1b[0m \x1b[38mkept\x1b[m\n");
            EXPECT_EQ(record.FormatLine(0, {}), "red \x1b[38mkept\n");
        },
        "panic", 2, "\x1b[1;31mred\x1b[0m \x1b[38mkept\x1b[m");
}

TEST_F(LineFormat, RawRecords) {
    const char bytes[] = "raw bytes \x1b[31m";
    LogRecord raw(LogRecord::RawTag{}, "qelt", 2, bytes, sizeof bytes - 1);
    EXPECT_EQ(Header(raw, 0x1000F4), "2022-12-23T15:22:09:123+01:00 4242 I00000000: raw bytes \x1b[31m\r\n");
    EXPECT_EQ(Header(raw, OF_NATIVE_EOL | OF_NOLF), "raw bytes \x1b[31m");
}

TEST_F(LineFormat, TraceTextAndSignatureNumbers) {
    LogRecord trace(LogRecord::TraceTag{}, nullptr, 4, 4, 0xFFF0, u"caf\u00e9 \U0001F600");
    EXPECT_EQ(Header(trace, OF_SIGNATURE | OF_NATIVE_EOL), "E0004FFF0: caf\xC3\xA9 \xF0\x9F\x98\x80\r\n");
    LogRecord high(LogRecord::TraceTag{}, nullptr, 2, 0xFFFF, 0x8001, u"x");
    EXPECT_EQ(Header(high, OF_SIGNATURE), "IFFFF8001: x\n");
}

TEST_F(LineFormat, Prefixes) {
    WithRecord(
        [](LogRecord& record) {
            EXPECT_EQ(record.FormatLine(OF_SIGNATURE, {"{target}: ", false}), "I00000000: 0: m\n");
        },
        nullptr, 2, "m");
    WithRecord(
        [](LogRecord& named) {
            EXPECT_EQ(named.FormatLine(0, {"[{target}|{pid}] ", false}), "[net#sub|777] m\n");
            EXPECT_EQ(named.FormatLine(0, {"{target} ", true}), "{target} m\n"); // expanded already
            EXPECT_STREQ(named.DisplayChannel(), "net");
            EXPECT_EQ(named.SubChannelName(), "sub");
            EXPECT_FALSE(named.IsSubChannelFree());
        },
        "net#sub", 2, "m");
}

// Formats printf would copy as they are (no conversion, or one "%s" alone) give what printf
// gives, also at and past the bound of a message.
TEST_F(LineFormat, MessagesAsPrintfGivesThem) {
    const std::string atBound(16383, 'c');
    const std::string pastBound(16384, 'd');
    struct Case {
        const char* format;
        const char* argument;
        std::string expected;
    };
    const Case cases[] = {
        {"plain words", nullptr, "plain words"},
        {"", nullptr, ""},
        {"%s", "the argument", "the argument"},
        {"%s", nullptr, "(null)"},
        {"%s%%", "half", "half%"},
        {"100%% %s", "sure", "100% sure"},
        {"%s", atBound.c_str(), atBound},
        {"%s", pastBound.c_str(), pastBound.substr(0, 16383)},
        {pastBound.c_str(), nullptr, pastBound.substr(0, 16383)},
    };
    for (const Case& c : cases) {
        WithRecord([&](LogRecord& record) { EXPECT_EQ(record.FormatMessage(0), c.expected) << c.format; },
                   "panic", 2, c.format, c.argument);
    }
    // Formats with conversions: texts around the size printf is first given (512 bytes with its
    // null) and around the bound, after the text of a scope's head and alone.
    for (const size_t size : {510u, 511u, 512u, 600u, 16382u, 16383u, 16384u, 20000u}) {
        const std::string text(size, 'e');
        const std::string expected = (text + "!").substr(0, 16383);
        WithRecord([&](LogRecord& record) { EXPECT_EQ(record.FormatMessage(0), expected) << size; }, "panic",
                   2, "%s!", text.c_str());
    }
}

// The message of a scope's entry with its own format and arguments.
std::string ScopeMessage(const _log_location& location, const char* format, ...) {
    _log_scope scope{};
    scope.Id = 17;
    va_list args;
    va_start(args, format);
    LogRecord enter(LogRecord::ScopeEnterTag{}, "http", 1, &location, &scope, format, args);
    std::string message = enter.FormatMessage(0);
    va_end(args);
    return message;
}

// A scope's head with a function name of any length is cut at the bound like any message, and a
// line of the record's own as long as its inline room or longer is whole.
TEST_F(LineFormat, LongScopeHeadsAndLinesAreWhole) {
    va_list none{};
    for (const size_t size : {1012u, 1013u, 16373u, 16374u, 20000u}) {
        const std::string function(size, 'f');
        _log_location location{"f.cc", function.c_str(), 9};
        _log_scope scope{};
        scope.Id = 17;
        LogRecord enter(LogRecord::ScopeEnterTag{}, "http", 1, &location, &scope, nullptr, none);
        const std::string message = (">> " + function + " ID=17 ").substr(0, 16383);
        EXPECT_EQ(enter.FormatMessage(0), message) << size;
        EXPECT_EQ(enter.FormatLine(0, {}), message + "\n") << size;
        EXPECT_EQ(enter.FormatLine(OF_NATIVE_EOL, {}), message + "\r\n") << size;
    }
    // The text of the scope's own format fills what the head left, to the byte.
    const std::string function(16000, 'f');
    const _log_location location{"f.cc", function.c_str(), 9};
    for (const size_t size : {372u, 373u, 400u}) {
        const std::string text(size, 't');
        EXPECT_EQ(ScopeMessage(location, "%s!", text.c_str()),
                  (">> " + function + " ID=17 " + text + "!").substr(0, 16383))
            << size;
    }
}

TEST_F(LineFormat, LongTextsAreBounded) {
    const std::string big(20000, 'a');
    WithRecord(
        [](LogRecord& record) {
            const std::string_view line = record.FormatLine(OF_NATIVE_EOL | OF_DUMPLINE, {});
            EXPECT_EQ(line.size(), 16383u + 2);
            EXPECT_EQ(line.substr(16380), "aaa\r\n");
        },
        "panic", 2, "%s", big.c_str());

    // Raw lines of any size go to the heap.
    const std::string data(40000, 'b');
    LogRecord raw(LogRecord::RawTag{}, "qelt", 2, data.data(), data.size());
    const std::string header = Header(raw, 0x1000F4);
    EXPECT_EQ(header.size(), 46u + 40000 + 2);
    EXPECT_EQ(header.substr(header.size() - 3), "b\r\n");
}

TEST_F(LineFormat, NullFormatGivesAnEmptyMessage) {
    WithRecord(
        [](LogRecord& record) { EXPECT_EQ(Header(record, OF_SIGNATURE | OF_NATIVE_EOL), "I00000000: \r\n"); },
        "panic", 2, nullptr);
}

// A fake error formatter: the head is "head", the whole chain "head\r\nreason"; code 0x640003.
void FakeFormatter(const char*, int32_t, log_error_ref error, char** text, bool brief, int16_t* module,
                   int16_t* code) {
    if (error == nullptr) return;
    if (text != nullptr) *text = strdup(brief ? "head" : "head\r\nreason");
    if (module != nullptr) *module = 0x64;
    if (code != nullptr) *code = 3;
}

TEST_F(LineFormat, ErrorRecordsShowTheChainOnlyWithDumpError) {
    SetErrorFormatter(&FakeFormatter);
    int dummy = 0;
    LogRecord record(LogRecord::ErrorTag{}, nullptr, 4, &dummy);
    EXPECT_EQ(Header(record, 0x1000F4), "2022-12-23T15:22:09:123+01:00 4242 E00640003: head\r\nreason\r\n");
    EXPECT_EQ(Header(record, 0x100074), "2022-12-23T15:22:09:123+01:00 4242 E00640003: head\r\n");
    SetErrorFormatter(nullptr);
    LogRecord without(LogRecord::ErrorTag{}, nullptr, 4, &dummy);
    EXPECT_EQ(Header(without, OF_SIGNATURE), "E00000000: \n");
}

TEST_F(LineFormat, ScopeTexts) {
    va_list none{};
    _log_location location{"f.cc", "Http::Transport::Execute", 9};
    _log_scope scope{};
    scope.Id = 17;
    {
        LogRecord enter(LogRecord::ScopeEnterTag{}, "http", 1, &location, &scope, nullptr, none);
        EXPECT_EQ(Header(enter, OF_DUMPFUNCTION | OF_DUMPLINE),
                  ">> Http::Transport::Execute ID=17  file: f.cc line: 9\n");
    }
    EXPECT_EQ(scope.StartSeconds, LoggingTest::kFixedTime.seconds);
    EXPECT_EQ(scope.StartMilliseconds, 123);
    scope.StartMilliseconds = 0; // 123 ms before the fixed clock
    LogRecord leave(LogRecord::ScopeLeaveTag{}, "http", 1, &location, &scope, true);
    EXPECT_EQ(Header(leave, 0), "<< Http::Transport::Execute ID=17 exception!!! took 0.123 seconds.\n");
}

// Records of one thread whose clocks read the same second, the next, an earlier one (a clock set
// back) and times that differ from the one before only in the minute, the day or the year: each
// line shows its own time, plain and zoned, whichever form a record asks for first.
TEST_F(LineFormat, TimeTextFollowsTheClockAcrossSecondsAndBack) {
    struct Step {
        LocalTime time;
        const char* plain;
        const char* zoned;
    };
    const Step steps[] = {
        {{0, 999, 2022, 12, 23, 15, 22, 9, true},
         "2022-12-23 15:22:09:999 ",
         "2022-12-23T15:22:09:999+01:00 "},
        {{0, 0, 2022, 12, 23, 15, 22, 10, true},
         "2022-12-23 15:22:10:000 ",
         "2022-12-23T15:22:10:000+01:00 "},
        {{0, 1, 2022, 12, 23, 15, 22, 10, true},
         "2022-12-23 15:22:10:001 ",
         "2022-12-23T15:22:10:001+01:00 "},
        {{0, 500, 2022, 12, 23, 15, 22, 9, true},
         "2022-12-23 15:22:09:500 ",
         "2022-12-23T15:22:09:500+01:00 "},
        {{0, 500, 2022, 12, 23, 15, 21, 9, true},
         "2022-12-23 15:21:09:500 ",
         "2022-12-23T15:21:09:500+01:00 "},
        {{0, 500, 2022, 12, 22, 15, 21, 9, true},
         "2022-12-22 15:21:09:500 ",
         "2022-12-22T15:21:09:500+01:00 "},
        {{0, 500, 2021, 12, 22, 15, 21, 9, true},
         "2021-12-22 15:21:09:500 ",
         "2021-12-22T15:21:09:500+01:00 "},
        {{0, 7, 2021, 12, 22, 15, 21, 9, true}, "2021-12-22 15:21:09:007 ", "2021-12-22T15:21:09:007+01:00 "},
    };
    TestEnvironment environment = LoggingTest::kFixedEnvironment;
    for (const Step& step : steps) {
        environment.time = &step.time;
        SetTestEnvironment(&environment);
        const std::string plain = std::string(step.plain) + "m\n";
        const std::string zoned = std::string(step.zoned) + "m\n";
        WithRecord(
            [&](LogRecord& record) {
                EXPECT_EQ(Header(record, OF_TIMESTAMP), plain);
                EXPECT_EQ(Header(record, OF_TIMESTAMP | OF_TZD), zoned);
            },
            "panic", 2, "m");
        WithRecord(
            [&](LogRecord& record) {
                EXPECT_EQ(Header(record, OF_TIMESTAMP | OF_TZD), zoned);
                EXPECT_EQ(Header(record, OF_TIMESTAMP), plain);
            },
            "panic", 2, "m");
    }
    SetTestEnvironment(&LoggingTest::kFixedEnvironment);
}

// A line written straight into the output's buffer holds what the record's own line holds, at
// and past the bound of a message, with the location suffix cut where the bound falls.
TEST_F(LineFormat, HeaderLineAtAndPastTheBound) {
    const std::string head = "2022-12-23T15:22:09:123+01:00 4242 I00000000: ";
    struct Case {
        size_t size;
        uint32_t extra;
        std::string message;
    };
    const Case cases[] = {
        {16383, 0, std::string(16383, 'a')},
        {16384, 0, std::string(16383, 'a')},
        {40000, 0, std::string(16383, 'a')},
        {16383, OF_DUMPLINE, std::string(16383, 'a')},
        {16380, OF_DUMPLINE, std::string(16380, 'a') + " fi"},
        {16300, OF_DUMPLINE, std::string(16300, 'a') + " file: src/tool/main.cc line: 42"},
    };
    for (const Case& c : cases) {
        const std::string text(c.size, 'a');
        WithRecord(
            [&](LogRecord& record) {
                const std::string expected = head + c.message + "\r\n";
                EXPECT_EQ(Header(record, 0x1000F4 | c.extra), expected) << c.size;
                // Appended to what the buffer held, and again from the record's own line.
                std::string out = "before|";
                EXPECT_EQ(record.FormatHeader(0x1000F4 | c.extra, {}, out), 7 + expected.size());
                EXPECT_EQ(out, "before|" + expected) << c.size;
                EXPECT_EQ(record.FormatLine(0x1000F4 | c.extra, {}), expected.substr(head.size() - 11))
                    << c.size;
            },
            "panic", 2, "%s", text.c_str());
    }
}

// A record made while another is alive on the same thread - as when an output logs - formats its
// message elsewhere: the first record's message and line stay as they were, through any depth.
TEST_F(LineFormat, ARecordInsideARecordKeepsTheOuterMessage) {
    WithRecord(
        [](LogRecord& outer) {
            EXPECT_EQ(outer.FormatMessage(0), "outer 1");
            const std::string_view outerLine = outer.FormatLine(OF_NATIVE_EOL, {});
            WithRecord(
                [](LogRecord& inner) {
                    EXPECT_EQ(Header(inner, OF_SIGNATURE), "I00000000: inner two\n");
                    WithRecord([](LogRecord& deepest) { EXPECT_EQ(deepest.FormatMessage(0), "deepest"); },
                               "panic", 2, "%s", "deepest");
                    EXPECT_EQ(Header(inner, OF_SIGNATURE | OF_DUMPFUNCTION),
                              "I00000000: inner two wmain()\n");
                },
                "panic", 2, "inner %s", "two");
            EXPECT_EQ(outerLine, "outer 1\r\n");
            EXPECT_EQ(outer.FormatMessage(0), "outer 1");
            EXPECT_EQ(Header(outer, OF_DUMPFUNCTION), "outer 1 wmain()\n"); // built again after the inner
        },
        "panic", 2, "outer %d", 1);
    // The thread's next record starts from an empty message.
    WithRecord([](LogRecord& next) { EXPECT_EQ(next.FormatMessage(0), "n"); }, "panic", 2, "n");
    WithRecord([](LogRecord& next) { EXPECT_EQ(Header(next, 0), "\n"); }, "panic", 2, "");
}

// Threads format at once, each in its own buffer: every line is the thread's own, whole.
TEST_F(LineFormat, ThreadsFormatInBuffersOfTheirOwn) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            // Messages of different lengths per thread, so that a shared buffer would show.
            const std::string text(static_cast<size_t>(10 + 50 * t), static_cast<char>('a' + t));
            for (int i = 0; i < kRecords; ++i) {
                WithRecord(
                    [&](LogRecord& record) {
                        const std::string expected = text + " " + std::to_string(i) + "\n";
                        if (Header(record, 0) != expected ||
                            Header(record, OF_DUMPFUNCTION) != text + " " + std::to_string(i) + " wmain()\n")
                            wrong.fetch_add(1);
                    },
                    "panic", 2, "%s %d", text.c_str(), i);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(LineFormatZone, ZoneTexts) {
    EXPECT_EQ(FormatZoneOffset(3600), "+01:00 ");
    EXPECT_EQ(FormatZoneOffset(19800), "+05:30 ");
    EXPECT_EQ(FormatZoneOffset(-10800), "-03:00 ");
    EXPECT_EQ(FormatZoneOffset(0), "+00:00 ");
    EXPECT_EQ(FormatZoneOffset(-1800), "-00:30 "); // the sign survives offsets under an hour
    EXPECT_EQ(FormatZoneOffset(-34200), "-09:30 ");
}

// ---- The head made without the library ----------------------------------------------------------

// The lock-free head (made for a forced end) is the head of the library's own lines, for each
// piece the flags select and each level.
TEST_F(LineFormat, TheHeadMadeWithoutTheLibraryIsTheLibrarysOwn) {
    LineHeadSource source;
    source.utcSeconds = 1671805329; // the fixture's time, 15:22:09 at +01:00
    source.milliseconds = 123;
    source.zoneOffsetSeconds = 3600;
    source.processId = 777;
    source.threadId = 4242;
    const uint32_t flagSets[] = {0x1000F4,
                                 0x1008F4,
                                 OF_TIMESTAMP,
                                 OF_TIMESTAMP | OF_TZD,
                                 OF_PID,
                                 OF_TID,
                                 OF_SIGNATURE,
                                 OF_TZD,
                                 OF_TIMESTAMP | OF_PID | OF_TID | OF_SIGNATURE | OF_NATIVE_EOL,
                                 0};
    for (const uint32_t flags : flagSets) {
        for (int32_t level = 0; level <= 6; ++level) {
            SCOPED_TRACE(testing::Message() << std::hex << flags << std::dec << " level " << level);
            char head[kLineHeadMax];
            const std::string made(head, FormatLineHead(head, flags, level, 0, source));
            WithRecord(
                [&](LogRecord& record) {
                    EXPECT_EQ(Header(record, flags),
                              made + "Exiting. 7" + (flags & OF_NATIVE_EOL ? "\r\n" : "\n"));
                },
                "panic", level, "Exiting. %d", 7);
        }
    }
    char head[kLineHeadMax];
    EXPECT_EQ(std::string(head, FormatLineHead(head, OF_SIGNATURE, WARNING, 0x2470001, source)),
              "W02470001: ");
}

// The calendar and the zone of the lock-free head: days, months and leap days around their ends,
// before 1970 too, and zones on either side of UTC (one under an hour west of it keeps its sign),
// against the C library's own calendar.
TEST_F(LineFormat, TheHeadMadeWithoutTheLibraryKeepsTheCalendar) {
    const int64_t instants[] = {0,          -1,         86399,       86400,       951782399,
                                951782400,  951868800,  1709164800,  1709251199,  1709251200,
                                4107542399, 4107542400, -2203891200, 253402214399};
    const long zones[] = {0, 3600, -1800, -34200, 19800, 50400, -43200};
    for (const int64_t instant : instants) {
        for (const long zone : zones) {
            SCOPED_TRACE(testing::Message() << instant << " at " << zone);
            const time_t local = static_cast<time_t>(instant + zone);
            tm fields{};
            ASSERT_NE(gmtime_r(&local, &fields), nullptr);
            char expected[64];
            std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S:007", &fields);
            const long magnitude = zone < 0 ? -zone : zone;
            char zoneText[48];
            std::snprintf(zoneText, sizeof zoneText, "%c%02ld:%02ld ", zone < 0 ? '-' : '+', magnitude / 3600,
                          magnitude / 60 % 60);
            LineHeadSource source;
            source.utcSeconds = instant;
            source.milliseconds = 7;
            source.zoneOffsetSeconds = zone;
            char head[kLineHeadMax];
            EXPECT_EQ(std::string(head, FormatLineHead(head, OF_TIMESTAMP | OF_TZD, INFORMATION, 0, source)),
                      std::string(expected) + zoneText);
        }
    }
}

} // namespace
