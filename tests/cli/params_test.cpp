// "get" and "set": every key in its test order, the value conventions and range checks,
// what is saved and through which path.

#include <cmath>
#include <cctype>
#include <functional>
#include <string>

#include "CliFixture.h"

namespace {

using ::testing::_;
using ::testing::Return;

// Every test gets a fresh node, because gtest builds the fixture anew each time. Within one test
// all lines work on the same record, so a stored value stays for the lines after it.
class ParamsTest : public CliTest {};

TEST_F(ParamsTest, GetWithTheShippedDefaults) {
    struct Case {
        const char *line;
        const char *reply;
    } cases[] = {
        {"get dutycycle", "> 50.0%"},
        {"get af", "> 1.0"},
        {"get int.thresh", "> 0"},
        {"get cad", "> off"},
        {"get agc.reset.interval", "> 0"},
        {"get multi.acks", "> 0"},
        {"get allow.read.only", "> off"},
        {"get flood.advert.interval", "> 47"},
        {"get advert.interval", "> 2"},
        {"get guest.password", "> "},
        {"get name", "> Repeater"},
        {"get repeat", "> on"},
        {"get lat", "> 0.0"},
        {"get lon", "> 0.0"},
        {"get radio.rxgain", "> on"},
        {"get radio.fem.rxgain", "Error: unsupported"},
        {"get radio.fem.txgain", "Error: unsupported"},
        {"get radio", "> 869.6179809,62.5,8,5"},
        {"get rxdelay", "> 0.0"},
        {"get txdelay", "> 0.5"},
        {"get flood.max.advert", "> 8"},
        {"get flood.max.unscoped", "> 64"},
        {"get flood.max", "> 64"},
        {"get direct.txdelay", "> 0.3"},
        {"get owner.info", "> "},
        {"get path.hash.mode", "> 0"},
        {"get loop.detect", "> off"},
        {"get tx", "> 22"},
        {"get tx now", "> 22"},
        {"get txpower", "??: txpower"},  // "tx" must end there
        {"get freq", "> 869.6179809"},
        {"get role", "> repeater"},
        {"get bridge.type", "> none"},
        {"get bootloader.ver", "Error: unsupported"},
        {"get adc.multiplier", "Error: unsupported"},
        {"get pwrmgt.support", "> unsupported"},
        {"get pwrmgt.source", "ERROR: Power management not supported"},
        {"get pwrmgt.bootreason", "> Reset: Not available; Shutdown: Not available"},
        {"get pwrmgt.bootmv", "ERROR: Power management not supported"},
        {"get extra.sf", "No extra SF configured"},
        {"get acl", "??: acl"},
        {"get ", "??: "},
        {"get radiox", "> 869.6179809,62.5,8,5"},  // keys are prefixes
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
}

// The duty cycle is 100 / (factor + 1): a factor of 2 gives 33.3, 9 gives 10.0 and -3 gives -50.0.
// Two intervals are held in coarser units: 2 is shown as 8 for agc.reset.interval and 30 as 60 for
// advert.interval. A loop_detect above 3 reads as strict. Coordinates are doubles in the record
// but are shown with float precision, so -33.8688 reads -33.8688011.
TEST_F(ParamsTest, GetShowsTheRecordsValues) {
    struct Case {
        // Changes the record, the board or both just before the line is run, and so can produce
        // values that "set" would refuse.
        std::function<void(NodePrefs &, CliBoard &)> setup;
        const char *line;
        const char *reply;
    } cases[] = {
        {[](NodePrefs &p, CliBoard &) { p.airtime_factor = 2; }, "get dutycycle", "> 33.3%"},
        {[](NodePrefs &p, CliBoard &) { p.airtime_factor = 0; }, "get dutycycle", "> 100.0%"},
        {[](NodePrefs &p, CliBoard &) { p.airtime_factor = 9; }, "get dutycycle", "> 10.0%"},
        // 100 / 7 = 14.2857: rounded to one decimal
        {[](NodePrefs &p, CliBoard &) { p.airtime_factor = 6; }, "get dutycycle", "> 14.3%"},
        // An unchecked "set af" may leave a factor with no finite duty cycle.
        {[](NodePrefs &p, CliBoard &) { p.airtime_factor = -1; }, "get dutycycle",
         "> 100000000.0%"},
        {[](NodePrefs &p, CliBoard &) { p.airtime_factor = NAN; }, "get dutycycle", "> 0.0%"},
        {[](NodePrefs &p, CliBoard &) { p.airtime_factor = -3; }, "get dutycycle", "> -50.0%"},
        {[](NodePrefs &p, CliBoard &) { p.agc_reset_interval = 2; }, "get agc.reset.interval",
         "> 8"},
        {[](NodePrefs &p, CliBoard &) { p.advert_interval = 30; }, "get advert.interval", "> 60"},
        {[](NodePrefs &p, CliBoard &) { p.disable_fwd = 1; }, "get repeat", "> off"},
        {[](NodePrefs &p, CliBoard &) { p.node_lat = -33.8688; }, "get lat", "> -33.8688011"},
        {[](NodePrefs &p, CliBoard &) { p.node_lon = 151.2093; }, "get lon", "> 151.2093048"},
        {[](NodePrefs &p, CliBoard &) { p.tx_power_dbm = -9; }, "get tx", "> -9"},
        {[](NodePrefs &p, CliBoard &) { p.loop_detect = 1; }, "get loop.detect", "> minimal"},
        {[](NodePrefs &p, CliBoard &) { p.loop_detect = 2; }, "get loop.detect", "> moderate"},
        {[](NodePrefs &p, CliBoard &) { p.loop_detect = 3; }, "get loop.detect", "> strict"},
        {[](NodePrefs &p, CliBoard &) { p.loop_detect = 200; }, "get loop.detect", "> strict"},
        {[](NodePrefs &p, CliBoard &) { std::strcpy(p.owner_info, "line1\nline2"); },
         "get owner.info", "> line1|line2"},
        {[](NodePrefs &p, CliBoard &) {
             // Four entries are filled but the reply shows three, so the 12 does not appear.
             p.extra_sf[0] = 7;
             p.extra_sf[1] = 9;
             p.extra_sf[2] = 11;
             p.extra_sf[3] = 12;
         },
         "get extra.sf", "7,9,11"},
        {[](NodePrefs &p, CliBoard &) {
             // A zero ends the list: the 9 after it is not shown, nor is the 12 still in the
             // fourth place from the row before.
             p.extra_sf[0] = 10;
             p.extra_sf[1] = 0;
             p.extra_sf[2] = 9;
         },
         "get extra.sf", "10"},
        {[](NodePrefs &p, CliBoard &) {
             // Bandwidth is printed in its shortest form, 125 and not 125.0, while the frequency
             // always keeps a decimal. The next row changes only bw and relies on the other three
             // values set here.
             p.bw = 125;
             p.freq = 915;
             p.sf = 12;
             p.cr = 8;
         },
         "get radio", "> 915.0,125,12,8"},
        {[](NodePrefs &p, CliBoard &) { p.bw = 7.8f; }, "get radio", "> 915.0,7.8,12,8"},
        {[](NodePrefs &, CliBoard &b) { b.adc_multiplier = 1.5f; }, "get adc.multiplier",
         "> 1.500"},
        // The front-end replies show the board's state, not the record's.
        {[](NodePrefs &p, CliBoard &b) {
             // This flag stays set for the last row, which needs it to get past "Error:
             // unsupported".
             b.fem_capable = true;
             b.lna_on = true;
             p.radio_fem_rxgain = 0;
         },
         "get radio.fem.rxgain", "> on"},
        {[](NodePrefs &p, CliBoard &) { p.radio_fem_txgain = 1; }, "get radio.fem.txgain", "> off"},
    };
    // All rows work on one node and nothing is reset between them, so changes pile up. Moving a
    // row can alter what later ones see.
    for (const Case &c : cases) {
        c.setup(prefs, board);
        EXPECT_EQ(run(c.line), c.reply) << c.line;
    }
}

TEST_F(ParamsTest, OwnerInfoReplyIsCutAt159Characters) {
    // Fills all but the last byte, which has to stay free for the terminator.
    std::memset(prefs.owner_info, 'o', sizeof(prefs.owner_info) - 1);
    prefs.owner_info[sizeof(prefs.owner_info) - 1] = 0;
    // All 119 stored characters fit after the "> ", so the reply is 121 characters long.
    EXPECT_EQ(run("get owner.info"), "> " + std::string(119, 'o'));
    // 50 bytes leave 49 characters: 2 for "> " and 47 of the text.
    EXPECT_EQ(run("get owner.info", 0, 50), "> " + std::string(47, 'o'));
}

TEST_F(ParamsTest, KeysAreShownAsUpperCaseHex) {
    // Two digits for each byte, so 64 for the public key and 128 for the private key below.
    EXPECT_EQ(run("get public.key"), "> " + hex(self_id.pub_key, 32));
    EXPECT_EQ(run("get prv.key"), "> " + hex(self_id.prv_key, 64));
    // From the mesh the line gets the same answer as a key that does not exist.
    EXPECT_EQ(run("get prv.key", MESH_TS), "??: prv.key");
}

// Only "get prv.key" and "set freq" are kept from the mesh; the other keys answer alike.
TEST_F(ParamsTest, KeysFromTheMesh) {
    struct Case {
        const char *line;
        // A string and not a pointer, because one row builds its reply with hex(); a pointer into
        // that temporary would be left dangling once the row is built.
        std::string reply;
    } cases[] = {
        {"get prv.key", "??: prv.key"},
        {"set freq 869.5", "unknown config: freq 869.5"},
        {"get freq", "> 869.6179809"},
        {"set prv.key 00", "Error, bad key"},  // reaches its row
        {"set tx 10", "OK"},
        {"get tx", "> 10"},
        {"get public.key", "> " + hex(self_id.pub_key, 32)},
    };
    // The one save belongs to "set tx 10". "set prv.key 00" is handled from the mesh as well, but
    // its single byte is no key, so it is refused without a save.
    EXPECT_CALL(cb, savePrefs()).Times(1);
    for (const Case &c : cases) EXPECT_EQ(run(c.line, MESH_TS), c.reply) << c.line;
    // A refusal in the reply is not enough; the record must be unchanged too.
    EXPECT_EQ(prefs.freq, 869.618f);
}

// One row per case, each on a fresh node: the line, the exact reply, how many times the
// record is saved through savePrefs(), and what the record then holds.
struct SetCase {
    const char *line;
    const char *reply;
    int saves;
    // Runs after refused lines as well, where it compares with the default to prove that the old
    // value stayed.
    std::function<void(const NodePrefs &)> check;
};

// Joins the node fixture with gtest's parameter support, so each row of the table becomes a test
// of its own with a newly built node.
class SetParamTest : public CliTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetParamTest, ReplyRecordAndSave) {
    const SetCase &c = GetParam();
    // Set before the line is run, and an exact count: a refused line that saves fails, and so does
    // an accepted one that saves twice.
    EXPECT_CALL(cb, savePrefs()).Times(c.saves);
    EXPECT_EQ(run(c.line), c.reply);
    c.check(prefs);
}

// Some rows fix conversions. A duty cycle d is stored as 100 / d - 1, so 100 gives 0 and 1 gives
// 99. agc.reset.interval is divided by 4 and cut, so 10 is stored as 2 and reported as 8;
// advert.interval is halved, so 61 is stored as 30. Switches look for a leading "on" or "off":
// "onion" turns cad on, "yes" leaves it off, and "of" does not turn repeat off. Texts that are too
// long are cut without an error, to 15 characters for the guest password and 31 for the name.
const SetCase SET_CASES[] = {
    {"set dutycycle 45", "OK - 45.0%", 1,
     [](const NodePrefs &p) { EXPECT_FLOAT_EQ(p.airtime_factor, 100.0f / 45 - 1); }},
    {"set dutycycle 100", "OK - 100.0%", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.airtime_factor, 0); }},
    {"set dutycycle 1", "OK - 1.0%", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.airtime_factor, 99); }},
    {"set dutycycle 0.5", "ERROR: dutycycle must be 1-100", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.airtime_factor, 1); }},
    {"set dutycycle 100.5", "ERROR: dutycycle must be 1-100", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.airtime_factor, 1); }},
    {"set dutycycle nan", "ERROR: dutycycle must be 1-100", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.airtime_factor, 1); }},
    {"set af 2.5", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.airtime_factor, 2.5f); }},
    {"set int.thresh 300", "OK", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.interference_threshold, 44); }},  // low 8 bits
    {"set cad onion", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.cad_enabled, 1); }},
    {"set cad yes", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.cad_enabled, 0); }},
    {"set agc.reset.interval 10", "OK - interval rounded to 8", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.agc_reset_interval, 2); }},
    {"set agc.reset.interval 0", "OK - interval rounded to 0", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.agc_reset_interval, 0); }},
    {"set multi.acks 1", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.multi_acks, 1); }},
    {"set allow.read.only on", "OK", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.allow_read_only, 1); }},
    {"set flood.advert.interval 0", "OK", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.flood_advert_interval, 0); }},
    {"set flood.advert.interval 3", "OK", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.flood_advert_interval, 3); }},
    {"set flood.advert.interval 168", "OK", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.flood_advert_interval, 168); }},
    {"set flood.advert.interval 2", "Error: interval range is 3-168 hours", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.flood_advert_interval, 47); }},
    {"set flood.advert.interval 1", "Error: interval range is 3-168 hours", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.flood_advert_interval, 47); }},
    {"set flood.advert.interval 169", "Error: interval range is 3-168 hours", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.flood_advert_interval, 47); }},
    // 4294967297 wraps to 1 in the leading-digit conversion
    {"set flood.advert.interval 4294967297", "Error: interval range is 3-168 hours", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.flood_advert_interval, 47); }},
    {"set advert.interval 0", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.advert_interval, 0); }},
    {"set advert.interval 61", "OK", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.advert_interval, 30); }},
    {"set advert.interval 240", "OK", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.advert_interval, 120); }},
    {"set advert.interval 59", "Error: interval range is 60-240 minutes", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.advert_interval, 1); }},
    {"set advert.interval 241", "Error: interval range is 60-240 minutes", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.advert_interval, 1); }},
    {"set guest.password open sesame", "OK", 1,
     [](const NodePrefs &p) { EXPECT_STREQ(p.guest_password, "open sesame"); }},
    {"set guest.password 0123456789abcdefgh", "OK", 1,
     [](const NodePrefs &p) { EXPECT_STREQ(p.guest_password, "0123456789abcde"); }},
    {"set name Hill Top", "OK", 1,
     [](const NodePrefs &p) { EXPECT_STREQ(p.node_name, "Hill Top"); }},
    {"set name 0123456789012345678901234567890123456789", "OK", 1,
     [](const NodePrefs &p) { EXPECT_STREQ(p.node_name, "0123456789012345678901234567890"); }},
    {"set name a:b", "Error, bad chars", 0,
     [](const NodePrefs &p) { EXPECT_STREQ(p.node_name, "Repeater"); }},
    {"set repeat off", "OK - repeat is now OFF", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.disable_fwd, 1); }},
    {"set repeat offline", "OK - repeat is now OFF", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.disable_fwd, 1); }},
    {"set repeat of", "OK - repeat is now ON", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.disable_fwd, 0); }},
    {"set lat -33.8688", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.node_lat, -33.8688); }},
    {"set lon 151.2093", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.node_lon, 151.2093); }},
    {"set rxdelay 20", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.rx_delay_base, 20); }},
    {"set rxdelay 20.5", "Error, must be 0-20", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.rx_delay_base, 0); }},
    {"set rxdelay -1", "Error, must be 0-20", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.rx_delay_base, 0); }},
    {"set txdelay 2", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.tx_delay_factor, 2); }},
    {"set txdelay 2.5", "Error, must be 0-2", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.tx_delay_factor, 0.5f); }},
    {"set txdelay nan", "Error, must be 0-2", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.tx_delay_factor, 0.5f); }},
    {"set flood.max.unscoped 10", "OK", 1,
     [](const NodePrefs &p) {
         // The three flood limits share the start "flood.max". If the short key were tried first
         // it would take this line, so all three fields are checked.
         EXPECT_EQ(p.flood_max_unscoped, 10);
         EXPECT_EQ(p.flood_max, 64);
         EXPECT_EQ(p.flood_max_advert, 8);
     }},
    {"set flood.max.advert 3", "OK", 1,
     [](const NodePrefs &p) {
         // The same check for the advert limit; the other two must keep their default of 64.
         EXPECT_EQ(p.flood_max_advert, 3);
         EXPECT_EQ(p.flood_max, 64);
         EXPECT_EQ(p.flood_max_unscoped, 64);
     }},
    {"set flood.max 0", "OK", 1,
     [](const NodePrefs &p) {
         // The short key must change its own field alone. 0 is a valid limit; the highest accepted
         // is 64.
         EXPECT_EQ(p.flood_max, 0);
         EXPECT_EQ(p.flood_max_unscoped, 64);
         EXPECT_EQ(p.flood_max_advert, 8);
     }},
    {"set flood.max 65", "Error, max 64", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.flood_max, 64); }},
    {"set flood.max 300", "Error, max 64", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.flood_max, 64); }},  // would be 44 as a byte
    {"set flood.max -1", "Error, max 64", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.flood_max, 64); }},
    {"set flood.max.advert 65", "Error, max 64", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.flood_max_advert, 8); }},
    {"set direct.txdelay 1.5", "OK", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.direct_tx_delay_factor, 1.5f); }},
    {"set direct.txdelay 3", "Error, must be 0-2", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.direct_tx_delay_factor, 0.3f); }},
    {"set owner.info line1|line2||x y", "OK", 1,
     [](const NodePrefs &p) { EXPECT_STREQ(p.owner_info, "line1\nline2\n\nx y"); }},
    {"set path.hash.mode 2", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.path_hash_mode, 2); }},
    {"set path.hash.mode 3", "Error, must be 0,1, or 2", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.path_hash_mode, 0); }},
    {"set path.hash.mode -1", "Error, must be 0,1, or 2", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.path_hash_mode, 0); }},
    {"set loop.detect minimal", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.loop_detect, 1); }},
    {"set loop.detect moderate", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.loop_detect, 2); }},
    {"set loop.detect strictly", "OK", 1, [](const NodePrefs &p) { EXPECT_EQ(p.loop_detect, 3); }},
    {"set loop.detect loose", "Error, must be: off, minimal, moderate, or strict", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.loop_detect, 0); }},
    {"set freq 869.5", "OK - reboot to apply", 1,
     [](const NodePrefs &p) { EXPECT_EQ(p.freq, 869.5f); }},
    {"set foo 1", "unknown config: foo 1", 0, [](const NodePrefs &) {}},
    {"set name", "unknown config: name", 0,
     [](const NodePrefs &p) { EXPECT_STREQ(p.node_name, "Repeater"); }},
    {"set txpower 5", "unknown config: txpower 5", 0,
     [](const NodePrefs &p) { EXPECT_EQ(p.tx_power_dbm, 22); }},
};

