/*
 * Answers questions about the running process: the time, zone, ids and process name come first
 * from an installed test environment and otherwise from the system. The zone text and process name
 * are built once and kept for the process, while the calendar fields of the current second are
 * kept per thread. FillProcessCaches asks for both texts ahead of their first use. Module folder
 * and name are cut from the executable path on each call and take no test values.
 */
#include "logging/system_info.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/module_path.h"

namespace Logging {
namespace {

std::atomic<const TestEnvironment*> g_test{nullptr};

const TestEnvironment* Test() { return g_test.load(std::memory_order_acquire); }

} // namespace

void SetTestEnvironment(const TestEnvironment* environment) {
    // Only the pointer is kept, so the environment and whatever its fields point to must outlive
    // its use.
    g_test.store(environment, std::memory_order_release);
}

LocalTime ToLocalTime(int64_t seconds, int32_t milliseconds) {
    LocalTime t;
    time_t s = static_cast<time_t>(seconds);
    struct tm tm {};
    // A failed conversion returns the default value, whose valid flag is false.
    if (localtime_r(&s, &tm) == nullptr) return t;
    t.seconds = seconds;
    t.milliseconds = milliseconds;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.valid = true;
    return t;
}

LocalTime CurrentLocalTime() {
    if (const TestEnvironment* test = Test(); test && test->time) return *test->time;
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The calendar fields of the last second this thread asked for are kept: most records of a
    // busy log fall into the same second as the one before.
    thread_local LocalTime last;
    // An invalid entry is never reused, so a failed conversion is tried again on the next call.
    if (!last.valid || last.seconds != ts.tv_sec) last = ToLocalTime(ts.tv_sec, 0);
    LocalTime now = last;
    now.milliseconds = static_cast<int32_t>(ts.tv_nsec / 1000000);
    return now;
}

std::string FormatZoneOffset(long offsetSeconds) {
    // The sign is taken from the offset itself, so that zones between -01:00 and 00:00 keep it.
    long magnitude = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char text[32];
    // For -12600 the magnitude is 12600: 3 hours, and 210 % 60 = 30 minutes, giving "-03:30 ".
    std::snprintf(text, sizeof text, "%c%02li:%02li ", offsetSeconds < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude / 60) % 60);
    return text;
}

namespace {

std::once_flag g_zoneOnce;
std::string* g_zone = nullptr;
std::atomic<const std::string*> g_zoneMade{nullptr}; // g_zone once made: read without the once-flag
std::once_flag g_nameOnce;
std::string* g_name = nullptr;

} // namespace

const std::string& TimeZoneText() {
    if (const TestEnvironment* test = Test(); test && test->zone) {
        // The caller gets a reference, so the text must outlive the call; the next call on the
        // same thread overwrites it.
        thread_local std::string injected;
        injected = test->zone;
        return injected;
    }
    // Pairs with the release store below: whoever sees the pointer also sees the finished string.
    if (const std::string* zone = g_zoneMade.load(std::memory_order_acquire)) return *zone;
    std::call_once(g_zoneOnce, [] {
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        g_zone = new std::string(FormatZoneOffset(local.tm_gmtoff));
        g_zoneMade.store(g_zone, std::memory_order_release);
    });
    return *g_zone;
}

uint32_t ProcessId() {
    if (const TestEnvironment* test = Test(); test && test->pid) return *test->pid;
    return static_cast<uint32_t>(getpid());
}

uint64_t ThreadId() {
    if (const TestEnvironment* test = Test(); test && test->tid) return *test->tid;
    thread_local const uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
    return tid;
}

const std::string& GetProcessName() {
    if (const TestEnvironment* test = Test(); test && test->processName) {
        thread_local std::string injected;
        injected = test->processName;
        return injected;
    }
    // A path ending in /server.bin gives server.bin, then server.
    std::call_once(g_nameOnce, [] { g_name = new std::string(StripExtension(GetModuleName())); });
    return *g_name;
}

void FillProcessCaches() {
    (void)TimeZoneText();
    (void)GetProcessName();
}

namespace {

std::string ModulePath() { return Platform::GetExecutablePath(); }

} // namespace

std::string GetModuleFolder() {
    const std::string path = ModulePath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string GetModuleName() {
    const std::string path = ModulePath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string StripExtension(std::string_view text) {
    // Only the last dot counts: a.tar.gz becomes a.tar, and .name becomes empty.
    const size_t dot = text.rfind('.');
    return std::string(dot == std::string_view::npos ? text : text.substr(0, dot));
}

} // namespace Logging
