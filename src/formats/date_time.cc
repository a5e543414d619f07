/*
 * Keeps an instant as seconds since 1970 plus nanoseconds, together with its calendar fields, in
 * UTC or local time. ComposeFrom turns fields into seconds and Split turns seconds into fields;
 * composing ends with a split, so the stored fields always follow from the stored seconds. The C
 * library handles local time in the years it covers; outside them the calendar is computed here
 * with a zone offset borrowed from a covered year. What cannot be represented becomes the invalid
 * value. TimeFormatISO writes and parses ISO 8601 text on top of this, and its parsing yields
 * local times.
 */
#include "formats/date_time.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/civil_date.h"
#include "formats/check.h"

namespace Common {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds down where the language's division rounds towards zero, so that times before 1970 fall on
// the right day: -1 / 86400 is 0, but FloorDiv gives -1 and FloorMod 86399. For a positive b,
// FloorMod lies in 0 to b - 1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table.
int DaysInMonth(int64_t year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

struct Civil {
    int64_t year;
    int month; // 1-12
    int day;
    int hour, minute, second;
};

// Applies no zone; for local fields the caller adds the offset first. Second -1 is second 86399 of
// day -1, that is 1969-12-31 23:59:59.
Civil CivilFromSeconds(int64_t seconds) {
    const int64_t days = FloorDiv(seconds, kSecondsPerDay);
    const int64_t secondOfDay = seconds - days * kSecondsPerDay;
    const CivilDate date = CivilFromDays(days);
    return {date.year,
            date.month,
            date.day,
            static_cast<int>(secondOfDay / 3600),
            static_cast<int>(secondOfDay / 60 % 60),
            static_cast<int>(secondOfDay % 60)};
}

int64_t SecondsFromCivil(const Civil& c) {
    return DaysFromCivil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
}

// Clears every other member as well, so a caller that needs tm_isdst must set it afterwards.
void FillFields(const Civil& c, std::tm& tm) {
    tm = std::tm{};
    tm.tm_sec = c.second;
    tm.tm_min = c.minute;
    tm.tm_hour = c.hour;
    tm.tm_mday = c.day;
    tm.tm_mon = c.month - 1;
    tm.tm_year = static_cast<int>(c.year - 1900);
    const int64_t days = DaysFromCivil(c.year, c.month, c.day);
    // Day 0 gives 4, counting from Sunday as 0; the floor keeps earlier days within 0 to 6.
    tm.tm_wday = static_cast<int>(FloorMod(days + 4, 7)); // 1970-01-01 was a Thursday
    tm.tm_yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1));
}

