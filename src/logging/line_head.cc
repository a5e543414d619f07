/*
 * Builds the head of a log line straight into the caller's buffer. LineHeadNow fills a
 * LineHeadSource with the clock, the process id and the thread id; FormatLineHead then leads one
 * write pointer through the pieces that the flags select, each step answering the new end, and the
 * distance from the start is the length. The zone offset is handed in, and the local time comes
 * from adding it to the UTC seconds before they are split into date and time.
 */
#include "logging/line_head.h"

#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/civil_date.h"
#include "logging/log_api.h"

namespace Logging {

namespace {

// Writes `value` as `digits` decimal digits (zero-padded, the lowest ones kept) and answers the end.
char* PutDigits(char* p, uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    return p + digits;
}

// Writes `value` in decimal, as long as it is, and answers the end.
char* PutNumber(char* p, uint64_t value) {
    // Twenty digits hold the largest 64-bit value, 18446744073709551615; the do-while makes 0 come
    // out as one digit.
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *p++ = digits[--count];
    return p;
}

char* PutTime(char* p, bool zoned, const LineHeadSource& source) {
    const int64_t local = source.utcSeconds + source.zoneOffsetSeconds;
    int64_t days = local / 86400;
    int64_t second = local % 86400;
    // Division rounds toward zero, so a time before 1970 needs its remainder moved into 0..86399:
    // local -1 gives day 0 and second -1, which become day -1 and second 86399, that is 1969-12-31
    // 23:59:59.
    if (second < 0) {
        second += 86400;
        --days;
    }
    const Common::CivilDate date = Common::CivilFromDays(days);
    p = PutDigits(p, static_cast<uint64_t>(date.year), 4);
    *p++ = '-';
    p = PutDigits(p, static_cast<uint64_t>(date.month), 2);
    *p++ = '-';
    p = PutDigits(p, static_cast<uint64_t>(date.day), 2);
    *p++ = zoned ? 'T' : ' ';
    p = PutDigits(p, static_cast<uint64_t>(second / 3600), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<uint64_t>(second / 60 % 60), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<uint64_t>(second % 60), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<uint64_t>(source.milliseconds), 3);
    if (zoned) {
        // The sign is the offset's own, so that zones between -01:00 and 00:00 keep it.
        const long zone = source.zoneOffsetSeconds < 0 ? -source.zoneOffsetSeconds : source.zoneOffsetSeconds;
        *p++ = source.zoneOffsetSeconds < 0 ? '-' : '+';
        p = PutDigits(p, static_cast<uint64_t>(zone / 3600), 2);
        *p++ = ':';
        p = PutDigits(p, static_cast<uint64_t>(zone / 60 % 60), 2);
    }
    *p++ = ' ';
    return p;
}

} // namespace

char LevelLetter(int32_t level) noexcept {
    switch (level) {
    case DEBUG_TRACE: return 'D';
    case INFORMATION: return 'I';
    case WARNING: return 'W';
    case ERROR_TRACE: return 'E';
    case CRITICAL_ERROR: return 'C';
    default: return ' ';
    }
}

// The order of the pieces is fixed. With the widest ids they take 30 bytes for the zoned time, 13
// for the process, 21 for the thread and 11 for the signature, 75 in all and within kLineHeadMax.
// No terminating zero is written, so the caller must use the count.
size_t FormatLineHead(char* out, uint32_t flags, int32_t level, uint32_t number,
                      const LineHeadSource& source) noexcept {
    char* p = out;
    if ((flags & OF_TIMESTAMP) != 0) p = PutTime(p, (flags & OF_TZD) != 0, source);
    if ((flags & OF_PID) != 0) {
        *p++ = '(';
        p = PutNumber(p, source.processId);
        *p++ = ')';
        *p++ = ' ';
    }
    if ((flags & OF_TID) != 0) {
        p = PutNumber(p, source.threadId);
        *p++ = ' ';
    }
    if ((flags & OF_SIGNATURE) != 0) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        *p++ = LevelLetter(level);
        for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(number >> shift) & 0xF];
        *p++ = ':';
        *p++ = ' ';
    }
    return static_cast<size_t>(p - out);
}

LineHeadSource LineHeadNow(long zoneOffsetSeconds) noexcept {
    // Zeroed first, so that a failed clock call leaves the epoch and not stray stack bytes.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    LineHeadSource source;
    source.utcSeconds = now.tv_sec;
    source.milliseconds = static_cast<int32_t>(now.tv_nsec / 1000000);
    source.zoneOffsetSeconds = zoneOffsetSeconds;
    source.processId = static_cast<uint32_t>(::getpid());
    source.threadId = static_cast<uint64_t>(::syscall(SYS_gettid));
    return source;
}

} // namespace Logging
