// The assertion handler: its settings, its outputs, and the stack walk.
#include "core/assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/trace.h"
#include "platform/stack_walk.h"
#include "support/temp_folder.h"

namespace {

using Common::ParseSafeAssertSetting;

// Mask is compared for every row, while ReadLogTarget counts only where the setting is valid. A
// mask of -1 marks a rejected setting. Unset and empty values both give the default 0x4E, which is
// 0x02 for debug, 0x04 for log, 0x08 for event and 0x40 for stack.
TEST(SafeAssertSettingTest, Values) {
    struct Case {
        const char* value;
        int32_t mask;
        // True in the rows where an explicit setting contains the log bit 0x04. The default mask
        // has that bit too, yet it expects false. In rows with mask -1 the value is a filler that
        // is not compared.
        bool readLogTarget;
    };
    const Case cases[] = {
        {nullptr, 0x4E, false},
        {"", 0x4E, false},
        {"0x24", 0x24, true}, // log and abort
        {"0X08", 0x08, false},
        {"24", 0x24, true},   // hexadecimal without prefix
        {"abc", 0xABC, true}, // a number, not a word
        {"debug stack", 0x42, false},
        {"debug foo", -1, false},
        {"foo debug", -1, false}, // later words cannot undo it
        {"0", -1, false},         // zero is no mask, and "0" is no word
        {"log", 0x04, true},
        {"  event   log ", 0x0C, true},
        {"break debug log event msgbox abort stack", 0x7F, true},
        {"Log", -1, false},   // words are case-sensitive
        {"x0x10", -1, false}, // "0x" anywhere: the number starts at the third character
        {"0x", -1, false},
    };
    for (const Case& c : cases) {
        const Common::SafeAssertSetting setting = ParseSafeAssertSetting(c.value);
        EXPECT_EQ(setting.Mask, c.mask) << (c.value ? c.value : "(unset)");
        if (setting.Mask != -1) {
            EXPECT_EQ(setting.ReadLogTarget, c.readLogTarget) << (c.value ? c.value : "(unset)");
        }
    }
    // Only the first 127 characters are read.
    const std::string longValue = std::string(124, ' ') + "log" + "xyz";
    // The 124 spaces and "log" fill exactly 127 characters, so "xyz" starts just past the limit.
    // Reading one character more would turn the word into "logx" and the mask would no longer be
    // 0x04.
    EXPECT_EQ(ParseSafeAssertSetting(longValue.c_str()).Mask, 0x04);
}

// What one report did, as bits of the exit code of the process that made it.
enum Outcome {
    // The flags are distinct powers of two whose sum is 127, so every combination fits in the
    // eight bits of an exit code and stays distinguishable.
    kToStdout = 1,
    kToStderr = 2,
    kToFile = 4,
    kTextEvent = 8,
    kStackEvent = 16,
    kReturnedOne = 32,
    // Set when any of the three logs has more than one line. It does not tell which log held the
    // stack.
    kStackInLog = 64,
};

class EventSink : public Common::TraceLogic {
public:
    void Trace(const char*, int32_t level, uint16_t module, uint16_t code,
               const Common::WChar* text) override {
        // Only events with this level, module and code are kept. The report text and the stack
        // arrive under the same three numbers, so RunReport has to tell them apart by their
        // content.
        if (level == 5 && module == 0 && code == 27) texts.emplace_back(text);
    }
    void Trace(int32_t, uint16_t, uint16_t, const Common::WChar*) override {}
    void TraceWithError(const char*, int32_t, uint16_t, uint16_t, const Common::WChar*, const _log_field*,
                        uint32_t) override {}
    void TraceWithError(int32_t, uint16_t, uint16_t, const Common::WChar*, const _log_field*,
                        uint32_t) override {}
    void TraceError(const char*, int32_t, const Common::Error&) override {}
    void TraceError(int32_t, const Common::Error&) override {}
    bool IgnoresThreshold() const override { return true; }
    std::vector<Common::WString> texts;
};

// A file that cannot be opened gives an empty string and no error. RunReport relies on this,
// because the "log" file need not exist when a report went elsewhere.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int CountLines(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// Runs one report in the calling process (a death-test child) with the given settings.
int RunReport(const char* setting, const char* logFile, const char* condition) {
    const TestSupport::TempFolder folder("assert_test_");
    // 255 is above 127, the sum of all Outcome flags, so a failed setup cannot pass for an
    // expected outcome.
    if (folder.Path().empty()) return 255;
    const char* dir = folder.Path().c_str();
    const std::string out = std::string(dir) + "/stdout", err = std::string(dir) + "/stderr",
                      file = std::string(dir) + "/log";
    // Both variables are either set or removed here, so values inherited from the environment of
    // the test run cannot change the result.
    if (setting != nullptr)
        setenv("QUORVEL_SAFE_ASSERT", setting, 1);
    else
        unsetenv("QUORVEL_SAFE_ASSERT");
    // "FILE" is a marker for a path inside the temporary folder, which is not known when the case
    // table is written. Other values are passed on unchanged.
    if (logFile == nullptr)
        unsetenv("QUORVEL_SAFE_ASSERT_LOGFILE");
    else
        setenv("QUORVEL_SAFE_ASSERT_LOGFILE", std::strcmp(logFile, "FILE") == 0 ? file.c_str() : logFile, 1);
    // Text still buffered from before would otherwise be written into the capture files after the
    // redirection and push the report away from the start, where it is looked for.
    std::fflush(nullptr);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The two descriptors stay redirected until the process ends, so the death test itself sees
    // nothing the report writes to standard error.
    dup2(outFd, 1);
    dup2(errFd, 2);
    EventSink sink;
    // The sink is a local object, so it is registered just around the report and removed before it
    // goes out of scope.
    Common::RegisterTraceLogic(&sink);
    const int32_t answer = SafeAssertFailed(condition, "src/x.cc", 42);
    Common::UnregisterTraceLogic(&sink);
    // Output held in stdio buffers has to reach the files before they are read back.
    std::fflush(nullptr);
    // The order must match that of the bits array below, since one index is used for both.
    const std::string logs[] = {ReadFile(out), ReadFile(err), ReadFile(file)};
    int outcome = answer == 1 ? kReturnedOne : 0;
    const Outcome bits[] = {kToStdout, kToStderr, kToFile};
    const std::string expected = std::string("Assertion failed: ") + condition + ", file src/x.cc, line 42\n";
    for (int i = 0; i < 3; ++i) {
        // rfind with position 0 tests for a prefix only, so output written before the report would
        // leave the bit unset.
        if (logs[i].rfind(expected, 0) == 0) outcome |= bits[i];
        // The report alone is a single line, so a second newline means that stack frames follow
        // it.
        if (CountLines(logs[i]) > 1) outcome |= kStackInLog;
    }
    // Any non-empty text without the report's opening words is taken as the stack. Repeated events
    // set the same bit again, so their number is not checked here.
    for (const Common::WString& text : sink.texts) {
        if (text.find(u"Assertion failed: ") == 0)
            outcome |= kTextEvent;
        else if (!text.empty())
            outcome |= kStackEvent;
    }
    return outcome;
}

TEST(SafeAssertDeathTest, Outputs) {
    // In this style the child process starts the test program anew for each death test, so
    // environment changes, redirections and registered sinks of one row cannot affect the next.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* setting;
        const char* logFile;
        // Compared for equality with the exit code, so an output that was not expected fails the
        // row just as a missing one does.
        int outcome;
    };
    // The default row, for example, expects 2 + 64 + 8 + 16 + 32 = 122. Rejected settings expect
    // 0: no output, and an answer other than 1. The "msgbox abort" row also expects 0, which shows
    // that an answer of "Ignore" skips the abort, since an aborted process would not exit
    // normally.
    const Case cases[] = {
        // Default: debugger output (none attached), log to standard error, events, stack.
        {nullptr, nullptr, kToStderr | kStackInLog | kTextEvent | kStackEvent | kReturnedOne},
        // The log file setting is not read with the default mask.
        {nullptr, "stdout", kToStderr | kStackInLog | kTextEvent | kStackEvent | kReturnedOne},
        {"log", "stdout", kToStdout | kReturnedOne},
        {"log", "stderr", kToStderr | kReturnedOne},
        {"log", "FILE", kToFile | kReturnedOne},
        {"log stack", "FILE", kToFile | kStackInLog | kReturnedOne},
        {"log", "/nonexistent-folder/assert.log", kToStderr | kReturnedOne},
        {"event", nullptr, kTextEvent | kReturnedOne},
        {"event stack", nullptr, kTextEvent | kStackEvent | kReturnedOne},
        {"0x08", "stdout", kTextEvent | kReturnedOne},
        {"stack", nullptr, kReturnedOne}, // a stack needs an output
        {"debug foo", nullptr, 0},
        {"0", nullptr, 0},
        {"break", nullptr, kReturnedOne},   // no debugger attached
        {"msgbox log", nullptr, kToStderr}, // no dialog: answered as "Ignore"
        {"msgbox abort", nullptr, 0},
    };
    for (const Case& c : cases) {
        // RunReport returns before std::exit is called, so its local objects are destroyed first;
        // std::exit would not do that for objects in the calling scope. The pattern is empty
        // because standard error is redirected to a file.
        EXPECT_EXIT(std::exit(RunReport(c.setting, c.logFile, "x > 1")), ::testing::ExitedWithCode(c.outcome),
                    "")
            << (c.setting ? c.setting : "(unset)") << " / " << (c.logFile ? c.logFile : "(unset)");
    }
}