// Turns each table row into a separate test, so a failure names its row and a single row can be
// run by filter.
INSTANTIATE_TEST_SUITE_P(Keys, SetParamTest, ::testing::ValuesIn(SET_CASES),
                         [](const ::testing::TestParamInfo<SetCase> &info) {
                             // gtest needs unique names and several rows share a key, so the row
                             // index goes first: "set dutycycle 45" becomes row0_dutycycle.
                             std::string name = "row" + std::to_string(info.index) + "_";
                             // Starts after the four characters of "set ", so every row has to
                             // begin with them. It stops at the blank before the value, or at the
                             // end for a row without one. Dots become underscores, as names may
                             // hold only letters, digits and underscores. The cast is needed
                             // because isalnum is undefined for negative values.
                             for (const char *s = info.param.line + 4; *s && *s != ' '; s++)
                                 name += std::isalnum(uint8_t(*s)) ? *s : '_';
                             return name;
                         });

TEST_F(ParamsTest, EveryCharacterThatNamesCannotHoldIsRefused) {
    // One character for each name, so a character that is no longer checked cannot hide behind
    // another one.
    for (const char *bad : {"a[b", "a]b", "a\\b", "a:b", "a,b", "a?b", "a*b"}) {
        EXPECT_EQ(run((std::string("set name ") + bad).c_str()), "Error, bad chars") << bad;
    }
    // The check looks at the characters alone, so an empty name passes it; blanks, "#" and
    // brackets of the round kind are allowed as well.
    EXPECT_TRUE(CommonCLI::isValidName(""));
    EXPECT_TRUE(CommonCLI::isValidName("Hill-Top #1 (north)"));
    // None of the seven refused names replaced the default, not even in part.
    EXPECT_STREQ(prefs.node_name, "Repeater");
}

