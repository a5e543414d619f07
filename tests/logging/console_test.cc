#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logging/channel_config.h"
#include "logging/manager.h"
#include "logging/simple_backends.h"
#include "platform/console.h"
#include "support.h"

namespace {

using namespace Logging;

// Records the attribute words it is given.
class FakeConsole : public ConsoleAttributes {
public:
    explicit FakeConsole(uint16_t current = 0x07) : current_(current) {}
    bool HasConsole() const override { return true; }
    uint16_t Saved() const override { return 0x07; }
    uint16_t Current() const override { return current_; }
    void Set(uint16_t attributes) override {
        current_ = attributes;
        set_.push_back(attributes);
    }
    std::vector<uint16_t> set_;

private:
    uint16_t current_;
};

TEST(LoggingConsole, ColourSequencesToAttributes) {
    struct Case {
        const char* sequence;
        uint16_t start;
        std::vector<uint16_t> expected;
    };
    const Case cases[] = {
        {"\x1b[31m", 0x0F, {0x04}},          // red, intensity cleared
        {"\x1b[1;31m", 0x07, {0x0C}},        // bright red
        {"\x1b[1;44m", 0x07, {0x97}},        // blue background with background intensity
        {"\x1b[32;41m", 0x07, {0x42}},       // green on red
        {"\x1b[38m", 0x07, {}},              // not a colour: ignored
        {"\x1b[1;38m", 0x07, {}},
        {"\x1b[0m", 0x4C, {0x07}},           // restores the saved attributes
        {"\x1b[m", 0x4C, {0x07}},
        {"", 0x4C, {0x07}},                  // none means ESC[0m
        {"\x1b[31;", 0x07, {0x04}},          // the end of the text after a ";"
        {"\x1b[3x1m", 0x07, {}},             // another separator
        {"[31m", 0x07, {}},                  // no ESC
        {"\x1b[1m", 0x07, {0x07}},           // an attribute alone keeps the colours
    };
    for (const Case& c : cases) {
        FakeConsole console(c.start);
        ApplyAnsi(console, c.sequence);
        EXPECT_EQ(console.set_, c.expected) << c.sequence + (c.sequence[0] == '\x1b' ? 1 : 0);
    }
}

TEST(LoggingConsole, StripAnsiSequenceGrammar) {
    EXPECT_EQ(StripAnsiSequence("\x1b[1;31mx", 0), 7u);
    EXPECT_EQ(StripAnsiSequence("a\x1b[0mx", 1), 5u);
    EXPECT_EQ(StripAnsiSequence("\x1b[mx", 0), 3u);
    EXPECT_EQ(StripAnsiSequence("\x1b[38mx", 0), 0u);
    EXPECT_EQ(StripAnsiSequence("\x1b[31", 0), 0u);
    EXPECT_EQ(StripAnsiSequence("\x1b[31;", 0), 0u);
    EXPECT_EQ(StripAnsiSequence("\x1b]0;title\a", 0), 0u);
}

TEST(LoggingConsole, AttributesRenderAsCompleteSequences) {
    EXPECT_EQ(Platform::RenderConsoleAttributes(0x07), "\x1b[0m");
    EXPECT_EQ(Platform::RenderConsoleAttributes(0x0C), "\x1b[0;1;31m");
    EXPECT_EQ(Platform::RenderConsoleAttributes(0x04), "\x1b[0;31m");
    EXPECT_EQ(Platform::RenderConsoleAttributes(0x97), "\x1b[0;37;104m");
    EXPECT_EQ(Platform::RenderConsoleAttributes(0x0A), "\x1b[0;1;32m");
}

class ConsoleChannel : public LoggingTest::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        ConsoleBackend::SetStreamsForTesting(out_, err_);
    }
    void TearDown() override {
        Fixture::TearDown();
        std::fclose(out_);
        std::fclose(err_);
    }
    static std::string Contents(FILE* file) {
        std::fflush(file);
        std::rewind(file);
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        return text;
    }
    uint32_t Tune(uint32_t flags, int32_t level = DEBUG_TRACE) {
        ConsoleConfig config;
        config.flags = flags;
        config.level = level;
        return Manager().TuneChannel("con", config);
    }
    void Print(int32_t level, const char* format, ...) {
        va_list args;
        va_start(args, format);
        log_vprint("con", level, nullptr, format, args);
        va_end(args);
    }
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
};

TEST_F(ConsoleChannel, StreamByLevelAndPlainTextWhenNotATerminal) {
    ASSERT_EQ(Tune(0x100884), 0u);
    Print(1, "detail");
    Print(2, "info \x1b[1;31mred\x1b[0m");
    Print(3, "warning");
    Print(4, "error \x1b[31;9xdropped");
    Print(5, "critical \x1b]0;title\a shown as text");
    EXPECT_EQ(Contents(out_), "detail\r\ninfo red\r\n");
    EXPECT_EQ(Contents(err_), "warning\r\nerror dropped\r\ncritical ]0;title\a shown as text\r\n");
}

TEST_F(ConsoleChannel, NoStdErrKeepsEverythingOnStandardOutput) {
    ASSERT_EQ(Tune(0x100884 | OF_NOSTDERR), 0u);
    Print(4, "error");
    EXPECT_EQ(Contents(out_), "error\r\n");
    EXPECT_EQ(Contents(err_), "");
}

TEST_F(ConsoleChannel, HeaderPiecesFollowTheConfiguredFlags) {
    ASSERT_EQ(Tune(0x1030F4), 0u);
    Print(2, "x");
    EXPECT_EQ(Contents(out_), "2022-12-23T15:22:09:123+01:00 kestrin_tool(777) 4242 I00000000: x\r\n");
}

// A pseudo terminal in raw mode stands for the user's console.
class ConsoleTerminal : public ConsoleChannel {
protected:
    void SetUp() override {
        Fixture::SetUp();
        int slave = -1;
        ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        struct termios raw {};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        const char* term = std::getenv("TERM");
        savedTerm_ = term != nullptr ? term : "";
        hadTerm_ = term != nullptr;
        setenv("TERM", "xterm", 1);
        out_ = fdopen(slave, "w");
        err_ = std::tmpfile();
        ConsoleBackend::SetStreamsForTesting(out_, err_);
    }
    void TearDown() override {
        if (hadTerm_) setenv("TERM", savedTerm_.c_str(), 1);
        else unsetenv("TERM");
        ConsoleChannel::TearDown();
        close(master_);
    }
    std::string ReadTerminal() {
        std::string text;
        pollfd fd{master_, POLLIN, 0};
        while (poll(&fd, 1, 200) > 0) {
            char buffer[256];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    int master_ = -1;
    std::string savedTerm_;
    bool hadTerm_ = false;
};

TEST_F(ConsoleTerminal, LevelColoursOnATerminal) {
    ASSERT_TRUE(Platform::IsConsoleStream(out_));
    ASSERT_EQ(Tune(0x100884), 0u);
    Print(2, "ok");
    Print(1, "a \x1b[1;33mb\x1b[0m c");
    Print(2, "\x1b]2;title\x07\x1b" "c");  // a window title and a terminal reset reach no terminal
    EXPECT_EQ(ReadTerminal(),
              "\x1b[0;1;32mok\r\n\x1b[0m"
              "\x1b[0;1;30ma \x1b[0;1;33mb\x1b[0m c\r\n\x1b[0m"
              "\x1b[0;1;32m]2;title\x07" "c\r\n\x1b[0m");
}

} // namespace
