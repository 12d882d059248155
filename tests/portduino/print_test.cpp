/*
 * Checks the text that Print produces for numbers, strings and formatted output, and how Stream
 * reads. A MemStream collects what is printed in output and serves its constructor text as input.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include <Arduino.h>

#include "MemStream.h"

namespace {

TEST(Print, Integers) {
    // LLONG_MIN has no positive counterpart in long long, so its digits cannot be had by simply
    // negating it.
    struct Case {
        long long value;
        int base;
        const char *want;
    } cases[] = {
        {0, DEC, "0"},   {-42, DEC, "-42"}, {255, HEX, "FF"},
        {5, BIN, "101"}, {8, OCT, "10"},    {LLONG_MIN, DEC, "-9223372036854775808"},
        {35, 36, "Z"},   {123, 99, "123"},  // a base out of range prints decimal
    };
    for (const Case &c : cases) {
        MemStream s;
        s.print(c.value, c.base);
        EXPECT_EQ(s.output, c.want) << c.value << " base " << c.base;
    }
}

TEST(Print, NegativeInOtherBasesIsTheTwosComplementOfItsOwnWidth) {
    MemStream narrow, wide;
    narrow.print(-1, HEX);
    wide.print(-1L, HEX);
    EXPECT_EQ(narrow.output, "FFFFFFFF");
    // Two hex digits per byte: 16 for an 8-byte long, 8 for a 4-byte one.
    EXPECT_EQ(wide.output, std::string(2 * sizeof(long), 'F'));
}

TEST(Print, DoublesTextAndLines) {
    MemStream s;
    s.print(3.14159, 3);
    s.print(' ');
    s.print(2.5);
    s.print(' ');
    s.print(-0.5, 0);
    s.println();
    s.println("x");
    s.print('c');
    s.print(static_cast<const char *>(nullptr));
    // 2.5 gets the default two decimals, and the null string adds nothing.
    EXPECT_EQ(s.output, "3.142 2.50 -0\r\nx\r\nc");
}

TEST(Print, PrintfCutsAt255Characters) {
    for (size_t len : {254u, 255u, 256u, 1000u}) {
        MemStream s;
        std::string arg(len, 'a');
        // The result counts the characters written, not those wanted as with snprintf: 256 gives
        // 255.
        size_t n = s.printf("%s", arg.c_str());
        size_t want = len < 255 ? len : 255;
        EXPECT_EQ(n, want) << len;
        EXPECT_EQ(s.output, std::string(want, 'a')) << len;
    }
}

TEST(Stream, ReadBytesTakesWhatIsThereAndNeverWaits) {
    MemStream s("hello");
    char buf[16] = {};
    EXPECT_EQ(s.readBytes(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "hel");
    EXPECT_EQ(s.readBytes(buf, sizeof(buf)), 2u);
    EXPECT_EQ(std::string(buf, 2), "lo");
    EXPECT_EQ(s.readBytes(buf, sizeof(buf)), 0u);
}

}  // namespace