TEST_F(ParamsTest, SettingsReadBackThroughGet) {
    struct Step {
        const char *line;
        const char *reply;
    } steps[] = {
        {"set dutycycle 45", "OK - 45.0%"},
        {"get dutycycle", "> 45.0%"},
        {"set advert.interval 61", "OK"},
        {"get advert.interval", "> 60"},
        {"set owner.info line1|line2", "OK"},
        {"get owner.info", "> line1|line2"},
        {"set radio 915,250,10,7", "OK - reboot to apply"},
        {"get radio", "> 915.0,250,10,7"},
        {"set tx -9", "OK"},
        {"get tx", "> -9"},
        {"set loop.detect strict", "OK"},
        {"get loop.detect", "> strict"},
    };
    // The order matters: each "get" reads what the step before it stored.
    for (const Step &s : steps) EXPECT_EQ(run(s.line), s.reply) << s.line;
}

// Each key with its own value, all set first and read afterwards: a row that stores into
// or shows another key's field shows up as a wrong reply.
TEST_F(ParamsTest, EveryKeyReadsBackWhatItsSetStored) {
    // The values are ones that survive storage, such as 20 for the interval kept in fours and 180
    // for the one kept in pairs of minutes. Key and value are used for "set"; shown is the text
    // after "> ", which may differ, as in "3" and "3.0".
    struct Key {
        const char *key;
        const char *value;
        const char *shown;
    } keys[] = {
        {"af", "3", "3.0"},
        {"int.thresh", "11", "11"},
        {"cad", "on", "on"},
        {"agc.reset.interval", "20", "20"},
        {"multi.acks", "2", "2"},
        {"allow.read.only", "on", "on"},
        {"flood.advert.interval", "5", "5"},
        {"advert.interval", "180", "180"},
        {"guest.password", "gp", "gp"},
        {"name", "nm", "nm"},
        {"repeat", "off", "off"},
        {"lat", "1.5", "1.5"},
        {"lon", "-2.25", "-2.25"},
        {"radio.rxgain", "off", "off"},
        {"rxdelay", "3.5", "3.5"},
        {"txdelay", "1.25", "1.25"},
        {"flood.max.advert", "7", "7"},
        {"flood.max.unscoped", "13", "13"},
        {"flood.max", "21", "21"},
        {"direct.txdelay", "0.75", "0.75"},
        {"owner.info", "o|i", "o|i"},
        {"path.hash.mode", "1", "1"},
        {"loop.detect", "moderate", "moderate"},
        {"tx", "-4", "-4"},
        {"freq", "915.5", "915.5"},
    };
    // The replies are not looked at here. A refused "set" leaves the old value in place and is
    // noticed in the second loop if that value reads differently.
    for (const Key &k : keys) run((std::string("set ") + k.key + " " + k.value).c_str());
    // A separate loop, because reading each key straight after setting it would miss a later "set"
    // that overwrites its field.
    for (const Key &k : keys) {
        EXPECT_EQ(run((std::string("get ") + k.key).c_str()), std::string("> ") + k.shown) << k.key;
    }
}

