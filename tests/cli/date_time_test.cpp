#include <gtest/gtest.h>

#include <ctime>

#include <RTClib.h>

namespace {

struct Case {
    uint32_t unix_time;
    int year, month, day, hour, minute, second;
};

void expectDate(const DateTime &dt, const Case &c) {
    EXPECT_EQ(dt.year(), c.year) << c.unix_time;
    EXPECT_EQ(dt.month(), c.month) << c.unix_time;
    EXPECT_EQ(dt.day(), c.day) << c.unix_time;
    EXPECT_EQ(dt.hour(), c.hour) << c.unix_time;
    EXPECT_EQ(dt.minute(), c.minute) << c.unix_time;
    EXPECT_EQ(dt.second(), c.second) << c.unix_time;
}

TEST(DateTimeTest, KnownMoments) {
    const Case cases[] = {
        {0, 1970, 1, 1, 0, 0, 0},
        {1715770351u, 2024, 5, 15, 10, 52, 31},  // the clock after "clkreboot"
        {1741064767u, 2025, 3, 4, 5, 6, 7},      // a packet log time stamp
        {946684799u, 1999, 12, 31, 23, 59, 59},  // last second before 2000
        {951782400u, 2000, 2, 29, 0, 0, 0},      // 2000 is a leap year (divisible by 400)
        {951868799u, 2000, 2, 29, 23, 59, 59},
        {1078185600u, 2004, 3, 2, 0, 0, 0},
        {4102444799u, 2099, 12, 31, 23, 59, 59},
        {4294967295u, 2106, 2, 7, 6, 28, 15},  // the last second a uint32 holds
    };
    for (const Case &c : cases) {
        DateTime dt(c.unix_time);
        expectDate(dt, c);
        EXPECT_EQ(dt.unixtime(), c.unix_time);
    }
}

// Against the C library over the whole range: the first and last second of every day, so
// every month end and leap day (and 2100, which is not a leap year) is crossed.
TEST(DateTimeTest, AgreesWithGmtimeOnEveryDayBoundary) {
    for (uint64_t day_start = 0; day_start <= 0xFFFFFFFFull; day_start += 86400) {
        for (uint64_t t : {day_start, day_start + 86399, day_start + 43261}) {
            if (t > 0xFFFFFFFFull) continue;
            time_t tt = time_t(t);
            struct tm tm;
            ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
            Case c{uint32_t(t), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour,  tm.tm_min,         tm.tm_sec};
            DateTime dt{uint32_t(t)};
            if (dt.year() != c.year || dt.month() != c.month || dt.day() != c.day ||
                dt.hour() != c.hour || dt.minute() != c.minute || dt.second() != c.second) {
                expectDate(dt, c);
                return;
            }
        }
    }
}

}  // namespace
