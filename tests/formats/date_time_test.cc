/*
 * Checks DateTime and the ISO formatter and parser under fixed time zones. The fixture saves TZ
 * before a test and restores it afterwards, while the tests switch zones with UseZone, since local
 * values depend on this process-wide setting. Fixed cases cover the valid range, carrying fields,
 * offsets and accepted texts. Random values are then split into fields and composed again, with
 * ReferenceDays as an independent check of the calendar.
 */
#include "formats/date_time.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "assert_reports.h"

namespace {

using Common::DateTime;
using Common::TimeFormatISO;
using Common::WString;

// Runs a test under a fixed TZ and restores the old one afterwards.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied because a later setenv may invalidate the pointer. An unset TZ is
        // remembered apart from an empty one, as the two are different settings.
        const char* old = std::getenv("TZ");
        m_hadZone = old != nullptr;
        if (old) m_oldZone = old;
    }
    // The framework calls this even when a failed ASSERT has left the test early, so the zone does
    // not leak into the next test.
    void TearDown() override {
        if (m_hadZone)
            setenv("TZ", m_oldZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // POSIX zone strings count the offset westward, so "<+03>-3" is three hours ahead of UTC. The
    // C library takes over the new value with tzset, which therefore has to follow setenv.
    static void UseZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    bool m_hadZone = false;
    std::string m_oldZone;
};

// Converts unit by unit, which is enough for the ASCII texts used here; other characters would be
// cut.
std::string Narrow(const WString& text) { return std::string(text.begin(), text.end()); }
WString Wide(const std::string& text) { return WString(text.begin(), text.end()); }

// Mode 0 gives the date, 1 the time and 2 both. With zoneMode 0 the modes that contain a time end
// in "Z" or an offset, with 1 they do not; milliseconds 1 adds three decimals.
std::string Format(const DateTime& value, int mode, int zoneMode = 0, int milliseconds = 0) {
    WString out;
    const size_t length = Common::MakeTimeFormatISO(mode, zoneMode, milliseconds)->Format(value, out);
    EXPECT_EQ(length, out.size());
    return Narrow(out);
}

// Days since 1970-01-01 by counting whole 400-year cycles and then single years and months: a
// reference independent of the library's arithmetic.
int64_t ReferenceDays(int64_t year, int month, int day) {
    auto leap = [](int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    int64_t days = 0;
    int64_t y = 1601; // a cycle start; 1601-01-01 is day -134774
    days = -134774;
    // Years must be 1601 or later. Whole cycles of 146097 days come off first, so the loop below
    // takes at most 399 steps even for years in the millions. For 1970 it adds 369 years with 89
    // leap days, 134774 days in all, which brings the sum to 0.
    const int64_t cycles = (year - y) / 400;
    days += cycles * 146097;
    y += cycles * 400;
    for (; y < year; ++y) days += leap(y) ? 366 : 365;
    static const int kMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The comparison counts as 1 and adds the leap day once February has passed.
    for (int m = 1; m < month; ++m) days += kMonth[m - 1] + (m == 2 && leap(year));
    return days + day - 1;
}

TEST_F(ZoneTest, LimitsAndTheOwnCalendarStep) {
    UseZone("UTC0");
    EXPECT_EQ(Format(DateTime(DateTime::Utc, 0, 0), 2), "1970-01-01T00:00:00Z");

    const DateTime first(DateTime::Utc, -11644473600, 0);
    ASSERT_TRUE(first.IsValid());
    // The lower limit is 134774 days of 86400 seconds before 1970; one second less is refused
    // below.
    EXPECT_EQ(Format(first, 2), "1601-01-01T00:00:00Z");
    EXPECT_EQ(first.GetFields().tm_wday, 1); // a Monday
    EXPECT_FALSE(DateTime(DateTime::Utc, -11644473601, 0).IsValid());
    EXPECT_TRUE(DateTime(DateTime::Utc, 922337189107199, 0).IsValid());
    EXPECT_FALSE(DateTime(DateTime::Utc, 922337189107200, 0).IsValid());
    EXPECT_FALSE(DateTime(DateTime::Local, INT64_MIN, 0).IsValid());
    EXPECT_FALSE(DateTime(DateTime::Utc, INT64_MAX, 0).IsValid());

    // These two neighbouring seconds lie on either side of the calendar step and must still follow
    // each other without a jump.
    EXPECT_EQ(Format(DateTime(DateTime::Utc, 32535244799, 0), 2), "3001-01-01T07:59:59Z");
    EXPECT_EQ(Format(DateTime(DateTime::Utc, 32535244800, 0), 2), "3001-01-01T08:00:00Z");
    EXPECT_EQ(Format(DateTime(DateTime::Utc, -86400, 0), 2), "1969-12-31T00:00:00Z");
    EXPECT_EQ(Format(DateTime(DateTime::Local, -86400, 0), 0), "1969-12-31");
    // Three years of 365 days lead to 1604-01-01, and 31 + 28 days more to the first leap day in
    // the range.
    const DateTime leapDay(DateTime::Utc, -11644473600 + 86400LL * (365 * 3 + 59), 0); // 1604-02-29
    EXPECT_EQ(Format(leapDay, 0), "1604-02-29");
}

TEST_F(ZoneTest, InvalidValues) {
    const DateTime invalid;
    EXPECT_FALSE(invalid.IsValid());
    EXPECT_EQ(invalid.GetKind(), DateTime::Local);
    // The old content shows that formatting an invalid value clears the output and does not just
    // leave it alone.
    WString out = u"old";
    EXPECT_EQ(Common::MakeTimeFormatISO(2, 0, 0)->Format(invalid, out), 0u);
    EXPECT_TRUE(out.empty());
    // Fields that compose to nothing valid.
    EXPECT_FALSE(DateTime(1600, 12, 31, 23, 59, 59, 0, -1, DateTime::Utc).IsValid());
    // Fields at the int limit must end as an invalid value and not wrap round to a date that looks
    // valid.
    EXPECT_FALSE(DateTime(INT32_MAX, 1, 1, 0, 0, 0, 0, -1, DateTime::Utc).IsValid());
    EXPECT_FALSE(DateTime(2024, INT32_MAX, INT32_MAX, INT32_MAX, 0, 0, 0, -1, DateTime::Local).IsValid());
    EXPECT_TRUE(DateTime(1601, 1, 1, 0, 0, 0, 0, -1, DateTime::Utc).IsValid());

    // Reading or changing an invalid value is reported and answers the stored zeros.
    const FormatsTest::AssertCapture reports;
    // The stored year field is 0 and counts from 1900.
    EXPECT_EQ(invalid.GetYear(), 1900);
    EXPECT_EQ(invalid.GetMillisecond(), 0);
    EXPECT_EQ(DateTime(DateTime::Utc, 0, 0).MillisecondsSince(invalid), 0);
    DateTime changed;
    changed.AddMilliseconds(1000);
    EXPECT_FALSE(changed.IsValid());
    // One report for each of the four calls above, in their order. IsValid itself reports nothing,
    // so it can be asked at any time.
    EXPECT_EQ(reports.Conditions(), (std::vector<std::string>{"IsValid()", "IsValid()",
                                                              "IsValid() && rhs.IsValid()", "IsValid()"}));
}

TEST_F(ZoneTest, FieldsCarryIntoLargerFields) {
    UseZone("UTC0");
    EXPECT_EQ(Format(DateTime(2023, 13, 1, 0, 0, 0, 0, -1, DateTime::Utc), 2), "2024-01-01T00:00:00Z");
    // Day 0 of March is 29 February; hour 24 moves on to 1 March 00:00, and second -1 steps back
    // to 23:59:59 of the leap day.
    EXPECT_EQ(Format(DateTime(2024, 3, 0, 24, 0, -1, 0, -1, DateTime::Utc), 2), "2024-02-29T23:59:59Z");
    // 1500000000 nanoseconds carry one second and leave 500 milliseconds.
    EXPECT_EQ(Format(DateTime(2024, 1, 1, 0, 0, 0, 1500000000, -1, DateTime::Utc), 2, 0, 1),
              "2024-01-01T00:00:01.500Z");
    EXPECT_EQ(Format(DateTime(2024, 0, 1, 0, 0, 0, 0, -1, DateTime::Utc), 0), "2023-12-01");
}

TEST_F(ZoneTest, LocalOffsetsInTheSuffix) {
    UseZone("<+03>-3");
    const DateTime local(DateTime::Local, 1706704245, 123000000); // 2024-01-31T12:30:45.123Z
    EXPECT_EQ(Format(local, 1), "15:30:45+03:00");
    EXPECT_EQ(Format(local, 1, 0, 1), "15:30:45.123+03:00");
    EXPECT_EQ(Format(local, 2, 1, 1), "2024-01-31T15:30:45.123");
    EXPECT_EQ(Format(DateTime(DateTime::Utc, 1706704245, 0), 2), "2024-01-31T12:30:45Z");
    // Outside the library's range the zone's rules of the moved date apply.
    EXPECT_EQ(Format(DateTime(DateTime::Local, -86400, 0), 2), "1969-12-31T03:00:00+03:00");
    // The way back from the line above: 03:00 at +03:00 is midnight UTC, one day before the epoch.
    EXPECT_EQ(DateTime(1969, 12, 31, 3, 0, 0, 0, -1, DateTime::Local).GetSeconds(), -86400);
    EXPECT_EQ(DateTime(1970, 1, 1, 0, 0, 0, 0, -1, DateTime::Local).GetSeconds(), -10800);

    UseZone("<-0530>5:30");
    EXPECT_EQ(Format(DateTime(DateTime::Local, 0, 0), 2), "1969-12-31T18:30:00-05:30");

    // A zone with daylight-saving time: summer and winter offsets.
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Both instants are 12:00 UTC. The zone string puts summer time between the last Sundays of
    // March and October, so July gets two hours and January one.
    EXPECT_EQ(Format(DateTime(DateTime::Local, 1719835200, 0), 2), "2024-07-01T14:00:00+02:00");
    EXPECT_EQ(Format(DateTime(DateTime::Local, 1704110400, 0), 2), "2024-01-01T13:00:00+01:00");
}

TEST_F(ZoneTest, ParsesIsoTexts) {
    struct Case {
        int Mode;
        const char* Text;
        bool Ok;
        int64_t Seconds; // under UTC0
        uint32_t Milliseconds;
    };
    // Two-digit years up to 68 fall into the 2000s and 69 into 1969. A time without a date counts
    // from 1970-01-01, so 12:30:45 is 45045 seconds, and "+02:00" takes 7200 off to give 37845.
    // Separators must be used throughout or not at all, offset included. Decimals after the third
    // are dropped: ".12345" gives 123.
    const Case cases[] = {
        {0, "2024-02-29", true, 1709164800, 0},
        {0, "2023-02-29", false, 0, 0},
        {0, "2000-02-29", true, 951782400, 0},
        {0, "2100-02-29", false, 0, 0},
        {0, "680131", true, 3095193600, 0},
        {0, "240131", true, 1706659200, 0},
        {0, "690131", true, -28944000, 0},
        {0, "20240131", true, 1706659200, 0},
        {0, "2024-1-31", false, 0, 0},
        {0, "2024-13-01", false, 0, 0},
        {0, "2024-00-10", false, 0, 0},
        {0, "2024-01-32", false, 0, 0},
        {0, "2024/01/31", false, 0, 0},
        {0, "24-0131", false, 0, 0},
        {0, "", false, 0, 0},
        {1, "12:30:45", true, 45045, 0},
        {1, "123045", true, 45045, 0},
        {1, "12:30:45.5Z", true, 45045, 500},
        {1, "12:30:45.12345", true, 45045, 123},
        {1, "12:30:45+02:00", true, 37845, 0},
        {1, "12:30:45-05:00", true, 63045, 0},
        {1, "123045+0200", true, 37845, 0},
        {1, "12:3045", false, 0, 0},
        {1, "24:00:00", false, 0, 0},
        {1, "12:60:00", false, 0, 0},
        {1, "12:30", false, 0, 0},
        {1, "12:30:45+0200", false, 0, 0},
        {1, "12:30:45+15:00", false, 0, 0},
        {1, "12:30:45.", false, 0, 0},
        {1, "12:30:45Zx", false, 0, 0},
        {1, "12:30:45x", false, 0, 0},
        {1, "1:30:45", false, 0, 0},
        {2, "20240131T123045", true, 1706704245, 0},
        {2, "2024-01-31 12:30:45", true, 1706704245, 0},
        {2, "2024-01-31T12:30:45.250Z", true, 1706704245, 250},
        {2, "2024-01-31T123045", false, 0, 0},
        {2, "20240131T12:30:45", false, 0, 0},
        {2, "2024-01-31T12:30", false, 0, 0},
        {2, "2024-01-31TT12:30:45", false, 0, 0},
        {2, "2024-01-31 T12:30:45", false, 0, 0},
        {2, "2024-02-30T12:30:45", false, 0, 0},
    };
    UseZone("UTC0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        // Starts as a valid Utc value, so the checks below prove that Parse replaces it even when
        // it fails: the result is then invalid, and its kind is Local either way.
        DateTime out(DateTime::Utc, 5, 0);
        const int rc = Common::MakeTimeFormatISO(c.Mode, 0, 0)->Parse(Wide(c.Text), out);
        EXPECT_EQ(rc, c.Ok ? 0 : -1);
        EXPECT_EQ(out.IsValid(), c.Ok);
        EXPECT_EQ(out.GetKind(), DateTime::Local);
        if (c.Ok) {
            EXPECT_EQ(out.GetSeconds(), c.Seconds);
            EXPECT_EQ(out.GetMillisecond(), static_cast<int>(c.Milliseconds));
        }
    }
}

TEST_F(ZoneTest, ParsedLocalTimesFollowTheZone) {
    UseZone("<+03>-3");
    DateTime out;
    ASSERT_EQ(Common::MakeTimeFormatISO(1, 0, 0)->Parse(u"12:30:45", out), 0);
    // Without a designator the text is local time, three hours ahead, so the instant is 45045 -
    // 10800. With "Z" below, the same digits are UTC and the hour reads 12 + 3 = 15.
    EXPECT_EQ(out.GetSeconds(), 45045 - 3 * 3600);
    ASSERT_EQ(Common::MakeTimeFormatISO(1, 0, 0)->Parse(u"12:30:45Z", out), 0);
    EXPECT_EQ(out.GetSeconds(), 45045);
    EXPECT_EQ(out.GetHour(), 15);
    // Mode 2 does not accept a date alone; mode 0 does and takes local midnight.
    ASSERT_EQ(Common::MakeTimeFormatISO(2, 0, 0)->Parse(u"2024-01-31", out), -1);
    ASSERT_EQ(Common::MakeTimeFormatISO(0, 0, 0)->Parse(u"2024-01-31", out), 0);
    EXPECT_EQ(out.GetSeconds(), 1706659200 - 3 * 3600);

    // Format and parse are inverse for every mode with a zone designator.
    std::mt19937_64 random(11);
    const auto format = Common::MakeTimeFormatISO(2, 0, 1);
    for (int i = 0; i < 2000; ++i) {
        const int64_t seconds = static_cast<int64_t>(random() % 32503680000ULL) - 2208988800; // 1900..2999
        // Whole milliseconds only: the text carries three decimals, and anything finer would be
        // lost and break the comparison.
        const DateTime value(DateTime::Local, seconds, static_cast<uint32_t>(random() % 1000) * 1000000);
        WString text;
        format->Format(value, text);
        DateTime back;
        ASSERT_EQ(format->Parse(text, back), 0) << Narrow(text);
        EXPECT_EQ(back, value) << Narrow(text);
    }
}

TEST_F(ZoneTest, SplitAndComposeAgreeAcrossTheRange) {
    // A 64-bit generator is needed because the ranges below exceed 32 bits.
    std::mt19937_64 random(3);
    for (const char* zone : {"UTC0", "<+03>-3", "<-11>11"}) {
        UseZone(zone);
        SCOPED_TRACE(zone);
        // In the wide range the + 1 counts both limits, so the last valid second can be drawn too.
        for (int i = 0; i < 100000; ++i) {
            // Mostly near the present, also across the whole valid range.
            const int64_t seconds =
                i % 4 == 0
                    ? DateTime::kMinSeconds +
                          static_cast<int64_t>(random() % static_cast<uint64_t>(DateTime::kMaxSeconds -
                                                                                DateTime::kMinSeconds + 1))
                    : static_cast<int64_t>(random() % 40000000000ULL) - 11000000000;
            for (const DateTime::Kind kind : {DateTime::Utc, DateTime::Local}) {
                const DateTime split(kind, seconds, 0);
                ASSERT_TRUE(split.IsValid()) << seconds;
                const std::tm& f = split.GetFields();
                // tm counts years from 1900 and months from 0, while the constructor takes
                // calendar numbers.
                const DateTime composed(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min,
                                        f.tm_sec, 0, -1, kind);
                ASSERT_EQ(composed.GetSeconds(), seconds) << Format(split, 2);
                // Fields against a reference day count (the fields are in the zone's time).
                const int64_t wall = seconds + split.GetUtcOffset();
                const int64_t days = ReferenceDays(f.tm_year + 1900LL, f.tm_mon + 1, f.tm_mday);
                ASSERT_EQ(days * 86400 + f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec, wall)
                    << Format(split, 2);
                // Day 0 was a Thursday, hence + 4. The remainder keeps the sign of a negative day,
                // so 7 is added and reduced again: day -134774 gives -6, then 1, a Monday.
                ASSERT_EQ(f.tm_wday, ((days + 4) % 7 + 7) % 7);
                ASSERT_EQ(f.tm_yday, days - ReferenceDays(f.tm_year + 1900LL, 1, 1));
            }
        }
    }
}

TEST_F(ZoneTest, MillisecondArithmetic) {
    UseZone("UTC0");
    const DateTime a(DateTime::Utc, 1000, 250000000);
    const DateTime b(DateTime::Utc, 1001, 750000000);
    EXPECT_EQ(b.MillisecondsSince(a), 1500);
    EXPECT_EQ(a.MillisecondsSince(b), -1500);
    // The later value has the smaller fraction, so a second must be borrowed: 1001.100 - 1000.250
    // is 850 milliseconds.
    EXPECT_EQ(DateTime(DateTime::Utc, 1001, 100000000).MillisecondsSince(a), 850);

    DateTime value(2023, 12, 31, 23, 59, 59, 500000000, -1, DateTime::Utc);
    // 59.5 + 0.6 seconds is 60.1, which carries through every field into the new year.
    value.AddMilliseconds(600);
    EXPECT_EQ(Format(value, 2, 0, 1), "2024-01-01T00:00:00.100Z");
    value.AddMilliseconds(-600);
    EXPECT_EQ(Format(value, 2, 0, 1), "2023-12-31T23:59:59.500Z");
    // 2024 has 366 days, so the date returns to 31 December. The LL is needed because the product
    // exceeds 32 bits.
    value.AddMilliseconds(86400000LL * 366);
    EXPECT_EQ(Format(value, 2, 0, 1), "2024-12-31T23:59:59.500Z");
    // About 4.6e15 seconds, past the upper limit but still within 64 bits.
    value.AddMilliseconds(INT64_MAX / 2);
    EXPECT_FALSE(value.IsValid());

    DateTime edge(DateTime::Utc, DateTime::kMaxSeconds, 999000000);
    // The millisecond completes the last valid second, and the carry leaves the range.
    edge.AddMilliseconds(1);
    EXPECT_FALSE(edge.IsValid());

    UseZone("<+03>-3");
    DateTime local(DateTime::Local, 0, 0);
    local.AddMilliseconds(-1);
    EXPECT_EQ(local.GetSeconds(), -1);
    // Nanoseconds count forward from the second below, so one millisecond before 0 is -1 second
    // plus 999 milliseconds.
    EXPECT_EQ(local.GetNanoseconds(), 999000000u);
    EXPECT_EQ(local.ToLocal(), local);
    // Only the kind changes; the instant stays the same although the zone is three hours ahead.
    EXPECT_EQ(DateTime(DateTime::Utc, 7, 0).ToLocal(), DateTime(DateTime::Local, 7, 0));
}

TEST_F(ZoneTest, NowIsLocalWithWholeMilliseconds) {
    const DateTime now = DateTime::Now();
    ASSERT_TRUE(now.IsValid());
    EXPECT_EQ(now.GetKind(), DateTime::Local);
    EXPECT_EQ(now.GetNanoseconds() % 1000000, 0u);
    // The two clocks are read one after the other, so a small difference is allowed.
    EXPECT_LE(std::llabs(now.GetSeconds() - static_cast<int64_t>(std::time(nullptr))), 2);
}

} // namespace