// Every save from a command goes through the record's rule that switches a local advert
// interval under an hour off; only "set radio" calls the application's save directly.
TEST_F(ParamsTest, SavePathsOfTheSetKeys) {
    // One unit is two minutes, well under the hour, so any save that applies the rule will turn it
    // into 0.
    prefs.advert_interval = 1;
    EXPECT_EQ(run("set radio 869.5,62.5,8,5"), "OK - reboot to apply");
    // Still 1, since the direct save leaves the interval as it is.
    EXPECT_EQ(prefs.advert_interval, 1);
    EXPECT_EQ(run("set cad on"), "OK");
    // "set cad" has nothing to do with adverts, yet its save clears the interval. Anyone adding a
    // key should expect this from the common save path.
    EXPECT_EQ(prefs.advert_interval, 0);
}

TEST_F(ParamsTest, IntervalChangesRearmTheirTimers) {
    // One call for each timer although each key is set twice: 120 and 12 are accepted, while 30 is
    // below 60 minutes and 200 is above 168 hours.
    EXPECT_CALL(cb, updateAdvertTimer()).Times(1);
    EXPECT_CALL(cb, updateFloodAdvertTimer()).Times(1);
    run("set advert.interval 120");
    run("set advert.interval 30");  // refused: no re-arm
    run("set flood.advert.interval 12");
    run("set flood.advert.interval 200");
}

