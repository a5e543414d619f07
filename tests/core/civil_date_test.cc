#include "core/civil_date.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>

namespace Common {
// Failures show the date as a date.
void PrintTo(const CivilDate& date, std::ostream* out) {
    *out << date.year << "-" << date.month << "-" << date.day;
}
} // namespace Common

namespace {

using Common::CivilDate;
using Common::CivilFromDays;
using Common::DaysFromCivil;

// Usable where only constant arithmetic is allowed.
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(CivilFromDays(-1) == CivilDate{1969, 12, 31});

struct DayCase {
    CivilDate date;
    int64_t days;
};

TEST(CivilDateTest, DaysOfDatesAtTheCalendarsBounds) {
    const DayCase cases[] = {
        {{1970, 1, 1}, 0},
        {{1969, 12, 31}, -1},
        {{1970, 12, 31}, 364},
        {{1971, 1, 1}, 365},
        {{1972, 2, 29}, 789}, // the first leap day after 1970
        {{1972, 3, 1}, 790},
        {{1900, 2, 28}, -25509}, // 1900 is no leap year: March 1 follows
        {{1900, 3, 1}, -25508},
        {{2000, 2, 29}, 11016}, // 2000 is one
        {{2000, 3, 1}, 11017},
        {{2000, 12, 31}, 11322},
        {{2024, 2, 29}, 19782},
        {{2100, 2, 28}, 47540}, // 2100 is none
        {{2100, 3, 1}, 47541},
        {{1600, 2, 29}, -135081},
        {{1601, 1, 1}, -134774},
        {{1, 1, 1}, -719162},
        {{0, 12, 31}, -719163},
        {{0, 3, 1}, -719468},
        {{0, 2, 29}, -719469}, // year 0 (1 BC) is a leap year
        {{0, 1, 1}, -719528},
        {{-1, 12, 31}, -719529},
        {{-400, 1, 1}, -719528 - 146097},
        {{-401, 12, 31}, -719528 - 146097 - 1},
        {{9999, 12, 31}, 2932896},
        {{10000, 1, 1}, 2932897},
    };
    for (const DayCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.date.year << "-" << c.date.month << "-" << c.date.day);
        EXPECT_EQ(DaysFromCivil(c.date.year, c.date.month, c.date.day), c.days);
        EXPECT_EQ(CivilFromDays(c.days), c.date);
    }
}

TEST(CivilDateTest, DaysPastAMonthsEndCountOn) {
    EXPECT_EQ(DaysFromCivil(2023, 2, 29), DaysFromCivil(2023, 3, 1));
    EXPECT_EQ(DaysFromCivil(2024, 2, 30), DaysFromCivil(2024, 3, 1));
    EXPECT_EQ(DaysFromCivil(2024, 1, 0), DaysFromCivil(2023, 12, 31));
    EXPECT_EQ(DaysFromCivil(1970, 1, 1 + 11016), DaysFromCivil(2000, 2, 29));
}

// Walks day by day from 800 BC to AD 10 183 and checks each day's date against the one before
// it, with the month lengths and the leap rule written out apart from the arithmetic under test.
TEST(CivilDateTest, EveryDayFollowsTheOneBefore) {
    auto leap = [](int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    auto length = [&](int64_t y, int m) {
        static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        return kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
    };
    constexpr int64_t kFirst = -1'000'000, kLast = 3'000'000;
    CivilDate expected = CivilFromDays(kFirst);
    ASSERT_EQ(DaysFromCivil(expected.year, expected.month, expected.day), kFirst);
    for (int64_t days = kFirst; days <= kLast; ++days) {
        const CivilDate date = CivilFromDays(days);
        if (date != expected) {
            FAIL() << "day " << days << " is " << date.year << "-" << date.month << "-" << date.day
                   << ", expected " << expected.year << "-" << expected.month << "-" << expected.day;
        }
        if (DaysFromCivil(date.year, date.month, date.day) != days)
            FAIL() << "day " << days << " does not return";
        if (++expected.day > length(expected.year, expected.month)) {
            expected.day = 1;
            if (++expected.month > 12) {
                expected.month = 1;
                ++expected.year;
            }
        }
    }
}

TEST(CivilDateTest, FarDatesReturnTheirDays) {
    const CivilDate dates[] = {
        {999'999'999'999'999, 12, 31},
        {-999'999'999'999'999, 1, 1},
        {29'226'996, 2, 29}, // about the largest year of the date-time values
    };
    for (const CivilDate& date : dates) {
        SCOPED_TRACE(date.year);
        EXPECT_EQ(CivilFromDays(DaysFromCivil(date.year, date.month, date.day)), date);
    }
    for (const int64_t days : {INT64_C(999'999'999'999'999'999), INT64_C(-999'999'999'999'999'999)}) {
        const CivilDate date = CivilFromDays(days);
        EXPECT_EQ(DaysFromCivil(date.year, date.month, date.day), days);
    }
}

} // namespace
