// Calendar time: an instant in seconds and nanoseconds since 1970-01-01 00:00:00 UTC, kept with
// its broken-down fields in local time or UTC, from 1601-01-01 on; and ISO 8601 formats.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "core/types.h"

namespace Common {

class DateTime {
public:
    enum Kind : int32_t { Local = 1, Utc = 2 };

    // 1601-01-01 00:00:00 UTC.
    static constexpr int64_t kMinSeconds = -11644473600;
    // The largest valid instant.
    static constexpr int64_t kMaxSeconds = 922337189107199;
    // Instants split and composed by the C library; others go through the own calendar step.
    static constexpr int64_t kRuntimeMaxSeconds = 32535244799;
    static constexpr int64_t kInvalidSeconds = INT64_MIN;

    // An invalid local value (a missing time).
    DateTime();
    // Splits `seconds` into the fields of `kind`; out of range gives an invalid value of `kind`.
    DateTime(Kind kind, int64_t seconds, uint32_t nanoseconds);
    // Composes fields (month 1-12; values out of their range carry into the next larger field;
    // nanoseconds of a second or more carry into the seconds). `daylight` is the C library's
    // daylight-saving flag, -1 to let the zone decide. Out of range gives an invalid value.
    DateTime(int year, int month, int day, int hour, int minute, int second, int64_t nanoseconds,
             int daylight, Kind kind);

    // The current local time with millisecond resolution; invalid when the clock cannot be read.
    static DateTime Now();

    bool IsValid() const { return m_seconds != kInvalidSeconds; }
    Kind GetKind() const { return m_kind; }

    // Each reports "IsValid()" on an invalid value and answers the stored (zero) field.
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetMillisecond() const;
    // Seconds since 1970-01-01 00:00:00 UTC, and the nanoseconds within the second.
    int64_t GetSeconds() const;
    uint32_t GetNanoseconds() const;
    // The broken-down fields in the value's kind (weekday, day of the year, daylight flag
    // included).
    const std::tm& GetFields() const;
    // Seconds the value's local time lies ahead of UTC (0 for UTC values).
    int64_t GetUtcOffset() const;

    // (this - other) in milliseconds; reports "IsValid() && rhs.IsValid()" when either is invalid.
    int64_t MillisecondsSince(const DateTime& rhs) const;
    // Adds through the fields and recomposes; a result out of range makes the value invalid.
    void AddMilliseconds(int64_t milliseconds);
    // The same instant as a local value.
    DateTime ToLocal() const;

    friend bool operator==(const DateTime& a, const DateTime& b) {
        return a.m_seconds == b.m_seconds && a.m_nanoseconds == b.m_nanoseconds && a.m_kind == b.m_kind;
    }

private:
    // Reports "IsValid()" on an invalid value; answers the field.
    int Checked(int field) const;
    void MakeInvalid();
    void ComposeFrom(int64_t year, int64_t monthIndex, int64_t day, int64_t secondOfDay, int64_t nanoseconds,
                     int daylight);

    std::tm m_fields{};
    int64_t m_seconds = kInvalidSeconds;
    uint32_t m_nanoseconds = 0;
    Kind m_kind = Local;
};

// Formats and parses time values.
class TimeFormat {
public:
    // Writes the text of `value` into `out` (replacing it) and answers its length; an invalid
    // value gives an empty text and 0.
    virtual size_t Format(const DateTime& value, WString& out) const = 0;
    // Reads `text` into `out` (always a local value): 0 on success, -1 on failure with `out`
    // invalid.
    virtual int Parse(WStringView text, DateTime& out) const = 0;
    virtual ~TimeFormat() = default;
};

// ISO 8601: dates ("2024-01-31", "20240131", "240131"), times ("12:30:45.500+03:00",
// "123045Z") and date-times ("2024-01-31T12:30:45").
class TimeFormatISO : public TimeFormat {
public:
    enum Mode : int32_t { Date = 0, Time = 1, DateAndTime = 2 };
    // Zone mode 1 writes no zone designator; any other value writes "Z" or "+hh:mm".
    static constexpr int32_t kNoZone = 1;

    TimeFormatISO(int32_t mode, int32_t zoneMode, int32_t milliseconds)
        : m_mode(mode), m_zoneMode(zoneMode), m_milliseconds(milliseconds) {}

    size_t Format(const DateTime& value, WString& out) const override;
    int Parse(WStringView text, DateTime& out) const override;

private:
    int32_t m_mode;
    int32_t m_zoneMode;
    int32_t m_milliseconds;
};

std::unique_ptr<TimeFormatISO> MakeTimeFormatISO(int32_t mode, int32_t zoneMode, int32_t milliseconds);

} // namespace Common
