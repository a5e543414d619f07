/*
 * Tests console output at three depths: the translation between ANSI colour sequences and
 * attribute words, the console channel writing to ordinary files, and the same channel writing to
 * a pseudo terminal. The first needs only a fake console that records what is set. The other two
 * hand their own streams to the backend before tuning the channel "con", print through it and
 * compare the exact bytes. Colour reaches the terminal only; files get plain text.
 */
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "logging/channel_config.h"
#include "logging/manager.h"
#include "logging/simple_backends.h"
#include "support.h"

namespace {

using namespace Logging;

// Records the attribute words it is given.
class FakeConsole : public ConsoleAttributes {
public:
    explicit FakeConsole(uint16_t current = 0x07) : m_current(current) {}
    bool HasConsole() const override { return true; }
    uint16_t Saved() const override { return 0x07; }
    uint16_t Current() const override { return m_current; }
    // Changes the current word as well as recording it, so a later sequence builds on the earlier
    // one, as on a real console.
    void Set(uint16_t attributes) override {
        m_current = attributes;
        m_set.push_back(attributes);
    }
    std::vector<uint16_t> m_set;

private:
    uint16_t m_current;
};

TEST(LoggingConsole, ColourSequencesToAttributes) {
    struct Case {
        const char* sequence;
        uint16_t start;
        std::vector<uint16_t> expected;
    };
    // The low four bits of a word are the foreground and the high four the background, each with 1
    // blue, 2 green, 4 red and 8 intensity. ANSI numbers red 1 and blue 4, so those two bits trade
    // places: "1;44" on 0x07 keeps foreground 7 and sets background 1 plus 8, giving 0x97. An
    // empty list means that Set is not called at all.
    const Case cases[] = {
        {"\x1b[31m", 0x0F, {0x04}},    // red, intensity cleared
        {"\x1b[1;31m", 0x07, {0x0C}},  // bright red
        {"\x1b[1;44m", 0x07, {0x97}},  // blue background with background intensity
        {"\x1b[32;41m", 0x07, {0x42}}, // green on red
        {"\x1b[38m", 0x07, {}},        // not a colour: ignored
        {"\x1b[1;38m", 0x07, {}},
        {"\x1b[0m", 0x4C, {0x07}}, // restores the saved attributes
        {"\x1b[m", 0x4C, {0x07}},
        {"", 0x4C, {0x07}},         // none means ESC[0m
        {"\x1b[31;", 0x07, {0x04}}, // the end of the text after a ";"
        {"\x1b[3x1m", 0x07, {}},    // another separator
        {"[31m", 0x07, {}},         // no ESC
        {"\x1b[1m", 0x07, {0x07}},  // an attribute alone keeps the colours
    };
    for (const Case& c : cases) {
        FakeConsole console(c.start);
        ApplyAnsi(console, c.sequence);
        // Leaves the ESC out of the failure message, where it would colour the terminal of whoever
        // runs the test. The empty sequence has no first character to skip.
        EXPECT_EQ(console.m_set, c.expected) << c.sequence + (c.sequence[0] == '\x1b' ? 1 : 0);
    }
}

// The result is the index just past the sequence, not its length: four characters starting at
// index 1 give 5. 0 means that no complete colour sequence starts there. ApplyAnsi is more
// lenient, as it accepts "ESC[31;" without the final "m".
TEST(LoggingConsole, StripAnsiSequenceGrammar) {
    EXPECT_EQ(StripAnsiSequence("\x1b[1;31mx", 0), 7u);
    EXPECT_EQ(StripAnsiSequence("a\x1b[0mx", 1), 5u);
    EXPECT_EQ(StripAnsiSequence("\x1b[mx", 0), 3u);
    EXPECT_EQ(StripAnsiSequence("\x1b[38mx", 0), 0u);
    EXPECT_EQ(StripAnsiSequence("\x1b[31", 0), 0u);
    EXPECT_EQ(StripAnsiSequence("\x1b[31;", 0), 0u);
    EXPECT_EQ(StripAnsiSequence("\x1b]0;title\a", 0), 0u);
}

// Each sequence starts with 0, which clears earlier attributes, so it does not depend on what was
// sent before. For 0x97 the foreground 7 becomes 37, and the background 9, blue with intensity,
// becomes 100 + 4 = 104.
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
        m_out = std::tmpfile();
        m_err = std::tmpfile();
        ConsoleBackend::SetStreamsForTesting(m_out, m_err);
    }
    // The base class goes first, so the streams are still open while logging is torn down.
    void TearDown() override {
        Fixture::TearDown();
        std::fclose(m_out);
        std::fclose(m_err);
    }
    // Reads from the start each time, so a second call would return the earlier text again. The
    // flush brings buffered output into the file before the rewind.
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
    FILE* m_out = nullptr;
    FILE* m_err = nullptr;
};

