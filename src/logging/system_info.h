// What the logging library needs to know about the process: local time with milliseconds, the
// time-zone text, process and thread ids, the program's folder and name. Tests replace these with fixed
// values through SetTestEnvironment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Logging {

// A local calendar time with milliseconds.
struct LocalTime {
    int64_t seconds = 0; // seconds since 1970-01-01 UTC
    int32_t milliseconds = 0;
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool valid = false;
};

LocalTime CurrentLocalTime();
// Seconds since 1970 to local calendar time.
LocalTime ToLocalTime(int64_t seconds, int32_t milliseconds);

// The time-zone text: "+hh:mm " (with its trailing blank), computed once per process.
const std::string& TimeZoneText();
// Formats an offset east of UTC in seconds as "+hh:mm " or "-hh:mm ".
std::string FormatZoneOffset(long offsetSeconds);

uint32_t ProcessId();
uint64_t ThreadId();
// The program's file name without directory and without the text from its last "." on.
const std::string& GetProcessName();

// The running program's folder (without the trailing separator) and file name.
std::string GetModuleFolder();
std::string GetModuleName();
// The text without the part from its last "." on.
std::string StripExtension(std::string_view text);

// Fills the process-name and time-zone caches (done at initialisation or on first use).
void FillProcessCaches();

// Fixed values for tests; a null field keeps the real value. Pass null to restore everything.
struct TestEnvironment {
    const LocalTime* time = nullptr;
    const char* zone = nullptr; // the whole zone text, trailing blank included
    const uint32_t* pid = nullptr;
    const uint64_t* tid = nullptr;
    const char* processName = nullptr;
};
void SetTestEnvironment(const TestEnvironment* environment);

} // namespace Logging