TEST_F(ParamsTest, RadioChecksTheNumbersAsTyped) {
    // One save for each of the two accepted lines; the ten refused ones add none.
    EXPECT_CALL(cb, savePrefs()).Times(2);
    EXPECT_EQ(run("set radio 869.5,62.5,8,5"), "OK - reboot to apply");
    EXPECT_EQ(prefs.freq, 869.5f);
    EXPECT_EQ(prefs.bw, 62.5f);
    EXPECT_EQ(prefs.sf, 8);
    EXPECT_EQ(prefs.cr, 5);
    // Blanks after the commas are allowed. 150, 7, 12 and 8 are also limits of their ranges, and
    // the limits are accepted.
    EXPECT_EQ(run("set radio 150, 7, 12, 8"), "OK - reboot to apply");
    // The checks must come before the numbers are narrowed to bytes: 264 would turn into 8 and 261
    // into 5, both valid. A missing fourth number is refused as well.
    for (const char *bad :
         {"set radio 869.5,62.5,8", "set radio 869.5,62.5,264,5", "set radio 869.5,62.5,8,261",
          "set radio 149,62.5,8,5", "set radio 2501,62.5,8,5", "set radio 869.5,6,8,5",
          "set radio 869.5,501,8,5", "set radio 869.5,62.5,4,5", "set radio 869.5,62.5,8,9",
          "set radio "}) {
        EXPECT_EQ(run(bad), "Error, invalid radio params") << bad;
    }
    // The record still holds the last accepted line. Most of the refused ones start with a valid
    // 869.5, so this also shows that no parameter is stored before all four have been checked.
    EXPECT_EQ(prefs.freq, 150.0f);
    EXPECT_EQ(prefs.sf, 12);
}