TEST(SafeAssertDeathTest, TooLongTextIsNotSent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string condition(520, 'c'); // the report would pass 540 bytes
    // Only the answer bit is expected: the text is dropped from both the log and the events, but
    // the return value stays 1.
    EXPECT_EXIT(std::exit(RunReport("log event", nullptr, condition.c_str())),
                ::testing::ExitedWithCode(kReturnedOne), "");
    // The fixed parts take 18 characters before the condition and 25 after it, newline included.
    // This report therefore has 523 characters, while the one above has 563.
    const std::string fitting(480, 'c');
    EXPECT_EXIT(std::exit(RunReport("log event", nullptr, fitting.c_str())),
                ::testing::ExitedWithCode(kToStderr | kTextEvent | kReturnedOne), "");
}

// A sink that fails a check of its own for every event it receives.
class FailingSink : public EventSink {
public:
    void Trace(const char* channel, int32_t level, uint16_t module, uint16_t code,
               const Common::WChar* text) override {
        // Counted before the nested report is made, so a nested event that reached this sink would
        // show up in the total.
        ++calls;
        EventSink::Trace(channel, level, module, code, text);
        // This runs while the outer report is still being delivered. If its event came back to
        // this sink, the calls would recurse without end.
        SafeAssertFailed("sink check", "src/sink.cc", 9);
    }
    int calls = 0;
};

