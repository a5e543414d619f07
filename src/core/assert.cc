// The handler of failed programming checks.
#include "core/assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/debugger.h"
#include "platform/scoped_fd.h"
#include "platform/stack_walk.h"

namespace Common {
namespace {

constexpr std::size_t kReportSize = 540;
constexpr std::size_t kDebugOutputLimit = 538;
constexpr uint32_t kStackFrames = 32;

struct Word {
    const char* text;
    int32_t bit;
};
constexpr Word kWords[] = {
    {"break", kAssertBreak},   {"debug", kAssertDebug}, {"log", kAssertLog},     {"event", kAssertEvent},
    {"msgbox", kAssertMsgBox}, {"abort", kAssertAbort}, {"stack", kAssertStack},
};

std::atomic<AssertEventSink> gEventSink{nullptr};

void SendEvent(const char* text) {
    if (const AssertEventSink sink = gEventSink.load(std::memory_order_acquire)) sink(text);
}

// Configuration, read once on the first report.
std::once_flag gConfigOnce;
int32_t gMask = kAssertDefaultMask;
FILE* gLogTarget = nullptr; // null: standard error
bool gLogTargetOwned = false;

void CloseLogTarget() {
    if (gLogTargetOwned && gLogTarget != nullptr) std::fclose(gLogTarget);
    gLogTarget = nullptr;
    gLogTargetOwned = false;
}

FILE* LogTarget() { return gLogTarget != nullptr ? gLogTarget : stderr; }

void OpenLogTarget() {
    const char* name = std::getenv("QUORVEL_SAFE_ASSERT_LOGFILE");
    if (name == nullptr) return;
    if (std::strcmp(name, "stdout") == 0) {
        gLogTarget = stdout;
        return;
    }
    if (std::strcmp(name, "stderr") == 0) {
        gLogTarget = stderr;
        return;
    }
    // Appending, as fopen mode "a"; a file we create is the user's alone.
    Platform::ScopedFd fd(::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.Valid()) return;
    FILE* file = ::fdopen(fd.Get(), "a");
    if (file == nullptr) return;
    fd.Release(); // the stream owns it now
    gLogTarget = file;
    gLogTargetOwned = true;
}

void ReadConfiguration() {
    std::atexit(CloseLogTarget);
    const SafeAssertSetting setting = ParseSafeAssertSetting(std::getenv("QUORVEL_SAFE_ASSERT"));
    gMask = setting.Mask;
    if (setting.ReadLogTarget) OpenLogTarget();
}

void DebugOutput(const char* text) {
    char line[kDebugOutputLimit + 2];
    std::size_t length = std::strlen(text);
    if (length > kDebugOutputLimit) length = kDebugOutputLimit;
    std::memcpy(line, text, length);
    line[length] = '\n';
    line[length + 1] = '\0';
    Platform::OutputDebugText(line);
}

void LogOutput(const char* text) {
    FILE* target = LogTarget();
    std::fprintf(target, "%s\n", text);
    std::fflush(target);
}

// Reports in progress on this thread. A report made while another one is being sent (a trace
// sink that fails a check of its own) goes to the debugger and the log but not to the sinks
// again, which would otherwise call each other without end.
thread_local int t_reportDepth = 0;

class ReportScope {
public:
    ReportScope() { ++t_reportDepth; }
    ~ReportScope() { --t_reportDepth; }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;
};

struct StackReport {
    int32_t mask;
    std::string events; // frames for the trace event, joined by line feeds
};

bool ReportFrame(uint32_t frame, const char* text, void* data) {
    auto* report = static_cast<StackReport*>(data);
    if (frame < 2) return true; // the handler's own frames
    if ((report->mask & kAssertDebug) != 0) DebugOutput(text);
    if ((report->mask & kAssertLog) != 0) LogOutput(text);
    if ((report->mask & kAssertEvent) != 0) {
        if (!report->events.empty()) report->events.push_back('\n');
        report->events += text;
    }
    return true;
}

} // namespace

void SetAssertEventSink(AssertEventSink sink) noexcept { gEventSink.store(sink, std::memory_order_release); }

SafeAssertSetting ParseSafeAssertSetting(const char* value) {
    SafeAssertSetting setting;
    if (value == nullptr || *value == '\0') return setting;
    // Number form: hexadecimal, after a "0x" when the value holds one anywhere.
    const bool prefixed = std::strstr(value, "0x") != nullptr || std::strstr(value, "0X") != nullptr;
    const char* digits = prefixed && std::strlen(value) >= 2 ? value + 2 : value;
    char* end = nullptr;
    const long number = std::strtol(digits, &end, 16);
    if (end != nullptr && *end == '\0' && number != 0) {
        setting.Mask = static_cast<int32_t>(number);
        setting.ReadLogTarget = (setting.Mask & kAssertLog) != 0;
        return setting;
    }
    // Word form: the first 127 characters, words separated by spaces.
    char words[128];
    std::strncpy(words, value, sizeof words - 1);
    words[sizeof words - 1] = '\0';
    setting.Mask = 0;
    char* save = nullptr;
    for (char* word = strtok_r(words, " ", &save); word != nullptr; word = strtok_r(nullptr, " ", &save)) {
        int32_t bit = 0;
        for (const Word& known : kWords)
            if (std::strcmp(word, known.text) == 0) bit = known.bit;
        if (bit == 0) {
            setting.Mask = kAssertDisabled;
        } else if (setting.Mask != kAssertDisabled) {
            setting.Mask |= bit;
        }
        if (bit == kAssertLog) setting.ReadLogTarget = true;
    }
    return setting;
}

} // namespace Common

int32_t SafeAssertReport(const char* condition, const char* file, int line, const char* text) {
    using namespace Common;
    (void)file;
    (void)line;
    std::call_once(gConfigOnce, ReadConfiguration);
    int32_t mask = gMask;
    if (mask == kAssertDisabled) return 0;
    if (t_reportDepth > 0) mask &= ~kAssertEvent;
    const ReportScope scope;
    if (text != nullptr) {
        if ((mask & kAssertDebug) != 0) DebugOutput(text);
        if ((mask & kAssertLog) != 0) LogOutput(text);
        if ((mask & kAssertEvent) != 0) SendEvent(text);
    }
    if ((mask & kAssertStack) != 0 && (mask & (kAssertDebug | kAssertLog | kAssertEvent)) != 0) {
        StackReport report{mask, {}};
        StackWalkRequest request;
        request.Options = StackWalkRequest::kShowAll;
        request.MaxFrames = kStackFrames;
        request.Callback = ReportFrame;
        request.UserData = &report;
        WalkStack(request);
        if ((mask & kAssertEvent) != 0) SendEvent(report.events.c_str());
    }
    if ((mask & kAssertMsgBox) != 0 && condition != nullptr) {
        // There is no dialog to offer here; that answers as "Ignore".
        return 0;
    }
    if ((mask & kAssertBreak) != 0 && Platform::IsDebuggerPresent()) {
        Platform::DebugBreak();
        return 0;
    }
    if ((mask & kAssertAbort) != 0) std::abort();
    return 1;
}

int32_t SafeAssertFailed(const char* condition, const char* file, int line) {
    char text[Common::kReportSize];
    const int length =
        std::snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d",
                      condition != nullptr ? condition : "", file != nullptr ? file : "", line);
    const bool fits = length >= 0 && static_cast<std::size_t>(length) < sizeof text;
    return SafeAssertReport(condition, file, line, fits ? text : nullptr);
}