// Levels 1 and 2 go to standard output, 3 and above to standard error. A sequence starting with
// "ESC[" is removed up to its final letter even if it is no colour, as "ESC[31;9x" shows; for the
// title sequence only the ESC goes and the rest stays as text.
TEST_F(ConsoleChannel, StreamByLevelAndPlainTextWhenNotATerminal) {
    ASSERT_EQ(Tune(0x100884), 0u);
    Print(1, "detail");
    Print(2, "info \x1b[1;31mred\x1b[0m");
    Print(3, "warning");
    Print(4, "error \x1b[31;9xdropped");
    Print(5, "critical \x1b]0;title\a shown as text");
    EXPECT_EQ(Contents(m_out), "detail\r\ninfo red\r\n");
    EXPECT_EQ(Contents(m_err), "warning\r\nerror dropped\r\ncritical ]0;title\a shown as text\r\n");
}

TEST_F(ConsoleChannel, NoStdErrKeepsEverythingOnStandardOutput) {
    ASSERT_EQ(Tune(0x100884 | OF_NOSTDERR), 0u);
    Print(4, "error");
    EXPECT_EQ(Contents(m_out), "error\r\n");
    EXPECT_EQ(Contents(m_err), "");
}

// The time, program name and ids are compared literally, so the base fixture has to keep them
// fixed.
TEST_F(ConsoleChannel, HeaderPiecesFollowTheConfiguredFlags) {
    ASSERT_EQ(Tune(0x1030F4), 0u);
    Print(2, "x");
    EXPECT_EQ(Contents(m_out), "2022-12-23T15:22:09:123+01:00 kestrin_tool(777) 4242 I00000000: x\r\n");
}

// A pseudo terminal in raw mode stands for the user's console.
class ConsoleTerminal : public ConsoleChannel {
protected:
    void SetUp() override {
        // Calls the base fixture directly, not ConsoleChannel::SetUp, whose temporary files would
        // be overwritten below without being closed.
        Fixture::SetUp();
        int slave = -1;
        ASSERT_EQ(openpty(&m_master, &slave, nullptr, nullptr, nullptr), 0);
        struct termios raw {};
        tcgetattr(slave, &raw);
        // Raw mode turns off output processing; otherwise the terminal could turn "\n" into "\r\n"
        // and the expected "\r\n" would arrive as "\r\r\n".
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        const char* term = std::getenv("TERM");
        // Copied before setenv, which may invalidate the pointer from getenv. m_hadTerm tells an
        // unset variable from an empty one, so TearDown can restore either.
        m_savedTerm = term != nullptr ? term : "";
        m_hadTerm = term != nullptr;
        setenv("TERM", "xterm", 1);
        // The stream now owns the slave descriptor; closing m_out in ConsoleChannel::TearDown
        // closes it.
        m_out = fdopen(slave, "w");
        m_err = std::tmpfile();
        ConsoleBackend::SetStreamsForTesting(m_out, m_err);
    }
    void TearDown() override {
        if (m_hadTerm)
            setenv("TERM", m_savedTerm.c_str(), 1);
        else
            unsetenv("TERM");
        ConsoleChannel::TearDown();
        // Last, because a write to the slave fails once the master is closed, and closing m_out
        // may still flush.
        close(m_master);
    }
    // Collects output until the terminal has been silent for 200 ms. Nothing here flushes m_out,
    // so the text must already have left the stream.
    std::string ReadTerminal() {
        std::string text;
        pollfd fd{m_master, POLLIN, 0};
        while (poll(&fd, 1, 200) > 0) {
            char buffer[256];
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    int m_master = -1;
    std::string m_savedTerm;
    bool m_hadTerm = false;
};

// Each line opens with the colour of its level and ends with a reset after the line break. A reset
// inside the text returns to the saved attributes, not to the level's colour, so " c" is plain.
TEST_F(ConsoleTerminal, LevelColoursOnATerminal) {
    ASSERT_TRUE(Platform::IsConsoleStream(m_out));
    ASSERT_EQ(Tune(0x100884), 0u);
    Print(2, "ok");
    Print(1, "a \x1b[1;33mb\x1b[0m c");
    // The literal is split because "\x1bc" would be read as one hexadecimal escape.
    Print(2, "\x1b]2;title\x07\x1b"
             "c"); // a window title and a terminal reset reach no terminal
    EXPECT_EQ(ReadTerminal(), "\x1b[0;1;32mok\r\n\x1b[0m"
                              "\x1b[0;1;30ma \x1b[0;1;33mb\x1b[0m c\r\n\x1b[0m"
                              "\x1b[0;1;32m]2;title\x07"
                              "c\r\n\x1b[0m");
}

} // namespace