TEST(SafeAssertDeathTest, ReportFromASinkDoesNotReachTheSinksAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code 2 stands for one event each from "outer" and "later". A total of 1 would mean
    // that delivery stayed blocked after the nested report. The pattern also fixes the order: each
    // report is logged before its event is sent, and nested reports are still logged.
    EXPECT_EXIT(
        {
            setenv("QUORVEL_SAFE_ASSERT", "log event", 1);
            unsetenv("QUORVEL_SAFE_ASSERT_LOGFILE");
            FailingSink sink;
            Common::RegisterTraceLogic(&sink);
            SafeAssertFailed("outer", "src/x.cc", 1);
            // A later report is sent to the sinks as before.
            SafeAssertFailed("later", "src/x.cc", 2);
            Common::UnregisterTraceLogic(&sink);
            std::exit(sink.calls);
        },
        ::testing::ExitedWithCode(2),
        "Assertion failed: outer, file src/x.cc, line 1\n"
        "Assertion failed: sink check, file src/sink.cc, line 9\n"
        "Assertion failed: later, file src/x.cc, line 2\n"
        "Assertion failed: sink check, file src/sink.cc, line 9\n");
}

// The handler stands below the trace dispatch: its events go nowhere while no sink has ever been
// registered (the report still logs), and to the sinks registered at the time afterwards.
TEST(SafeAssertDeathTest, EventsReachOnlyTheSinksRegisteredAtTheTime) {
    // The fresh process matters here, because the first report must be made before any sink has
    // been registered in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes 1 to 3 tell which check failed. The event text is compared without the newline
    // that ends the logged line.
    EXPECT_EXIT(
        {
            setenv("QUORVEL_SAFE_ASSERT", "log event stack", 1);
            unsetenv("QUORVEL_SAFE_ASSERT_LOGFILE");
            if (SafeAssertFailed("before", "src/x.cc", 1) != 1) std::exit(1);
            EventSink sink;
            Common::RegisterTraceLogic(&sink);
            SafeAssertFailed("during", "src/x.cc", 2);
            Common::UnregisterTraceLogic(&sink);
            SafeAssertFailed("after", "src/x.cc", 3);
            // The text and the stack of the one report made while the sink was registered.
            if (sink.texts.size() != 2) std::exit(2);
            if (sink.texts[0] != u"Assertion failed: during, file src/x.cc, line 2") std::exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Assertion failed: before, file src/x.cc, line 1\n");
}

TEST(SafeAssertDeathTest, AbortAfterLogging) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The mask 0x24 combines log (0x04) and abort (0x20). The statement has no exit of its own, so
    // the test fails if the handler returns, and the message must have been written before the
    // process dies.
    EXPECT_DEATH(
        {
            setenv("QUORVEL_SAFE_ASSERT", "0x24", 1);
            unsetenv("QUORVEL_SAFE_ASSERT_LOGFILE");
            SafeAssertFailed("count == 0", "src/core/y.cc", 7);
        },
        "Assertion failed: count == 0, file src/core/y.cc, line 7");
}

TEST(SafeAssertDeathTest, MacroReportsOnlyFalseConditions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so the true condition must not have printed anything.
    // The line number is left open so that edits above do not break the test, but the file path
    // must be reported relative to the source root.
    EXPECT_EXIT(
        {
            setenv("QUORVEL_SAFE_ASSERT", "log", 1);
            unsetenv("QUORVEL_SAFE_ASSERT_LOGFILE");
            const int value = 3;
            SAFE_ASSERT(value == 3);
            SAFE_ASSERT(value == 4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^Assertion failed: value == 4, file tests/core/assert_test.cc, line [0-9]+\n$");
}

TEST(StackFrameTest, FrameTexts) {
    using Common::StackFrameInfo;
    using Common::StackWalkRequest;
    struct Case {
        StackFrameInfo frame;
        uint32_t options;
        const char* text;
    };
    // The function name is preferred, then the module, then the bare offset. A zero offset after a
    // name is omitted, and addresses are padded to 16 digits. The offset 0x100000000 has only
    // zeros in its low 32 bits, so it catches a zero check or a print that drops the upper half.
    const Case cases[] = {
        {{0x7F0011223344, "Foo::Bar", "libx.so", 0x10, nullptr, 0},
         StackWalkRequest::kShowAll,
         "0x00007F0011223344 Foo::Bar+0x10"},
        {{0x7F0011223344, "Foo::Bar", "libx.so", 0, nullptr, 0},
         StackWalkRequest::kShowAll,
         "0x00007F0011223344 Foo::Bar"},
        {{0x1000, nullptr, "libx.so", 0x20, nullptr, 0}, 0, "libx.so+0x20"},
        {{0x1000, nullptr, nullptr, 0x20, nullptr, 0}, 0, "0x20"},
        {{0x1000, "F", nullptr, 0x123456789, nullptr, 0}, 0, "F+0x123456789"},
        {{0x1000, "F", nullptr, 0x100000000, nullptr, 0}, 0, "F+0x100000000"},
        {{0x1000, "F", nullptr, 0, "src/f.cc", 12}, StackWalkRequest::kShowSourceLine, "F src/f.cc, line 12"},
        {{0x1000, "F", nullptr, 0, "src/f.cc", 12}, StackWalkRequest::kShowAddress, "0x0000000000001000 F"},
    };
    for (const Case& c : cases) {
        char buffer[256];
        Common::FormatStackFrame(c.frame, c.options, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.text);
    }
    // Room for seven characters and the terminator, so the first case is cut to "0x00007".
    char small[8];
    Common::FormatStackFrame(cases[0].frame, StackWalkRequest::kShowAll, small, sizeof small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1); // cut, always terminated
}

struct Walk {
    std::vector<uint32_t> numbers;
    std::vector<std::string> texts;
    // Far above the frame limits used below, so by default the callback does not end a walk.
    size_t stopAfter = 1000;
};

// The data pointer must refer to a Walk. The result turns false on the call that brings the count
// to stopAfter, so that frame is still recorded.
bool Collect(uint32_t frame, const char* text, void* data) {
    auto* walk = static_cast<Walk*>(data);
    walk->numbers.push_back(frame);
    walk->texts.emplace_back(text);
    return walk->numbers.size() < walk->stopAfter;
}

TEST(StackWalkTest, ReportsNumberedFrames) {
    Walk walk;
    Common::StackWalkRequest request;
    request.Callback = Collect;
    request.UserData = &walk;
    EXPECT_TRUE(Common::WalkStack(request));
    ASSERT_GE(walk.numbers.size(), 3u);
    // The request leaves MaxFrames unset here, so this checks its default limit.
    EXPECT_LE(walk.numbers.size(), 32u);
    for (size_t i = 0; i < walk.numbers.size(); ++i) {
        EXPECT_EQ(walk.numbers[i], i);
        EXPECT_EQ(walk.texts[i].rfind("0x", 0), 0u);
        // "0x" and 16 digits occupy positions 0 to 17, which puts the separating space at 18. A
        // text with nothing after the space yields '?' and fails.
        EXPECT_EQ(walk.texts[i].size() > 19 ? walk.texts[i][18] : '?', ' ');
    }
    // The C library's frames are named by their module at least.
    bool libc = false;
    for (const std::string& text : walk.texts)
        libc = libc || text.find("libc.so") != std::string::npos ||
               text.find("__libc_start") != std::string::npos;
    EXPECT_TRUE(libc);

    Walk limited;
    request.UserData = &limited;
    // Reaching the frame limit counts as a completed walk, so the result is still true.
    request.MaxFrames = 2;
    EXPECT_TRUE(Common::WalkStack(request));
    EXPECT_EQ(limited.numbers.size(), 2u);

    Walk stopped;
    stopped.stopAfter = 1;
    request.UserData = &stopped;
    // The limit is raised again so that only the callback can end this walk after one frame. Such
    // a stop gives false, unlike reaching the limit.
    request.MaxFrames = 32;
    EXPECT_FALSE(Common::WalkStack(request));
    EXPECT_EQ(stopped.numbers.size(), 1u);

    request.Callback = nullptr;
    EXPECT_FALSE(Common::WalkStack(request));
}

} // namespace
