/*
 * Checks the small text helpers and the advert data format, with tables of inputs and exact
 * results and no storage. The string tests cover bounded copying, blank detection, two ways of
 * printing a float and the length of the valid UTF-8 start of a text. The advert tests encode a
 * name and an optional position with AdvertDataBuilder and decode them with AdvertDataParser, or
 * give the parser hand-made bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "AdvertDataHelpers.h"
#include "TxtDataHelpers.h"

TEST(StrHelperTest, StrncpyAlwaysTerminatesAndWritesNothingAfter) {
    struct Case {
        const char *src;
        // Counts the terminator: hello needs 6, and with 5 it becomes hell.
        size_t size;
        const char *expected;
    } cases[] = {
        {"hello", 16, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
        {"hello", 1, ""},       {"", 4, ""},
    };
    for (const Case &c : cases) {
        char buf[16];
        std::memset(buf, '#', sizeof(buf));
        StrHelper::strncpy(buf, c.src, c.size);
        EXPECT_STREQ(buf, c.expected) << c.src << " " << c.size;
        size_t n = std::strlen(c.expected);
        // Begins behind the terminator. The standard strncpy would fill the rest with zeros; this
        // one must leave the # marks alone.
        for (size_t i = n + 1; i < sizeof(buf); i++) EXPECT_EQ(buf[i], '#') << i;
    }
    char untouched = '#';
    // With no room there is no place even for a terminator, so nothing may be written.
    StrHelper::strncpy(&untouched, "x", 0);
    EXPECT_EQ(untouched, '#');
}

TEST(StrHelperTest, IsBlankCountsOnlySpaces) {
    EXPECT_TRUE(StrHelper::isBlank(""));
    EXPECT_TRUE(StrHelper::isBlank("   "));
    EXPECT_FALSE(StrHelper::isBlank(" \t"));
    EXPECT_FALSE(StrHelper::isBlank(" x "));
}

TEST(StrHelperTest, FtoaGivesTheExactBinaryFractionTruncated) {
    // Digits are cut, not rounded: 869.618f is stored as about 869.61798096 and shows 869.6179809.
    // 0.1f lies just above 0.1 but shows 0.0999999, so low bits are dropped before the decimals
    // are formed. Values outside the exponent range, NaN and infinity give a plain 0, unlike a
    // real zero, which gives 0.0.
    struct Case {
        float f;
        const char *text;
    } cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "0.0"},
        {1.0f, "1.0"},
        {0.5f, "0.5"},
        {62.5f, "62.5"},
        {869.618f, "869.6179809"},
        {0.1f, "0.0999999"},
        {-33.8688f, "-33.8688011"},
        {2.0f, "2.0"},
        {1073741824.0f, "1073741824.0"},        // 2^30, the largest exponent shown
        {2147483648.0f, "0"},                   // 2^31
        {1.1920929e-07f, "0.0000001"},          // 2^-23, the smallest exponent shown
        {5.9604645e-08f, "0"},                  // 2^-24
        {-123456.7890625f, "-123456.7890625"},  // six-digit integer part: the longest text
        {NAN, "0"},
        {INFINITY, "0"},
    };
    for (const Case &c : cases) EXPECT_STREQ(StrHelper::ftoa(c.f), c.text) << c.f;
}

TEST(StrHelperTest, Ftoa3RoundsToThreeDecimalsWithoutTrailingZeros) {
    // Unlike ftoa this one rounds, so 0.0005 gives 0.001 and 250.0004 gives 250. Trailing zeros
    // go, and the point with them when nothing follows it.
    struct Case {
        float f;
        const char *text;
    } cases[] = {
        {62.5f, "62.5"}, {125.0f, "125"},    {7.8f, "7.8"},     {250.0004f, "250"},
        {0.0f, "0"},     {0.0005f, "0.001"}, {-62.5f, "-62.5"}, {-0.25f, "-0.25"},
        {10.0f, "10"},   {NAN, "nan"},       {INFINITY, "inf"}, {3e9f, "ovf"},
    };
    for (const Case &c : cases) EXPECT_STREQ(StrHelper::ftoa3(c.f), c.text) << c.f;
}

TEST(Utf8PrefixTest, CountsOnlyWholeWellFormedCharacters) {
    // The result is a number of bytes and stops before the first character that is malformed or
    // does not fit: an a and a two-byte character with room for 2 give 1. The rejected sequences
    // include overlong forms, the surrogate U+D800 (ED A0 80) and U+110000 (F4 90 80 80), just
    // past the last code point. In truncated_at_end the string's terminator stands where a
    // continuation byte should be.
    struct Case {
        const char *name;
        std::string text;
        size_t max;
        size_t expected;
    } cases[] = {
        {"ascii", "abc", 10, 3},
        {"cut_by_room", "abcdef", 4, 4},
        {"two_byte_fits", "a\xC3\xA9", 3, 3},
        {"two_byte_does_not_fit", "a\xC3\xA9", 2, 1},
        {"three_byte", "\xE2\x82\xAC!", 4, 4},
        {"four_byte", "\xF0\x9F\x98\x80", 4, 4},
        {"lead_c0", "\xC0\x80", 4, 0},
        {"lead_f5", "\xF5\x80\x80\x80", 4, 0},
        {"stray_continuation", "a\x80", 4, 1},
        {"missing_continuation", "a\xC3z", 4, 1},
        {"truncated_at_end", "a\xE2\x82", 4, 1},
        {"overlong_e0", "\xE0\x80\x80", 4, 0},
        {"surrogate_ed", "\xED\xA0\x80", 4, 0},
        {"overlong_f0", "\xF0\x80\x80\x80", 4, 0},
        {"above_10ffff", "\xF4\x90\x80\x80", 4, 0},
        {"e0_lowest_valid", "\xE0\xA0\x80", 4, 3},
        {"ed_highest_valid", "\xED\x9F\xBF", 4, 3},
        {"zero_room", "abc", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mesh::validUtf8PrefixLength(c.text.c_str(), c.max), c.expected) << c.name;
    }
}

TEST(AdvertDataTest, NamesAreCutToTheRoomLeft) {
    std::string ascii40(40, 'n');
    // With a position the name has 32 - 9 = 23 bytes. The two-byte character starts at the 23rd,
    // so it is dropped whole and the data ends at 9 + 22 = 31.
    std::string two_byte_at_23 = std::string(22, 'a') + "\xC3\xA9" + "zz";
    struct Case {
        const char *name;
        std::string text;
        bool with_loc;
        int expected_len;
        // Bit 0x80 marks a name, 0x10 a position, and the low bits hold the type, 2 here. A name
        // with no usable first character sets no name bit, which leaves 0x02.
        uint8_t expected_flags;
    } cases[] = {
        {"ascii_with_position", ascii40, true, 32, 0x92},
        {"ascii_without_position", ascii40, false, 32, 0x82},
        {"character_split_at_the_end", two_byte_at_23, true, 31, 0x92},
        {"bad_first_byte", "\xC0name", false, 1, 0x02},
        {"empty_name", "", false, 1, 0x02},
    };
    for (const Case &c : cases) {
        uint8_t data[MAX_ADVERT_DATA_SIZE + 8];
        // The extra bytes behind the maximum size keep this mark, so writing past the limit is
        // noticed.
        std::memset(data, 0xEE, sizeof(data));
        uint8_t len =
            c.with_loc
                ? AdvertDataBuilder(NODE_TYPE_REPEATER, c.text.c_str(), 1.0, 2.0).encodeTo(data)
                : AdvertDataBuilder(NODE_TYPE_REPEATER, c.text.c_str()).encodeTo(data);
        EXPECT_EQ(len, c.expected_len) << c.name;
        EXPECT_EQ(data[0], c.expected_flags) << c.name;
        EXPECT_EQ(data[MAX_ADVERT_DATA_SIZE], 0xEE) << c.name;
        AdvertDataParser parsed(data, len);
        EXPECT_TRUE(parsed.isValid()) << c.name;
        EXPECT_EQ(parsed.getType(), NODE_TYPE_REPEATER) << c.name;
        // One flag byte, then two coordinates of four bytes each if there is a position.
        int name_start = c.with_loc ? 9 : 1;
        EXPECT_EQ(std::string(parsed.getName()), c.text.substr(0, size_t(len - name_start)))
            << c.name;
    }
}

TEST(AdvertDataTest, PositionIsMicroDegreesTruncatedAndAlwaysPresent) {
    uint8_t data[MAX_ADVERT_DATA_SIZE];
    // Truncation goes towards zero: -33868800.9 becomes -33868800, where rounding down would give
    // -33868801.
    uint8_t len =
        AdvertDataBuilder(NODE_TYPE_REPEATER, "r", -33.8688009, 151.2092999).encodeTo(data);
    AdvertDataParser p(data, len);
    ASSERT_TRUE(p.isValid());
    EXPECT_TRUE(p.hasLatLon());
    EXPECT_EQ(p.getIntLat(), -33868800);
    EXPECT_EQ(p.getIntLon(), 151209299);
    EXPECT_STREQ(p.getName(), "r");

    // Zero coordinates are a real position and must not be taken as a missing one.
    len = AdvertDataBuilder(NODE_TYPE_REPEATER, "r", 0.0, 0.0).encodeTo(data);
    AdvertDataParser zero(data, len);
    EXPECT_TRUE(zero.hasLatLon());
    EXPECT_EQ(zero.getIntLat(), 0);

    // An unchecked setting far outside the globe saturates instead of wrapping.
    len = AdvertDataBuilder(NODE_TYPE_REPEATER, "r", 1e10, -1e10).encodeTo(data);
    AdvertDataParser big(data, len);
    EXPECT_EQ(big.getIntLat(), INT32_MAX);
    EXPECT_EQ(big.getIntLon(), INT32_MIN);
}

TEST(AdvertDataTest, ParserValidityFollowsTheFlags) {
    // The position bit 0x10 needs eight more bytes and each feature bit two, and data that ends
    // earlier is invalid. 0xE2 sets both feature bits and the name bit, so its seven bytes are one
    // flag byte, two features of two bytes and xy. A name bit with nothing behind it is still
    // valid but gives no name. The explicit lengths keep zero bytes inside the string.
    struct Case {
        const char *name;
        std::string data;
        bool valid;
        bool has_name;
    } cases[] = {
        {"type_only", "\x02", true, false},
        {"name_flag_empty_name", "\x82", true, false},
        {"location_missing", "\x12", false, false},
        {"location_short", std::string("\x10\x01\x02\x03\x04", 5), false, false},
        {"location_exact", std::string("\x12\x01\x02\x03\x04\x05\x06\x07\x08", 9), true, false},
        {"feature_short", std::string("\x22\x01", 2), false, false},
        {"features_and_name", std::string("\xE2\x01\x00\x02\x00xy", 7), true, true},
        {"empty", "", false, false},
    };
    for (const Case &c : cases) {
        AdvertDataParser p(reinterpret_cast<const uint8_t *>(c.data.data()),
                           uint8_t(c.data.size()));
        EXPECT_EQ(p.isValid(), c.valid) << c.name;
        EXPECT_EQ(p.hasName(), c.has_name) << c.name;
    }
}

TEST(AdvertDataTest, ParserCutsLongNamesTo31Bytes) {
    uint8_t data[64];
    // Sets the name bit and type 2, so the other 63 bytes are all name, more than the builder ever
    // writes.
    data[0] = 0x82;
    std::memset(&data[1], 'n', 63);
    AdvertDataParser p(data, 64);
    ASSERT_TRUE(p.isValid());
    EXPECT_EQ(std::strlen(p.getName()), 31u);
}