Civil CivilFromFields(const std::tm& tm) {
    return {tm.tm_year + int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// One unsigned comparison tests both ends. Taking off the minimum moves the range to start at 0,
// and anything below it wraps round to a huge number. Unsigned arithmetic also keeps extreme
// inputs from overflowing.
bool InValidRange(int64_t seconds) {
    return static_cast<uint64_t>(seconds) + static_cast<uint64_t>(-DateTime::kMinSeconds) <=
           static_cast<uint64_t>(DateTime::kMaxSeconds - DateTime::kMinSeconds);
}

bool InRuntimeRange(int64_t seconds) { return seconds >= 0 && seconds <= DateTime::kRuntimeMaxSeconds; }

// The same wall-clock date and time moved into 1970 (for years up to 1970) or 3000 (for later
// years), inside the C library's range; February 29 becomes February 28 there.
Civil MoveIntoRuntimeRange(Civil c) {
    c.year = c.year <= 1970 ? 1970 : 3000;
    // Neither 1970 nor 3000 is a leap year, so February 29 has no counterpart there.
    c.day = std::min(c.day, DaysInMonth(c.year, c.month));
    return c;
}

// localtime_r, unlike localtime, is not required to load the zone, so tzset must have run before
// it. The static initialiser runs it once, even when several threads arrive together.
void EnsureZoneLoaded() {
    static const bool loaded = [] {
        tzset();
        return true;
    }();
    (void)loaded;
}

// Seconds -> fields of a kind. Inside the C library's range it splits; outside, the fields are
// computed on the proleptic Gregorian calendar and local values take the zone's offset at the
// same date moved into the library's range.
bool Split(int64_t seconds, DateTime::Kind kind, std::tm& tm) {
    if (!InValidRange(seconds)) return false;
    if (InRuntimeRange(seconds)) {
        const time_t t = static_cast<time_t>(seconds);
        if (kind == DateTime::Utc) return gmtime_r(&t, &tm) != nullptr;
        EnsureZoneLoaded();
        return localtime_r(&t, &tm) != nullptr;
    }
    const Civil utc = CivilFromSeconds(seconds);
    if (kind == DateTime::Utc) {
        FillFields(utc, tm);
        return true;
    }
    EnsureZoneLoaded();
    // For 1950-07-01 12:00 UTC this looks up the offset in force at 1970-07-01 12:00 UTC. Keeping
    // month and day picks the same season, and so the matching daylight rule.
    const time_t moved = static_cast<time_t>(SecondsFromCivil(MoveIntoRuntimeRange(utc)));
    std::tm movedTm{};
    if (!localtime_r(&moved, &movedTm)) return false;
    // With the offset added, the zone-less split gives local wall-clock fields. tm_isdst has to be
    // copied after FillFields, which clears it.
    FillFields(CivilFromSeconds(seconds + movedTm.tm_gmtoff), tm);
    tm.tm_isdst = movedTm.tm_isdst;
    return true;
}

// The C library's composition of local wall-clock fields; false when it fails.
bool RuntimeMakeLocal(const Civil& wall, int daylight, int64_t& seconds) {
    EnsureZoneLoaded();
    std::tm tm{};
    FillFields(wall, tm);
    // A negative value lets mktime find out itself whether daylight time is in force. It must be
    // set after FillFields.
    tm.tm_isdst = daylight;
    tm.tm_wday = -1; // mktime answers -1 for an error and for one valid instant; this tells them apart
    const time_t result = mktime(&tm);
    if (result == static_cast<time_t>(-1) && tm.tm_wday == -1) return false;
    seconds = result;
    return true;
}

} // namespace

DateTime::DateTime() { MakeInvalid(); }

DateTime::DateTime(Kind kind, int64_t seconds, uint32_t nanoseconds) : m_kind(kind) {
    // Split tests the range and fills the fields in one go; the seconds are stored only once it
    // has succeeded.
    if (nanoseconds > 999999999 || !Split(seconds, kind, m_fields)) {
        MakeInvalid();
        return;
    }
    m_seconds = seconds;
    m_nanoseconds = nanoseconds;
}

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second, int64_t nanoseconds,
                   int daylight, Kind kind)
    : m_kind(kind) {
    // Widening to 64 bits before multiplying keeps extreme int arguments from overflowing;
    // ComposeFrom then judges their size.
    ComposeFrom(year, int64_t{month} - 1, day, int64_t{hour} * 3600 + int64_t{minute} * 60 + second,
                nanoseconds, daylight);
}

// The kind stays as it was.
void DateTime::MakeInvalid() {
    m_fields = std::tm{};
    m_seconds = kInvalidSeconds;
    m_nanoseconds = 0;
}

// Fields -> seconds. Every field may lie outside its range and carries into the larger ones.
void DateTime::ComposeFrom(int64_t year, int64_t monthIndex, int64_t day, int64_t secondOfDay,
                           int64_t nanoseconds, int daylight) {
    // Smaller units carry into larger ones: -1 nanosecond becomes 999999999 and one second less,
    // and month index 13 of 2020 becomes index 1, February, of 2021.
    secondOfDay += FloorDiv(nanoseconds, 1000000000);
    nanoseconds = FloorMod(nanoseconds, 1000000000);
    year += FloorDiv(monthIndex, 12);
    monthIndex = FloorMod(monthIndex, 12);
    // Far beyond the valid range: refuse before the arithmetic could overflow.
    if (year < -30000000 || year > 30000000 || day < -1000000000 || day > 1000000000 ||
        secondOfDay < -int64_t{1} << 50 || secondOfDay > int64_t{1} << 50) {
        MakeInvalid();
        return;
    }
    // Only the first of the month is looked up; day and time are added as plain counts. April 31
    // thus becomes May 1, and day 0 the last day of the month before.
    const int64_t wallSeconds =
        (DaysFromCivil(year, static_cast<int>(monthIndex) + 1, 1) + day - 1) * kSecondsPerDay + secondOfDay;
    // The zone offset, less than a day, is not yet taken off, so only values more than a day
    // outside the range are refused here. Split makes the exact test on the final seconds.
    if (!InValidRange(wallSeconds - 86400) && !InValidRange(wallSeconds + 86400)) {
        MakeInvalid();
        return;
    }
    int64_t seconds = wallSeconds;
    if (m_kind == Local) {
        const Civil wall = CivilFromSeconds(wallSeconds);
        if (wall.year >= 1970 && wall.year <= 3000) {
            if (!RuntimeMakeLocal(wall, daylight, seconds)) {
                MakeInvalid();
                return;
            }
        } else {
            // The zone's offset at the same date moved into the library's range.
            const Civil moved = MoveIntoRuntimeRange(wall);
            int64_t movedSeconds = 0;
            if (!RuntimeMakeLocal(moved, daylight, movedSeconds)) {
                MakeInvalid();
                return;
            }
            // The moved wall clock read as UTC, less its true instant, is the zone's offset. One
            // hour ahead of UTC that is 3600, which is taken off the wall-clock seconds.
            seconds = wallSeconds - (SecondsFromCivil(moved) - movedSeconds);
        }
    }
    // The fields are computed anew from the final seconds. Arguments outside their ranges come
    // back normalised, and a local time skipped by a daylight change shows what mktime made of it.
    if (!Split(seconds, m_kind, m_fields)) {
        MakeInvalid();
        return;
    }
    m_seconds = seconds;
    m_nanoseconds = static_cast<uint32_t>(nanoseconds);
}