TEST_F(ParamsTest, TxIsSavedThenApplied) {
    ::testing::InSequence seq;
    // The sequence demands save, apply, save, apply; applying the power first would fail. The
    // negative value must reach the radio as -9 and not as an unsigned byte.
    EXPECT_CALL(cb, savePrefs());
    EXPECT_CALL(cb, setTxPower(30));
    EXPECT_CALL(cb, savePrefs());
    EXPECT_CALL(cb, setTxPower(-9));
    EXPECT_EQ(run("set tx 30"), "OK");
    EXPECT_EQ(run("set tx -9"), "OK");
    EXPECT_EQ(prefs.tx_power_dbm, -9);
}

TEST_F(ParamsTest, RxGainIsSavedEvenWhenItCannotBeApplied) {
    EXPECT_CALL(cb, savePrefs()).Times(2);
    // The radio refuses this change. The save is still expected, so the total above is two and not
    // one.
    EXPECT_CALL(cb, setRxBoostedGain(false)).WillOnce(Return(false));
    EXPECT_CALL(cb, setRxBoostedGain(true)).WillOnce(Return(true));
    EXPECT_EQ(run("set radio.rxgain off"), "Error: unsupported");
    // The new value stays in the record in spite of the error reply; the front-end gains below
    // behave the other way round.
    EXPECT_EQ(prefs.rx_boosted_gain, 0);
    EXPECT_EQ(run("set radio.rxgain on"), "OK");
    EXPECT_EQ(prefs.rx_boosted_gain, 1);
}

