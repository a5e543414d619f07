// The proleptic Gregorian calendar counted in days since 1970-01-01: a date from its day number
// and a day number from its date. Plain integer arithmetic (no locale, no time zone, no
// allocation, no lock), so a signal handler may use it as well as the date-time formats and the
// certificate times.
#pragma once

#include <cstdint>

namespace Common {

struct CivilDate {
    int64_t year; // 0 is 1 BC, -1 is 2 BC, and so on
    int month;    // 1-12
    int day;      // 1-31
    friend constexpr bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The day number of a date (1970-01-01 is 0, the day before -1). `month` is 1-12; a `day` past
// the month's end (or 0, or below) counts on (back) from its first day. The year's magnitude must
// stay below 10^15 (no overflow below that).
constexpr int64_t DaysFromCivil(int64_t year, int month, int day) noexcept {
    // The year counted from March, so that a leap day is its last day.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400; // 400-year cycles
    const int64_t yearOfEra = year - era * 400;                // 0-399
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1; // from March 1
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468; // 0000-03-01 is day -719468
}

// The date of a day number; the inverse of DaysFromCivil. `days` must stay within 10^18 of 0.
constexpr CivilDate CivilFromDays(int64_t days) noexcept {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097; // 0-146096
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100); // from March 1
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

} // namespace Common
