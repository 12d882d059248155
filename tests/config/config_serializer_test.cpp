/*
 * Checks the text format that ConfigSerializer objects write and read, through the save and load
 * helpers and an in-memory stream. Some tests compare the exact text of a saved object; others
 * load a literal text and look at the fields afterwards. NodePrefs is the real record, while
 * AllKinds reaches the field types and number ranges that NodePrefs leaves out. Loading applies
 * values as it goes, so the tests that expect a failure also state which fields have changed by
 * then.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "ConfigSerializer.h"
#include "NodePrefs.h"
#include "StorageFixture.h"

namespace {

// Every def variant, with one nested group, for the parts of the format the preference
// record does not use.
struct Inner : ConfigSerializer {
    uint8_t c = 0;
    // The same def call writes the field on save and receives it on load, so there is no separate
    // reader to keep in step.
    void structure() override { def("c", c); }
};

struct AllKinds : ConfigSerializer {
    char text[8] = {};
    // Travels as one quoted string with two hex digits per byte, so these three bytes take exactly
    // six digits.
    uint8_t bytes[3] = {};
    int32_t s32 = 0;
    uint32_t u32 = 0;
    int16_t s16 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    int8_t s8 = 0;
    bool flag = false;
    double d = 0;
    float f = 0;
    Inner in;

    // The order of the calls is the order of the keys in the text. EveryDefVariantRoundTrips
    // spells that order out, and NumberFormsOfFloatsAndDoubles needs a key before and after both d
    // and f, so a new field should not go last before the closing brace without checking both.
    void structure() override {
        def("text", text);
        def("bytes", bytes);
        // Key characters are letters and underscores only.
        def("s_long", s32);
        def("u_long", u32);
        def("s_short", s16);
        def("u_short", u16);
        def("u_byte", u8);
        def("s_byte", s8);
        def("flag", flag);
        def("d", d);
        def("f", f);
        def("in", in);
    }
};

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns a string. A failed save is recorded and the text written so far is still returned.
std::string save(ConfigSerializer &obj) {
    MemStream s;
    EXPECT_TRUE(obj.saveSerial(s));
    return s.output;
}

// Hands the result back instead of checking it, because many callers expect a failure. On false,
// obj keeps the values that were stored before the error.
bool load(ConfigSerializer &obj, const std::string &text) {
    MemStream s(text);
    return obj.loadSerial(s);
}

// Returns the object it was given, so the call can sit inside another one, as in
// save(defaults(p)).
NodePrefs &defaults(NodePrefs &p) {
    p.setDefaults();
    return p;
}

}  // namespace

// The whole text is compared, so a new, renamed or moved key in NodePrefs has to be entered here.
// The two secrets are spliced in from the build's macros, which lets the test pass in a build that
// sets other values. A zero is written as a bare 0 even in a float field: rxdelay is 0 while af is
// 1.0000.
TEST(ConfigSerializerTest, DefaultsAreWrittenInFileOrderAndNumberForms) {
    NodePrefs p;
    const std::string expected =
        std::string("{name:\"Repeater\",pass:\"") + TILVAR_ADMIN_PASSWORD +
        "\",guest:\"\",owner:\"\",adv_int:1,f_adv_int:47,lat:0,lon:0,"
        "radio:{freq:869.6180,bw:62.5000,sf:8,cr:5,cad:0,int_thr:0,rxgain:1,fem_rxgain:1,"
        "fem_txgain:0,tx:22,af:1.0000,rxdelay:0,f_txdelay:0.5000,d_txdelay:0.3000,agc_int:0,"
        "hash_mode:0,multi_ack:0},"
        "bridge:{en:1,delay:500,src:0,baud:115200,ch:1,secret:\"" +
        TILVAR_BRIDGE_SECRET +
        "\"},gps:{en:0,int:0,adv_loc:2},repeat:{disable:0,f_max:64,f_max_uns:64,f_max_adv:8,"
        "loop:0},room:{rd_only:0},power:{adc_mult:0,pwr_sav_en:0}}";
    EXPECT_EQ(save(defaults(p)), expected);
}

TEST(ConfigSerializerTest, ShippedSecretsAreTheBuildDefaults) {
    // The build passes the cache variables; unchanged they are the shipped values.
    NodePrefs p;
    defaults(p);
    EXPECT_STREQ(p.password, TILVAR_ADMIN_PASSWORD);
    EXPECT_STREQ(p.bridge_secret, TILVAR_BRIDGE_SECRET);
}

TEST(ConfigSerializerTest, SavedRecordReadsBackWithFloatsToFourDecimals) {
    NodePrefs a;
    defaults(a);
    // A quote, a backslash, a line feed and a carriage return would end or break a quoted value if
    // they were not escaped.
    std::strcpy(a.node_name, "q\"b\\c\nd\re");
    // A control byte and a two-byte UTF-8 character have to pass through unchanged. The space
    // after \xA9 also ends that hex escape in the C++ literal.
    std::strcpy(a.owner_info, "line1\nline2 \x01\xC3\xA9 /");
    a.node_lat = -33.8688;
    // Six decimals are all that the text keeps of a double, so this value uses them up and still
    // comes back equal.
    a.node_lon = 151.209295;
    a.tx_power_dbm = -9;
    a.rx_delay_base = 0.12345f;
    a.freq = 433.175f;
    // The top of the 16-bit range, and on the next line that of the 32-bit range, would show up as
    // negative or cut numbers if they passed through a narrower or signed type.
    a.bridge_delay = 65535;
    a.bridge_baud = 4294967295u;
    a.gps_interval = 86400;
    a.loop_detect = 3;
    a.adc_multiplier = 0;

    std::string text = save(a);
    NodePrefs b;
    ASSERT_TRUE(load(b, text));
    EXPECT_STREQ(b.node_name, a.node_name);
    EXPECT_STREQ(b.owner_info, a.owner_info);
    EXPECT_STREQ(b.password, a.password);
    EXPECT_STREQ(b.bridge_secret, a.bridge_secret);
    EXPECT_DOUBLE_EQ(b.node_lat, -33.8688);
    EXPECT_DOUBLE_EQ(b.node_lon, 151.209295);
    EXPECT_EQ(b.tx_power_dbm, -9);
    // A float is written with four decimals, so 0.12345 becomes 0.1235 in the text and the lost
    // digit cannot come back.
    EXPECT_FLOAT_EQ(b.rx_delay_base, 0.1235f);
    EXPECT_FLOAT_EQ(b.freq, 433.175f);
    EXPECT_EQ(b.bridge_delay, 65535);
    EXPECT_EQ(b.bridge_baud, 4294967295u);
    EXPECT_EQ(b.loop_detect, 3);
    // Everything the file carries comes back: saving the copy gives the same text.
    EXPECT_EQ(save(b), text);
    // Fields the file does not carry stay as the reader had them.
    EXPECT_EQ(b.discovery_mod_timestamp, 0u);
}

TEST(ConfigSerializerTest, EveryDefVariantRoundTrips) {
    AllKinds a;
    std::strcpy(a.text, "abcdefg");
    a.bytes[0] = 0x01;
    a.bytes[1] = 0xAB;
    a.bytes[2] = 0xFF;
    // The literal 2147483648 does not fit an int, so the lowest value is built by a subtraction
    // that stays within int.
    a.s32 = -2147483647 - 1;
    a.u32 = 4000000000u;
    a.s16 = -32768;
    a.u16 = 65535;
    a.u8 = 255;
    a.s8 = -128;
    a.flag = true;
    // The integer part is zero here, so the minus sign has to be written on its own account: the
    // result is -0.500000, not 0.500000.
    a.d = -0.5;
    a.f = 2.25f;
    a.in.c = 5;
    std::string text = save(a);
    EXPECT_EQ(text,
              "{text:\"abcdefg\",bytes:\"01ABFF\",s_long:-2147483648,u_long:4000000000,"
              "s_short:-32768,u_short:65535,u_byte:255,s_byte:-128,flag:true,d:-0.500000,"
              "f:2.2500,in:{c:5}}");
    AllKinds b;
    ASSERT_TRUE(load(b, text));
    EXPECT_EQ(save(b), text);
}

TEST(ConfigSerializerTest, NumberFormsOfFloatsAndDoubles) {
    // Only an exact zero, of either sign, gets the short form; 0.00004 rounds to 0.0000 and keeps
    // its decimals. Rounding carries into the integer part, so 9.99996 gives 10.0000. Both
    // infinities are written as inf, without a sign. The largest magnitude covered here that is
    // still printed is 4294967040; one more gives ovf.
    struct Case {
        double value;
        bool as_float;
        const char *text;
    } cases[] = {
        {869.618, true, "869.6180"},
        {62.5, true, "62.5000"},
        {0.3, true, "0.3000"},
        {0.0, true, "0"},
        {-0.0, true, "0"},
        {-0.25, true, "-0.2500"},
        {0.00004, true, "0.0000"},
        {9.99996, true, "10.0000"},
        {NAN, true, "nan"},
        {INFINITY, true, "inf"},
        {-INFINITY, true, "inf"},
        {5e9, true, "ovf"},
        {-33.8688, false, "-33.868800"},
        {0.0, false, "0"},
        {4294967040.0, false, "4294967040.000000"},
        {4294967041.0, false, "ovf"},
    };
    for (const Case &c : cases) {
        AllKinds a;
        if (c.as_float) {
            a.f = float(c.value);
        } else {
            a.d = c.value;
        }
        std::string text = save(a);
        // The comma in front ties the match to a whole key, and the value runs up to the next
        // comma. For f = 62.5 the text has ",f:62.5000,in:", from which 62.5000 is cut out.
        std::string key = c.as_float ? ",f:" : ",d:";
        size_t at = text.find(key) + key.size();
        EXPECT_EQ(text.substr(at, text.find(',', at) - at), c.text) << c.value;
    }
}

TEST(ConfigSerializerTest, IntegerReadsKeepLowBitsAndStopAtOtherCharacters) {
    // Too large a number is not an error: the field keeps its low bits. 300 is 256 + 44, so the
    // 8-bit fields get 44 and the wider ones 300; 65537 leaves 1 in 16 bits, and 4294967296, which
    // is 2^32, leaves 0 everywhere. Digits are read up to the first other character, so 12abc is
    // 12 and abc is 0.
    struct Case {
        const char *text;
        int u8, s8, u16;
        long s32;
        unsigned long u32;
    } cases[] = {
        {"300", 44, 44, 300, 300, 300},   {"-1", 255, -1, 65535, -1, 4294967295ul},
        {"12abc", 12, 12, 12, 12, 12},    {"abc", 0, 0, 0, 0, 0},
        {"65537", 1, 1, 1, 65537, 65537}, {"4294967296", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        AllKinds a;
        std::string v = c.text;
        // One text hands the same token to five fields, so the differences in the results come
        // from the field types alone.
        ASSERT_TRUE(load(a, "{u_byte:" + v + ",s_byte:" + v + ",u_short:" + v + ",s_long:" + v +
                                ",u_long:" + v + "}"))
            << c.text;
        EXPECT_EQ(a.u8, c.u8) << c.text;
        EXPECT_EQ(a.s8, c.s8) << c.text;
        EXPECT_EQ(a.u16, c.u16) << c.text;
        EXPECT_EQ(a.s32, c.s32) << c.text;
        EXPECT_EQ(a.u32, c.u32) << c.text;
    }
}

TEST(ConfigSerializerTest, BoolAndByteArrayReads) {
    // A flag takes a word or a number, and 7 counts as true. A byte array wants exactly its own
    // number of hex digits in either case; four or eight digits, or an x, clear all three bytes,
    // yet the load still succeeds.
    struct Case {
        const char *text;
        bool flag;
        const char *bytes_hex;
    } cases[] = {
        {"{flag:true,bytes:\"0a0B0c\"}", true, "0a0b0c"},
        {"{flag:false,bytes:\"0a0b\"}", false, "000000"},
        {"{flag:7,bytes:\"0a0b0c0d\"}", true, "000000"},
        {"{flag:0,bytes:x}", false, "000000"},
    };
    for (const Case &c : cases) {
        AllKinds a;
        // Starting from the opposite value makes a read that leaves the flag alone fail the test.
        // The 0x55 fill does the same for the bytes, since cleared and untouched then look
        // different.
        a.flag = !c.flag;
        std::memset(a.bytes, 0x55, sizeof(a.bytes));
        ASSERT_TRUE(load(a, c.text)) << c.text;
        EXPECT_EQ(a.flag, c.flag) << c.text;
        char hex[7];
        std::snprintf(hex, sizeof(hex), "%02x%02x%02x", a.bytes[0], a.bytes[1], a.bytes[2]);
        EXPECT_STREQ(hex, c.bytes_hex) << c.text;
    }
}

// Each case starts from the defaults; `check` names the field it looks at.
struct GrammarCase {
    // Becomes part of the test's name through the lambda at the end of the list, so it has to be
    // unique and made of letters, digits and underscores.
    const char *name;
    std::string text;
    bool ok;
    std::string node_name;  // expected node_name afterwards
    int sf;                 // expected sf afterwards
};

class GrammarTest : public ::testing::TestWithParam<GrammarCase> {};

// The fields are checked after a rejected text as well, which pins down how far the reader got
// before it gave up.
TEST_P(GrammarTest, AcceptsAndRejectsExactly) {
    const GrammarCase &c = GetParam();
    NodePrefs p;
    defaults(p);
    EXPECT_EQ(load(p, c.text), c.ok);
    EXPECT_EQ(std::string(p.node_name), c.node_name);
    EXPECT_EQ(p.sf, c.sf);
}

// The longest key and, below, the longest value that are accepted. The cases add one character to
// each to reach the first length that fails, also for an escape that would become character 128.
const std::string k15 = "abcdefghijklmno";
const std::string v127 = std::string(127, 'x');

// Where name:a stands in a failing text shows the point of the stop: before the error it is kept,
// after it the name stays Repeater. Depth counts the outer brace, so seven open braces pass and
// eight fail. Input with no object at all is accepted and changes nothing, but an empty pair of
// braces is an error. Text too long for its field, though within the token limit, is cut to 31
// characters without an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrammarTest,
    ::testing::Values(
        GrammarCase{"quoted_keys_fail_at_first_quote", "{\"name\":\"x\"}", false, "Repeater", 8},
        GrammarCase{"bare_value", "{name:x}", true, "x", 8},
        GrammarCase{"nested_group_only", "{radio:{sf:9}}", true, "Repeater", 9},
        GrammarCase{"unknown_key_ignored", "{foo:1,name:\"a\"}", true, "a", 8},
        GrammarCase{"unknown_group_ignored", "{foo:{name:\"z\",sf:5},name:\"a\"}", true, "a", 8},
        GrammarCase{"key_of_15", "{" + k15 + ":1,name:\"a\"}", true, "a", 8},
        GrammarCase{"key_of_16", "{" + k15 + "p:1,name:\"a\"}", false, "Repeater", 8},
        GrammarCase{"value_of_127", "{owner:\"" + v127 + "\",name:a}", true, "a", 8},
        GrammarCase{"bare_value_of_127", "{owner:" + v127 + ",name:a}", true, "a", 8},
        GrammarCase{"value_of_128", "{name:a,owner:\"" + v127 + "x\"}", false, "a", 8},
        GrammarCase{"bare_value_of_128", "{name:a,owner:" + v127 + "x}", false, "a", 8},
        GrammarCase{"unknown_escape", "{name:\"a\\tb\"}", false, "Repeater", 8},
        GrammarCase{"known_escapes", "{name:\"\\n\\r\\\"\\\\\\/\"}", true, "\n\r\"\\/", 8},
        GrammarCase{"escape_in_full_token", "{owner:\"" + v127 + "\\n\"}", false, "Repeater", 8},
        GrammarCase{"trailing_comma_keeps_earlier_values", "{name:\"a\",}", false, "a", 8},
        GrammarCase{"empty_object", "{}", false, "Repeater", 8},
        GrammarCase{"empty_group", "{name:a,radio:{}}", false, "a", 8},
        GrammarCase{"seven_levels", "{a:{b:{c:{d:{e:{f:{g:1}}}}}},name:a}", true, "a", 8},
        GrammarCase{"eight_levels", "{name:a,a:{b:{c:{d:{e:{f:{g:{h:1}}}}}}}}", false, "a", 8},
        GrammarCase{"empty_input", "", true, "Repeater", 8},
        GrammarCase{"white_space_only", " \t\r\n ", true, "Repeater", 8},
        GrammarCase{"white_space_between_tokens", " {\n name: \"a\" ,\tradio:{ sf: 9 } }\r\n", true,
                    "a", 9},
        GrammarCase{"space_inside_key", "{na me:\"a\"}", false, "Repeater", 8},
        GrammarCase{"space_before_colon", "{name :\"a\"}", false, "Repeater", 8},
        GrammarCase{"unclosed", "{name:\"a\"", false, "a", 8},
        GrammarCase{"unclosed_quote", "{name:\"a", false, "Repeater", 8},
        GrammarCase{"extra_close", "{name:a}}", false, "a", 8},
        GrammarCase{"text_before_brace", "x{name:a}", false, "Repeater", 8},
        GrammarCase{"upper_case_bare_value", "{name:ABC}", false, "Repeater", 8},
        GrammarCase{"plus_sign_bare_value", "{radio:{sf:+9}}", false, "Repeater", 8},
        GrammarCase{"empty_bare_value", "{name:,sf:1}", false, "Repeater", 8},
        GrammarCase{"empty_quoted_value", "{name:\"\"}", true, "", 8},
        GrammarCase{"quoted_number", "{radio:{sf:\"9\"}}", true, "Repeater", 9},
        GrammarCase{"number_keeps_low_bits", "{radio:{sf:300}}", true, "Repeater", 44},
        GrammarCase{"key_after_close_without_comma", "{radio:{sf:9}name:\"z\"}", true, "z", 9},
        GrammarCase{"colon_without_key", "{:1}", false, "Repeater", 8},
        GrammarCase{"value_after_value", "{name:a b}", false, "a", 8},
        GrammarCase{"text_is_cut_to_capacity", "{name:\"" + std::string(40, 'n') + "\"}", true,
                    std::string(31, 'n'), 8}),
    [](const ::testing::TestParamInfo<GrammarCase> &info) { return info.param.name; });

TEST(ConfigSerializerTest, ValuesBeforeAnErrorStayAndOthersAreUntouched) {
    NodePrefs p;
    defaults(p);
    // The escape \q is the error. The name and sf come before it and are stored; cr loses its
    // whole value, even the 7 already read, and bw and guest are never reached.
    EXPECT_FALSE(load(p, "{name:\"a\",radio:{sf:9,cr:\"7\\q\",bw:125},guest:g}"));
    EXPECT_STREQ(p.node_name, "a");
    EXPECT_EQ(p.sf, 9);
    EXPECT_EQ(p.cr, 5);
    EXPECT_FLOAT_EQ(p.bw, 62.5f);
    EXPECT_STREQ(p.guest_password, "");
}

TEST(ConfigSerializerTest, FloatTokensUseTheLibraryConversion) {
    struct Case {
        const char *token;
        float value;
    } cases[] = {
        {"1.5", 1.5f},       {"-0.25", -0.25f},   {"1e3", 1000.0f},      {"inf", INFINITY},
        {"-inf", -INFINITY}, {"1e300", INFINITY}, {"-1e300", -INFINITY}, {"x", 0.0f},
    };
    for (const Case &c : cases) {
        NodePrefs p;
        ASSERT_TRUE(load(p, std::string("{radio:{af:") + c.token + "}}")) << c.token;
        EXPECT_EQ(p.airtime_factor, c.value) << c.token;
    }
    // NaN compares unequal to everything, itself included, so it cannot be a row of the table and
    // needs isnan.
    NodePrefs p;
    ASSERT_TRUE(load(p, "{radio:{af:nan},lat:-33.8688}"));
    EXPECT_TRUE(std::isnan(p.airtime_factor));
    EXPECT_DOUBLE_EQ(p.node_lat, -33.8688);
}

TEST(ConfigSerializerTest, PasswordLongerThanFieldIsCut) {
    NodePrefs p;
    // Twenty letters meet a 16-byte field: 15 are kept, the last byte is the terminator, and the
    // load still reports success.
    ASSERT_TRUE(load(p, "{pass:\"abcdefghijklmnopqrst\"}"));
    EXPECT_STREQ(p.password, "abcdefghijklmno");
}

TEST(ConfigSerializerTest, UnterminatedTextFieldIsWrittenOnlyToItsCapacity) {
    NodePrefs p;
    // Overwrites the terminator's place too, so a writer looking for a zero byte would run on into
    // the next member.
    std::memset(p.guest_password, 'g', sizeof(p.guest_password));
    std::string text = save(p);
    // The quote and comma right behind the 16 letters show that the writer stopped at the end of
    // the array.
    EXPECT_NE(text.find("guest:\"" + std::string(16, 'g') + "\","), std::string::npos);
}

TEST(ConfigSerializerTest, SaveReportsAFailedClosingBrace) {
    // A stream that refuses everything after its first n bytes.
    struct Limited : MemStream {
        size_t room;
        explicit Limited(size_t n) : room(n) {}
        // Returning 0 is how a Print-style stream reports a byte it did not take. The count comes
        // from output, so once room is used up every later byte is refused as well.
        size_t write(uint8_t b) override {
            if (output.size() >= room) return 0;
            return MemStream::write(b);
        }
    };
    NodePrefs p;
    defaults(p);
    size_t full = save(p).size();
    Limited all(full);
    EXPECT_TRUE(p.saveSerial(all));
    // With one byte less than the full length only the last closing brace is lost, so the result
    // must depend on that single write.
    Limited short_by_one(full - 1);
    EXPECT_FALSE(p.saveSerial(short_by_one));
    // A group's closing brace counts too.
    size_t radio_close = save(p).find("},bridge");
    // The index of the brace equals the number of bytes before it, so the brace that closes radio
    // is the first byte refused.
    Limited in_radio(radio_close);
    EXPECT_FALSE(p.saveSerial(in_radio));
}