TEST_F(ParamsTest, FrontEndGains) {
    // The board has no front end yet, so the answer is "unsupported" even though "on" is a valid
    // state.
    EXPECT_EQ(run("set radio.fem.rxgain on"), "Error: unsupported");
    EXPECT_EQ(run("set radio.fem.txgain on"), "Error: unsupported");
    board.fem_capable = true;
    struct Case {
        const char *line;
        const char *reply;
    } cases[] = {
        {"set radio.fem.rxgain off", "OK - LoRa FEM RX gain off"},
        {"set radio.fem.txgain on", "OK - LoRa FEM TX gain on"},
        {"set radio.fem.rxgain maybe", "Error: state must be on or off"},
        {"set radio.fem.txgain ", "Error: state must be on or off"},
    };
    // The last two rows have a state that is neither on nor off, and the checks below show that
    // they left the earlier values alone.
    for (const Case &c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
    EXPECT_EQ(prefs.radio_fem_rxgain, 0);
    EXPECT_EQ(prefs.radio_fem_txgain, 1);
    // The board itself was switched, not just the record.
    EXPECT_TRUE(board.pa_on);

    // The board still has the front end but now refuses changes, which leads to a different error
    // from the one for a missing front end.
    board.fem_accepts = false;
    EXPECT_CALL(cb, savePrefs()).Times(0);
    // Both lines ask for the opposite of what is stored, so a value kept by mistake would show in
    // the two checks that follow.
    EXPECT_EQ(run("set radio.fem.rxgain on"), "Error: failed to apply LoRa FEM RX gain");
    EXPECT_EQ(run("set radio.fem.txgain off"), "Error: failed to apply LoRa FEM TX gain");
    // The board is asked before the record is touched: after a refusal there is nothing stored and
    // nothing saved.
    EXPECT_EQ(prefs.radio_fem_rxgain, 0);
    EXPECT_EQ(prefs.radio_fem_txgain, 1);
}

TEST_F(ParamsTest, AdcMultiplierIsKeptOnlyWhenTheBoardTakesIt) {
    EXPECT_CALL(cb, savePrefs()).Times(0);
    // A board that does not take the value is reported as unsupported, and the multiplier in the
    // record stays 0.
    EXPECT_EQ(run("set adc.multiplier 1.5"), "Error: unsupported");
    EXPECT_EQ(prefs.adc_multiplier, 0);
    ::testing::Mock::VerifyAndClearExpectations(&cb);

    board.adc_accepts = true;
    // Both lines below save, the one with 0 included. The zero count from the first half was
    // checked and cleared just before.
    EXPECT_CALL(cb, savePrefs()).Times(2);
    EXPECT_EQ(run("set adc.multiplier 1.5"), "OK - multiplier set to 1.500");
    EXPECT_EQ(prefs.adc_multiplier, 1.5f);
    // The value has to reach the board as well as the record; "get" on this key shows the board's
    // multiplier.
    EXPECT_EQ(board.adc_multiplier, 1.5f);
    EXPECT_EQ(run("get adc.multiplier"), "> 1.500");
    // 0 is no real multiplier but the request to go back to the board's own, so it has its own
    // reply.
    EXPECT_EQ(run("set adc.multiplier 0"), "OK - using default board multiplier");
    EXPECT_EQ(prefs.adc_multiplier, 0);
}

TEST_F(ParamsTest, OwnerInfoIsCutAt119Characters) {
    std::string text(200, 'w');
    // The plain "OK" gives no hint of the cut; only "get owner.info" shows how much was kept.
    EXPECT_EQ(run(("set owner.info " + text).c_str()), "OK");
    // 119 characters and the terminator fill the field.
    EXPECT_EQ(std::string(prefs.owner_info), text.substr(0, 119));
}

TEST_F(ParamsTest, PrivateKeyIsValidatedAndHandedToTheApplication) {
    // A generator of its own gives this test a second identity to import, separate from the node's
    // self_id.
    FakeRng other_rng = FakeRng::counting(77);
    mesh::LocalIdentity other(&other_rng);
    std::string prv_hex = hex(other.prv_key, 64);

    // SaveArg copies the identity into this variable during the call, so it can be examined after
    // the command has returned.
    mesh::LocalIdentity saved;
    EXPECT_CALL(cb, saveIdentity(_))
        .WillOnce(::testing::DoAll(::testing::SaveArg<0>(&saved), Return(true)));
    // Just the private key is typed. The public key in the reply therefore has to be derived from
    // it, and must match the one the second identity was created with.
    EXPECT_EQ(run(("set prv.key " + prv_hex).c_str()),
              "OK, reboot to apply! New pubkey: " + hex(other.pub_key, 32));
    EXPECT_EQ(hex(saved.prv_key, 64), prv_hex);
    // The application receives a complete identity with both halves, not just the typed bytes.
    EXPECT_EQ(hex(saved.pub_key, 32), hex(other.pub_key, 32));
    // The running identity is not touched.
    EXPECT_EQ(run("get public.key"), "> " + hex(self_id.pub_key, 32));
    ::testing::Mock::VerifyAndClearExpectations(&cb);

    EXPECT_CALL(cb, saveIdentity(_)).Times(0);
    EXPECT_EQ(run(("set prv.key " + std::string(128, '0')).c_str()), "Error, bad key");
    // Without its first digit the key has 127, an odd number that cannot form whole bytes.
    EXPECT_EQ(run(("set prv.key " + prv_hex.substr(1)).c_str()), "Error, bad key");
    // 130 digits would be 65 bytes. The line must be refused, not cut to the first 64 bytes, which
    // would form a valid key.
    EXPECT_EQ(run(("set prv.key " + prv_hex + "00").c_str()), "Error, bad key");
    EXPECT_EQ(run("set prv.key "), "Error, bad key");
}

}  // namespace