DateTime DateTime::Now() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return DateTime(Local, kInvalidSeconds, 0);
    // The clock is cut down to whole milliseconds: 123456789 nanoseconds become 123000000.
    return DateTime(Local, now.tv_sec, static_cast<uint32_t>(now.tv_nsec / 1000000 * 1000000));
}

// An invalid value is reported but still answered from the cleared fields, which give year 1900,
// month 1 and day 0.
int DateTime::Checked(int field) const {
    FORMATS_CHECK(IsValid());
    return field;
}
int DateTime::GetYear() const { return Checked(m_fields.tm_year + 1900); }
int DateTime::GetMonth() const { return Checked(m_fields.tm_mon + 1); }
int DateTime::GetDay() const { return Checked(m_fields.tm_mday); }
int DateTime::GetHour() const { return Checked(m_fields.tm_hour); }
int DateTime::GetMinute() const { return Checked(m_fields.tm_min); }
int DateTime::GetSecond() const { return Checked(m_fields.tm_sec); }
int DateTime::GetMillisecond() const { return Checked(static_cast<int>(m_nanoseconds / 1000000)); }
int64_t DateTime::GetSeconds() const { return m_seconds; }
uint32_t DateTime::GetNanoseconds() const { return m_nanoseconds; }
const std::tm& DateTime::GetFields() const { return m_fields; }

int64_t DateTime::GetUtcOffset() const {
    if (!IsValid() || m_kind == Utc) return 0;
    // Local fields read as if they were UTC are ahead of the instant by exactly the offset: 01:00
    // at instant 0 gives 3600. tm_gmtoff would not do, since Split leaves it 0 for local values
    // outside the C library's range.
    return SecondsFromCivil(CivilFromFields(m_fields)) - m_seconds;
}

int64_t DateTime::MillisecondsSince(const DateTime& rhs) const {
    FORMATS_CHECK(IsValid() && rhs.IsValid());
    if (!IsValid() || !rhs.IsValid()) return 0;
    // The nanosecond part may be negative and corrects the seconds: from 1.9 s to 2.1 s it is 1000
    // - 800 = 200. A rest below one millisecond is dropped towards zero.
    return (m_seconds - rhs.m_seconds) * 1000 +
           (static_cast<int64_t>(m_nanoseconds) - static_cast<int64_t>(rhs.m_nanoseconds)) / 1000000;
}

void DateTime::AddMilliseconds(int64_t milliseconds) {
    if (!FORMATS_CHECK(IsValid())) return;
    // Beyond any valid distance: the result cannot be valid.
    if (milliseconds > (kMaxSeconds - kMinSeconds) * 1000 ||
        milliseconds < -(kMaxSeconds - kMinSeconds) * 1000) {
        MakeInvalid();
        return;
    }
    // The sum is formed on the wall clock and not on the instant. In local time, 24 hours added
    // across the start of daylight time lead to the same hour of the next day, although only 23
    // hours pass.
    const Civil wall = CivilFromFields(m_fields);
    const int64_t secondOfDay =
        int64_t{wall.hour} * 3600 + wall.minute * 60 + wall.second + FloorDiv(milliseconds, 1000);
    // The floor split turns -1 millisecond into -1 second and +999 milliseconds, so this sum is
    // never negative. It may exceed a second, which ComposeFrom carries.
    const int64_t nanoseconds = m_nanoseconds + FloorMod(milliseconds, 1000) * 1000000;
    ComposeFrom(wall.year, wall.month - 1, wall.day, secondOfDay, nanoseconds, -1);
}

