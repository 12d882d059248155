#pragma once

#include <cstdint>

// A moment given as unsigned 32-bit seconds since 1970-01-01 00:00:00 UTC, broken down into
// the UTC calendar date and time. Valid for the whole range of the seconds value (1970 to
// 2106); no time zones, no leap seconds.
class DateTime {
  public:
    explicit DateTime(uint32_t unix_time = 0);

    uint16_t year() const { return _year; }
    uint8_t month() const { return _month; }  // 1 to 12
    uint8_t day() const { return _day; }      // 1 to 31
    uint8_t hour() const { return _hour; }
    uint8_t minute() const { return _minute; }
    uint8_t second() const { return _second; }
    uint32_t unixtime() const { return _unix_time; }

  private:
    uint32_t _unix_time;
    uint16_t _year;
    uint8_t _month;
    uint8_t _day;
    uint8_t _hour;
    uint8_t _minute;
    uint8_t _second;
};
