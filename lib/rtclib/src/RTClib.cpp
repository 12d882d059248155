#include "RTClib.h"

DateTime::DateTime(uint32_t unix_time) : _unix_time(unix_time) {
    uint32_t days = unix_time / 86400u;
    uint32_t secs_of_day = unix_time % 86400u;
    _hour = uint8_t(secs_of_day / 3600u);
    _minute = uint8_t(secs_of_day / 60u % 60u);
    _second = uint8_t(secs_of_day % 60u);

    // Civil date from a day count, with the year taken to start on 1 March so that the leap
    // day is the last day of its year; eras are the 146097-day Gregorian cycles of 400 years.
    // The count is moved to 0000-03-01 so every intermediate stays non-negative.
    uint32_t z = days + 719468u;
    uint32_t era = z / 146097u;
    uint32_t day_of_era = z - era * 146097u;
    uint32_t year_of_era =
        (day_of_era - day_of_era / 1460u + day_of_era / 36524u - day_of_era / 146096u) / 365u;
    uint32_t day_of_year =
        day_of_era - (365u * year_of_era + year_of_era / 4u - year_of_era / 100u);
    uint32_t month_from_march = (5u * day_of_year + 2u) / 153u;
    _day = uint8_t(day_of_year - (153u * month_from_march + 2u) / 5u + 1u);
    _month = uint8_t(month_from_march < 10u ? month_from_march + 3u : month_from_march - 9u);
    uint32_t year = year_of_era + era * 400u;
    _year = uint16_t(_month <= 2 ? year + 1u : year);
}
