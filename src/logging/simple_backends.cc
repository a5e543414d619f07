/*
 * Turns a LogRecord into output for three kinds of sink: the debugger text channel, the standard
 * streams with console colours, and a caller's trace logic. Each Write asks the record for its
 * formatted text, combining the channel's own flags for the header parts with the effective flags
 * for the formatting. On the console path, colour sequences are taken out of the text and turned
 * into attribute changes through ApplyAnsi, so the sequences themselves are never written to the
 * stream. The process-wide state is three atomic pointers that let tests divert output; while they
 * are null the real outputs are used.
 */
#include "logging/simple_backends.h"

#include <atomic>
#include <cstring>
#include <string>

#include "logging/ansi.h"
#include "logging/check.h"
#include "logging/system_info.h"
#include "platform/console.h"
#include "platform/debugger.h"

namespace Logging {
namespace {

// Stored with release and loaded with acquire, so a thread that sees a new pointer also sees what
// was set up before it was installed.
std::atomic<DebugOutputHook> g_debugHook{nullptr};
std::atomic<FILE*> g_testOut{nullptr};
std::atomic<FILE*> g_testErr{nullptr};

// Console colour values by ANSI index (black, red, green, yellow, blue, magenta, cyan, white).
constexpr uint16_t kAnsiToConsole[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Adapts the platform's guard to the interface ApplyAnsi works on, so the colour logic can run
// against another implementation without a real console.
class PlatformConsole : public ConsoleAttributes {
public:
    explicit PlatformConsole(FILE* stream) : m_guard(stream) {}
    bool HasConsole() const override { return m_guard.HasConsole(); }
    uint16_t Saved() const override { return m_guard.Saved(); }
    uint16_t Current() const override { return m_guard.Current(); }
    void Set(uint16_t attributes) override { m_guard.Set(attributes); }

private:
    Platform::ConsoleAttributeGuard m_guard;
};

// The attributes of the console behind `stream`, saved now and restored when the result goes; no
// console (every change ignored) when the stream is not one.
PlatformConsole GetConsoleAttributes(FILE* stream) { return PlatformConsole(stream); }

} // namespace

// An installed hook replaces the platform output entirely; the text goes to one or the other, not
// both.
void DebugOutput(const char* text) {
    if (DebugOutputHook hook = g_debugHook.load(std::memory_order_acquire); hook != nullptr) {
        hook(text);
        return;
    }
    Platform::OutputDebugText(text);
}

void SetDebugOutputHookForTesting(DebugOutputHook hook) {
    g_debugHook.store(hook, std::memory_order_release);
}

void ApplyAnsi(ConsoleAttributes& console, std::string_view sequence) {
    if (!console.HasConsole()) return;
    if (sequence.empty()) sequence = "\x1b[0m";
    int numbers[16];
    int count = 0;
    size_t end = 0;
    // At most 16 numbers fit the array, and a sequence the parser rejects leaves the attributes
    // untouched.
    if (!ParseAnsiSequence(sequence, 0, end, numbers, count, 16)) return;
    if (count == 0) {
        console.Set(console.Saved());
        return;
    }
    int attribute = -1;
    int foreground = -1;
    int background = -1;
    // Later numbers override earlier ones of the same group, and nothing is applied until all have
    // been accepted: "31;99" changes nothing, not even the foreground.
    for (int i = 0; i < count; ++i) {
        const int n = numbers[i];
        if (n >= 0 && n <= 8)
            attribute = n;
        else if (n >= 30 && n <= 37)
            foreground = n - 30;
        else if (n >= 40 && n <= 47)
            background = n - 40;
        else
            return; // the whole sequence is ignored
    }
    // Zero resets only when no colour comes with it. "0;31" goes on below and replaces the
    // foreground alone, keeping the current background.
    if (attribute == 0 && foreground < 0 && background < 0) {
        console.Set(console.Saved());
        return;
    }
    uint16_t value = console.Current();
    if (foreground >= 0) {
        // The foreground is the low four bits, with 0x08 as its bright bit. From 0x07, "1;33"
        // gives index 3, table value 6, and so 0x0E. An attribute with no colour leaves the value
        // as it was.
        value =
            static_cast<uint16_t>((value & ~0x0F) | kAnsiToConsole[foreground] | (attribute == 1 ? 0x08 : 0));
    }
    if (background >= 0) {
        // The background is the next four bits, with 0x80 as its bright bit: from 0x07, "1;44"
        // gives 0x97, since the foreground bits are kept.
        value = static_cast<uint16_t>((value & ~0xF0) | (kAnsiToConsole[background] << 4) |
                                      (attribute == 1 ? 0x80 : 0));
    }
    console.Set(value);
}

// ---- Debugger -----------------------------------------------------------------------------------

void DebuggerBackend::Write(LogRecord& record) {
    const uint32_t configured = m_config.flags;
    const uint32_t effective = GetEffectiveFlags();
    // The record's formatters return views, which need not end in a null, so each is copied into a
    // string before it is passed on as a C string.
    if (configured & OF_TIMESTAMP) DebugOutput(std::string(record.FormatTime(effective)).c_str());
    if (configured & OF_PNAME) DebugOutput(GetProcessName().c_str());
    if (configured & OF_PID) DebugOutput(std::string(record.FormatPid()).c_str());
    if (configured & OF_TID) DebugOutput(std::string(record.FormatTid()).c_str());
    DebugOutput(std::string(record.FormatLine(effective, Prefix())).c_str());
}

// ---- Console ------------------------------------------------------------------------------------

void ConsoleBackend::SetStreamsForTesting(FILE* out, FILE* err) {
    g_testOut.store(out, std::memory_order_release);
    g_testErr.store(err, std::memory_order_release);
}

void ConsoleBackend::Write(LogRecord& record) {
    const uint32_t configured = m_config.flags;
    const uint32_t effective = GetEffectiveFlags();
    const char* colour = nullptr;
    if (configured & OF_HIGHLIGHT) {
        const int32_t level = record.Level();
        colour = level < INFORMATION    ? "\x1b[1;30m"
                 : level == INFORMATION ? "\x1b[1;32m"
                 : level == WARNING     ? "\x1b[1;33m"
                                        : "\x1b[1;31m";
    }
    // This view is still read after the header is written, so the time, pid and tid formatters
    // must not disturb the text behind it.
    const std::string_view line = record.FormatLine(effective, Prefix());
    const bool toError = record.Level() >= WARNING && (configured & OF_NOSTDERR) == 0;
    // Each test stream replaces only its own side; if just one is set, records for the other still
    // reach the real stream.
    FILE* testStream = (toError ? g_testErr : g_testOut).load(std::memory_order_acquire);
    FILE* stream = testStream != nullptr ? testStream : (toError ? stderr : stdout);

    auto writeHeader = [&] {
        if (configured & OF_TIMESTAMP) {
            const std::string_view time = record.FormatTime(effective);
            std::fwrite(time.data(), 1, time.size(), stream);
        }
        if (configured & OF_PNAME) std::fputs(GetProcessName().c_str(), stream);
        if (configured & OF_PID) {
            const std::string_view pid = record.FormatPid();
            std::fwrite(pid.data(), 1, pid.size(), stream);
        }
        if (configured & OF_TID) {
            const std::string_view tid = record.FormatTid();
            std::fwrite(tid.data(), 1, tid.size(), stream);
        }
    };

    const bool hasEscape = line.find('\x1b') != std::string_view::npos;
    if (colour == nullptr && !hasEscape) {
        writeHeader();
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fflush(stream);
        return;
    }

    // Declared at function level so the saved attributes last through the whole line. If the
    // stream has no console, ApplyAnsi does nothing, yet the loop below still strips the sequences
    // from the text.
    PlatformConsole console = GetConsoleAttributes(stream);
    // The colour is set before the header, so the header is highlighted together with the message.
    if (colour != nullptr) ApplyAnsi(console, colour);
    writeHeader();
    if (!hasEscape) {
        std::fwrite(line.data(), 1, line.size(), stream);
    } else {
        size_t i = 0;
        while (i < line.size()) {
            // In "a", ESC, "[31mb", i is 1 and j stops at the "m" at 5: five characters go to
            // ApplyAnsi and output resumes at "b". If the text ends inside a sequence, i passes
            // the size and the loop stops.
            if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
                size_t j = i + 2;
                while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
                if (j < line.size() && line[j] == 'm') ApplyAnsi(console, line.substr(i, j + 1 - i));
                // A sequence broken by another character is dropped together with that character.
                i = j + 1;
                continue;
            }
            if (line[i] == '\x1b') {
                // Any other escape (title, clipboard and other terminal controls) may come from
                // text a server sent: the ESC is dropped, so the rest shows as plain text.
                ++i;
                continue;
            }
            std::fputc(line[i], stream);
            ++i;
        }
    }
    if (colour != nullptr) ApplyAnsi(console, std::string_view());
    std::fflush(stream);
}

// ---- Custom -------------------------------------------------------------------------------------

uint32_t CustomBackend::Open(const char*) {
    // Without trace logic there is nothing to deliver to, so opening fails here instead of at the
    // first record.
    return m_config.Tracer() != nullptr ? LOGGING_RC_NOERROR : LOGGING_RC_INVALID_PARAM;
}

void CustomBackend::Write(LogRecord& record) {
    _log_trace_logic* tracer = m_config.Tracer();
    if (!LOGGING_CHECK(tracer != nullptr, "Config.TracerIf")) return;
    // The trace logic may re-tune this channel from inside its call, which gives up the
    // configuration's reference to it: a reference of the call's own keeps it alive until it returns.
    struct CallHold {
        _log_trace_logic* tracer;
        // Either callback may be null, in which case that step is skipped. The destructor releases
        // on every way out of Write, after the trace call has returned.
        explicit CallHold(_log_trace_logic* t) : tracer(t) {
            if (tracer->AddRef != nullptr) tracer->AddRef(tracer);
        }
        ~CallHold() {
            if (tracer->Release != nullptr) tracer->Release(tracer);
        }
        CallHold(const CallHold&) = delete;
        CallHold& operator=(const CallHold&) = delete;
    } hold(tracer);
    const char* channel = record.DisplayChannel();
    // The most specific form wins: an error object, then fields, then a wide message. Only a
    // record with none of these is formatted into a line.
    if (record.ErrorRef() != nullptr) {
        tracer->TraceError(tracer, channel, record.Level(), record.ErrorRef());
    } else if (record.Fields() != nullptr) {
        tracer->TraceWithFields(tracer, channel, record.Level(), record.Module(), record.Code(),
                                record.WideMessage(), record.Fields(), record.FieldCount());
    } else if (record.WideMessage() != nullptr) {
        tracer->Trace(tracer, channel, record.Level(), record.Module(), record.Code(), record.WideMessage());
    } else {
        const std::string_view line = record.FormatLine(GetEffectiveFlags() | OF_NOLF, Prefix());
        std::u16string widened(line.size(), u'\0');
        // Each byte becomes one UTF-16 unit of the same value. The unsigned cast matters where
        // char is signed: 0xE9 would otherwise widen to 0xFFE9 instead of 0x00E9.
        for (size_t i = 0; i < line.size(); ++i) widened[i] = static_cast<unsigned char>(line[i]);
        tracer->Trace(tracer, channel, record.Level(), record.Module(), record.Code(), widened.c_str());
    }
}

} // namespace Logging