// The instant stays the same and only the fields are split anew. An invalid UTC value becomes a
// default-constructed one.
DateTime DateTime::ToLocal() const {
    if (m_kind == Local) return *this;
    if (!IsValid()) return DateTime();
    return DateTime(Local, m_seconds, m_nanoseconds);
}

// ---------------------------------------------------------------------------------------------
// ISO 8601

namespace {

void Append(WString& out, const char* text) {
    for (; *text; ++text) out.push_back(static_cast<WChar>(static_cast<unsigned char>(*text)));
}

bool IsDigit(WChar c) { return c >= u'0' && c <= u'9'; }

// Reads `count` digits at `pos` into `value` and advances.
bool ReadDigits(WStringView text, size_t& pos, size_t count, int& value) {
    // The first test keeps the unsigned subtraction from wrapping. On failure pos stays where it
    // was, while value may hold part of the number.
    if (pos > text.size() || text.size() - pos < count) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const WChar c = text[pos + i];
        if (!IsDigit(c)) return false;
        value = value * 10 + (c - u'0');
    }
    pos += count;
    return true;
}

// "YYYY-MM-DD", "YYYYMMDD" or "YYMMDD" (two-digit years above 68 are 19xx, others 20xx).
bool ParseDate(WStringView text, int& year, int& month, int& day) {
    if (text.size() != 6 && text.size() != 8 && text.size() != 10) return false;
    if (text.size() == 10 && (text[4] != u'-' || text[7] != u'-')) return false;
    // Without dashes all forms are one run of digits whose last four are month and day. What
    // stands before them is the year, 8 - 4 = 4 or 6 - 4 = 2 digits.
    WString digits;
    for (WChar c : text)
        if (c != u'-') digits.push_back(c);
    if (digits.size() != 6 && digits.size() != 8) return false;
    size_t pos = 0;
    const size_t yearDigits = digits.size() - 4;
    if (!ReadDigits(digits, pos, yearDigits, year) || !ReadDigits(digits, pos, 2, month) ||
        !ReadDigits(digits, pos, 2, day))
        return false;
    if (yearDigits == 2) year += year > 68 ? 1900 : 2000;
    // The month is tested first because DaysInMonth indexes its table with it.
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

// "hh:mm:ss[.f][Z|+hh:mm]" or "hhmmss[.f][Z|+hhmm]" on the date of `date` (1970-01-01 when it is
// invalid); the result is local.
bool ParseTime(WStringView text, const DateTime& date, DateTime& out) {
    size_t pos = 0;
    int hour = 0, minute = 0, second = 0;
    if (!ReadDigits(text, pos, 2, hour)) return false;
    // The first colon settles the form for the whole text: the seconds and a numeric zone offset
    // then need their colons too, and must have none otherwise.
    const bool extended = pos < text.size() && text[pos] == u':';
    if (extended) ++pos;
    if (!ReadDigits(text, pos, 2, minute)) return false;
    if (extended) {
        if (pos >= text.size() || text[pos] != u':') return false;
        ++pos;
    }
    if (!ReadDigits(text, pos, 2, second)) return false;
    if (hour > 23 || minute > 59 || second > 59) return false;

    int milliseconds = 0;
    if (pos < text.size() && text[pos] == u'.') {
        ++pos;
        if (pos >= text.size() || !IsDigit(text[pos])) return false;
        // The digits count 100, 10 and 1 milliseconds; then scale is 0 and further digits are read
        // without effect, so ".1239" gives 123.
        int scale = 100;
        for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
            milliseconds += (text[pos] - u'0') * scale;
            scale /= 10;
        }
    }

    enum { LocalTime, UtcTime, Offset } zone = LocalTime;
    int offsetSeconds = 0;
    if (pos < text.size()) {
        const WChar c = text[pos];
        if (c == u'Z' && pos + 1 == text.size()) {
            zone = UtcTime;
        } else if (c == u'+' || c == u'-') {
            ++pos;
            int offsetHours = 0, offsetMinutes = 0;
            // 14 hours is the largest offset in civil use.
            if (!ReadDigits(text, pos, 2, offsetHours) || offsetHours > 14) return false;
            if (extended) {
                if (pos >= text.size() || text[pos] != u':') return false;
                ++pos;
            }
            if (!ReadDigits(text, pos, 2, offsetMinutes) || offsetMinutes > 59) return false;
            // "-01:30" gives -5400.
            offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (c == u'-' ? -1 : 1);
            zone = Offset;
        } else {
            return false;
        }
    }

    int year = 1970, month = 1, day = 1;
    if (date.IsValid()) {
        year = date.GetYear();
        month = date.GetMonth();
        day = date.GetDay();
    }
    const int64_t nanoseconds = int64_t{milliseconds} * 1000000;
    if (zone == LocalTime) {
        out = DateTime(year, month, day, hour, minute, second, nanoseconds, -1, DateTime::Local);
    } else {
        // The fields are composed as if they were UTC and the offset is then taken off the
        // seconds, which also carries over midnight: 00:30+02:00 is 22:30 UTC of the day before.
        const DateTime utc(year, month, day, hour, minute, second, nanoseconds, -1, DateTime::Utc);
        out = utc.IsValid()
                  ? DateTime(DateTime::Local, utc.GetSeconds() - offsetSeconds, utc.GetNanoseconds())
                  : DateTime();
    }
    return out.IsValid();
}

} // namespace

size_t TimeFormatISO::Format(const DateTime& value, WString& out) const {
    out.clear();
    if (!value.IsValid()) return 0;
    const std::tm& tm = value.GetFields();
    char buffer[96];
    if (m_mode == Date || m_mode == DateAndTime) {
        std::snprintf(buffer, sizeof buffer, "%4d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        Append(out, buffer);
    }
    if (m_mode == DateAndTime) out.push_back(u'T');
    if (m_mode == Time || m_mode == DateAndTime) {
        if (m_milliseconds)
            std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<int>(value.GetNanoseconds() / 1000000));
        else
            std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        Append(out, buffer);
        if (m_zoneMode != kNoZone) {
            const int64_t offsetMinutes = value.GetUtcOffset() / 60;
            // A local time whose offset is zero is written with "Z" as well.
            if (offsetMinutes == 0) {
                out.push_back(u'Z');
            } else {
                // The sign is written on its own, so hours and minutes come from the magnitude:
                // -210 minutes give "-03:30".
                const int64_t magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
                std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offsetMinutes > 0 ? '+' : '-',
                              static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
                Append(out, buffer);
            }
        }
    }
    return out.size();
}

int TimeFormatISO::Parse(WStringView text, DateTime& out) const {
    out = DateTime();
    bool ok = false;
    if (m_mode == Date) {
        int year = 0, month = 0, day = 0;
        if (ParseDate(text, year, month, day)) {
            out = DateTime(year, month, day, 0, 0, 0, 0, -1, DateTime::Local);
            ok = out.IsValid();
        }
    } else if (m_mode == Time) {
        // The invalid date makes ParseTime use 1970-01-01.
        ok = ParseTime(text, DateTime(), out);
    } else if (m_mode == DateAndTime) {
        // Exactly one "T" or space must part date and time, and its index, 8 or 10, is the length
        // of the date.
        size_t separators = 0, separator = 0;
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == u'T' || text[i] == u' ') {
                ++separators;
                separator = i;
            }
        // Date and time must use the same form: "2020-01-02T101112" has dashes but no colon and is
        // refused.
        const bool colon = text.find(u':') != WStringView::npos;
        const bool dash = text.find(u'-') != WStringView::npos;
        int year = 0, month = 0, day = 0;
        if (separators == 1 && (separator == 8 || separator == 10) && colon == dash &&
            ParseDate(text.substr(0, separator), year, month, day)) {
            const DateTime date(year, month, day, 0, 0, 0, 0, -1, DateTime::Local);
            // The date has to be checked here, because ParseTime would quietly put 1970-01-01 in
            // place of an invalid one.
            ok = date.IsValid() && ParseTime(text.substr(separator + 1), date, out);
        }
    }
    // A failed attempt may already have written to out, so it is reset.
    if (!ok) out = DateTime();
    return ok ? 0 : -1;
}

std::unique_ptr<TimeFormatISO> MakeTimeFormatISO(int32_t mode, int32_t zoneMode, int32_t milliseconds) {
    return std::make_unique<TimeFormatISO>(mode, zoneMode, milliseconds);
}

} // namespace Common
