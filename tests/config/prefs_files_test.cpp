/*
 * Checks how a NodePrefs record gets to and from storage: the text file /prefs.json and the older
 * binary file /com_prefs. PrefsFilesTest gives every test its own root directory, a record set to
 * defaults and a TestCLI working on that record. loadPrefs takes the text file if there is one;
 * otherwise it converts the old file and writes the text file from the result. loadPrefsInt reads
 * an old file by itself, which the range and length tests rely on. The last test uses the same
 * record to build advert data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "AdvertDataHelpers.h"
#include "CommonCLIPrefs.h"
#include "NodePrefs.h"
#include "StorageFixture.h"

namespace {

// The preference file operations, with the sensor position a test sets for advert location
// policy 1.
class TestCLI : public CommonCLIPrefs {
  public:
    // The base works on the caller's record and not on a copy: tests change prefs after this and
    // see the change in the saved file. The record therefore has to outlive this object.
    explicit TestCLI(NodePrefs *p) : CommonCLIPrefs(*p) {}
    // This overload hides the base version with four parameters, so the call inside has to name
    // the base class.
    uint8_t buildAdvertData(uint8_t node_type, uint8_t *app_data) {
        return CommonCLIPrefs::buildAdvertData(node_type, app_data, sensor_lat, sensor_lon);
    }
    double sensor_lat = 0, sensor_lon = 0;
};

// The older fixed layout, written field by field at its documented offsets.
class OldPrefsImage {
  public:
    // The last field is one byte at offset 294, which makes 295 bytes. Bytes that no field covers,
    // such as 79 and 108 to 111, stay zero.
    OldPrefsImage() : bytes(295, '\0') {}

    // Callers name T because its size decides how many bytes are written. A plain put(77, 1) would
    // deduce int and overwrite offsets 78 to 80 as well.
    template <typename T>
    OldPrefsImage &put(size_t offset, T value) {
        uint8_t raw[sizeof(T)];
        // Copying through raw bytes avoids unaligned access, since fields such as the 32-bit one
        // at offset 131 do not lie on a multiple of their size.
        std::memcpy(raw, &value, sizeof(T));  // little-endian host, as the layout
        for (size_t i = 0; i < sizeof(T); i++) bytes[offset + i] = char(raw[i]);
        return *this;
    }
    // Fills the rest of the field with zeros. A string as long as the field leaves no terminator,
    // as in a raw file.
    OldPrefsImage &text(size_t offset, size_t size, const std::string &s) {
        for (size_t i = 0; i < size; i++) bytes[offset + i] = i < s.size() ? s[i] : '\0';
        return *this;
    }

    // A plausible older node: every field in range except where a test changes it.
    static OldPrefsImage typical() {
        // The values differ from the defaults, for example sf 10 against 8 and bridge_enabled 0
        // against 1, so a field that the reader skips is noticed.
        OldPrefsImage img;
        img.put<float>(0, 2.0f)
            .text(4, 32, "OldNode")
            .put<uint32_t>(36, 0xDEADBEEF)  // reserved
            .put<double>(40, 52.5)
            .put<double>(48, -1.25)
            .text(56, 16, "oldpass")
            .put<float>(72, 868.1f)
            .put<int8_t>(76, 14)
            .put<uint8_t>(77, 1)
            .put<uint8_t>(78, 30)
            .put<float>(80, 3.0f)
            .put<float>(84, 1.5f)
            .text(88, 16, "guest1")
            .put<float>(104, 0.7f)
            .put<uint8_t>(112, 10)
            .put<uint8_t>(113, 7)
            .put<uint8_t>(114, 1)
            .put<uint8_t>(115, 1)
            .put<float>(116, 125.0f)
            .put<uint8_t>(120, 3)
            .put<uint8_t>(121, 1)
            .put<uint8_t>(122, 2)
            .put<uint8_t>(124, 20)
            .put<uint8_t>(125, 12)
            .put<uint8_t>(126, 14)
            .put<uint8_t>(127, 0)
            .put<uint16_t>(128, 700)
            .put<uint8_t>(130, 1)
            .put<uint32_t>(131, 57600)
            .put<uint8_t>(135, 6)
            .text(136, 16, "bsecret")
            .put<uint8_t>(152, 1)
            .put<uint8_t>(156, 1)
            .put<uint32_t>(157, 900)
            .put<uint8_t>(161, 1)
            .put<uint32_t>(162, 1700000000)
            .put<float>(166, 2.5f)
            .text(170, 120, "owner\ntext")
            .put<uint8_t>(290, 0)
            .put<uint8_t>(291, 10)
            .put<uint8_t>(292, 5)
            .put<uint8_t>(293, 0)
            .put<uint8_t>(294, 1);
        return img;
    }

    std::string bytes;
};

struct PrefsFilesTest : ::testing::Test {
    MeshRoot root;
    NodePrefs prefs;
    // Declared after prefs, so the record exists before cli is built on it and is destroyed after
    // it.
    TestCLI cli{&prefs};

    void SetUp() override { prefs.setDefaults(); }

    // The text that a save of p should produce. It serves as the expected file content and as a
    // quick way to compare two records over all the fields that the text carries.
    std::string saved(NodePrefs &p) {
        MemStream s;
        p.saveSerial(s);
        return s.output;
    }
};

}  // namespace

TEST_F(PrefsFilesTest, NoFilesKeepsDefaultsAndWritesNothing) {
    cli.loadPrefs(root.fs);
    // Loading from an empty storage must not create a file; defaults reach the storage only
    // through a save.
    EXPECT_EQ(root.listing(), "");
    NodePrefs fresh;
    fresh.setDefaults();
    EXPECT_EQ(saved(prefs), saved(fresh));
}

TEST_F(PrefsFilesTest, SaveWritesTheTextFilePrivateAndLoadReadsIt) {
    std::strcpy(prefs.node_name, "Saved");
    prefs.sf = 11;
    ASSERT_TRUE(cli.savePrefs(root.fs));
    EXPECT_EQ(root.slurp("/prefs.json"), saved(prefs));
    // The file holds passwords and the bridge secret as readable text, so only its owner may read
    // or write it.
    EXPECT_EQ(root.hostMode("/prefs.json"), 0600);
    // A listing with just the final name also shows that no temporary file is left after a
    // successful save.
    EXPECT_EQ(root.listing(), "prefs.json");

    // A second record with its own TestCLI makes sure that the values come from the file and not
    // from memory.
    NodePrefs other;
    other.setDefaults();
    TestCLI cli2(&other);
    cli2.loadPrefs(root.fs);
    EXPECT_STREQ(other.node_name, "Saved");
    EXPECT_EQ(other.sf, 11);
}

TEST_F(PrefsFilesTest, OldFileIsConvertedWithLimitsAndLeftAlone) {
    OldPrefsImage img = OldPrefsImage::typical();
    root.put("/com_prefs", img.bytes);
    cli.loadPrefs(root.fs);

    EXPECT_FLOAT_EQ(prefs.airtime_factor, 2.0f);
    EXPECT_STREQ(prefs.node_name, "OldNode");
    EXPECT_DOUBLE_EQ(prefs.node_lat, 52.5);
    EXPECT_DOUBLE_EQ(prefs.node_lon, -1.25);
    EXPECT_STREQ(prefs.password, "oldpass");
    EXPECT_FLOAT_EQ(prefs.freq, 868.1f);
    EXPECT_EQ(prefs.tx_power_dbm, 14);
    EXPECT_EQ(prefs.disable_fwd, 1);
    EXPECT_EQ(prefs.advert_interval, 30);
    EXPECT_FLOAT_EQ(prefs.rx_delay_base, 3.0f);
    EXPECT_FLOAT_EQ(prefs.tx_delay_factor, 1.5f);
    EXPECT_STREQ(prefs.guest_password, "guest1");
    EXPECT_FLOAT_EQ(prefs.direct_tx_delay_factor, 0.7f);
    EXPECT_EQ(prefs.sf, 10);
    EXPECT_EQ(prefs.cr, 7);
    EXPECT_EQ(prefs.allow_read_only, 1);
    EXPECT_EQ(prefs.multi_acks, 1);
    EXPECT_FLOAT_EQ(prefs.bw, 125.0f);
    EXPECT_EQ(prefs.agc_reset_interval, 3);
    EXPECT_EQ(prefs.path_hash_mode, 1);
    EXPECT_EQ(prefs.loop_detect, 2);
    EXPECT_EQ(prefs.flood_max, 20);
    EXPECT_EQ(prefs.flood_advert_interval, 12);
    EXPECT_EQ(prefs.interference_threshold, 14);
    EXPECT_EQ(prefs.bridge_enabled, 0);
    EXPECT_EQ(prefs.bridge_delay, 700);
    EXPECT_EQ(prefs.bridge_pkt_src, 1);
    EXPECT_EQ(prefs.bridge_baud, 57600u);
    EXPECT_EQ(prefs.bridge_channel, 6);
    EXPECT_STREQ(prefs.bridge_secret, "bsecret");
    EXPECT_EQ(prefs.powersaving_enabled, 1);
    EXPECT_EQ(prefs.gps_enabled, 1);
    EXPECT_EQ(prefs.gps_interval, 900u);
    EXPECT_EQ(prefs.advert_loc_policy, 1);
    // Checked in the record only, because the text format does not carry this field.
    EXPECT_EQ(prefs.discovery_mod_timestamp, 1700000000u);
    EXPECT_FLOAT_EQ(prefs.adc_multiplier, 2.5f);
    EXPECT_STREQ(prefs.owner_info, "owner\ntext");
    EXPECT_EQ(prefs.rx_boosted_gain, 0);
    EXPECT_EQ(prefs.flood_max_unscoped, 10);
    EXPECT_EQ(prefs.flood_max_advert, 5);
    EXPECT_EQ(prefs.radio_fem_rxgain, 0);
    EXPECT_EQ(prefs.cad_enabled, 1);
    // Not in the old layout: these keep their values.
    EXPECT_EQ(prefs.radio_fem_txgain, 0);

    // The old file must survive the conversion byte for byte.
    EXPECT_EQ(root.slurp("/com_prefs"), img.bytes);
    // The same load has already written the text file, and with the limited values. From then on
    // loadPrefs reads that file and no longer looks at the old one.
    EXPECT_EQ(root.slurp("/prefs.json"), saved(prefs));
    EXPECT_EQ(root.hostMode("/prefs.json"), 0600);
}

TEST_F(PrefsFilesTest, OldFileValuesAreBroughtIntoRange) {
    struct Case {
        const char *name;
        size_t offset;
        // Its length decides how many bytes of the image are replaced, so it has to match the
        // width of the field at that offset.
        std::string raw;  // bytes stored at offset
        std::function<bool(const NodePrefs &)> holds;
    };
    // These helpers turn a value into its bytes in host order, the same order that put uses.
    auto f32 = [](float v) { return std::string(reinterpret_cast<char *>(&v), 4); };
    auto u8 = [](int v) { return std::string(1, char(v)); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<char *>(&v), 2); };
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<char *>(&v), 4); };
    // Most rows put one field outside its range and expect the nearest limit, not the default: a
    // flag of 9 becomes 1. The byte for tx_low is 236, which read as a signed byte is -20 and is
    // then raised to -9. NaN is neither below nor above a limit and is expected to stay. The float
    // limits carry the f suffix because 7.8 as a double would not equal the stored float.
    std::vector<Case> cases = {
        {"tx_low", 76, u8(-20 & 0xFF), [](auto &p) { return p.tx_power_dbm == -9; }},
        {"tx_high", 76, u8(40), [](auto &p) { return p.tx_power_dbm == 30; }},
        {"bw_low", 116, f32(7.0f), [](auto &p) { return p.bw == 7.8f; }},
        {"bw_high", 116, f32(900.0f), [](auto &p) { return p.bw == 500.0f; }},
        {"baud_low", 131, u32(300), [](auto &p) { return p.bridge_baud == 9600; }},
        {"baud_high", 131, u32(1000000), [](auto &p) { return p.bridge_baud == 115200; }},
        {"sf_low", 112, u8(4), [](auto &p) { return p.sf == 5; }},
        {"sf_high", 112, u8(13), [](auto &p) { return p.sf == 12; }},
        {"cr_low", 113, u8(4), [](auto &p) { return p.cr == 5; }},
        {"cr_high", 113, u8(9), [](auto &p) { return p.cr == 8; }},
        {"rxdelay_negative", 80, f32(-1.0f), [](auto &p) { return p.rx_delay_base == 0.0f; }},
        {"rxdelay_high", 80, f32(25.0f), [](auto &p) { return p.rx_delay_base == 20.0f; }},
        {"txdelay_high", 84, f32(3.0f), [](auto &p) { return p.tx_delay_factor == 2.0f; }},
        {"dtxdelay_high", 104, f32(3.0f), [](auto &p) { return p.direct_tx_delay_factor == 2.0f; }},
        {"af_high", 0, f32(10.0f), [](auto &p) { return p.airtime_factor == 9.0f; }},
        {"freq_low", 72, f32(100.0f), [](auto &p) { return p.freq == 150.0f; }},
        {"freq_high", 72, f32(3000.0f), [](auto &p) { return p.freq == 2500.0f; }},
        {"freq_nan_kept", 72, f32(NAN), [](auto &p) { return std::isnan(p.freq); }},
        {"multi_acks", 115, u8(7), [](auto &p) { return p.multi_acks == 1; }},
        {"adc_high", 166, f32(11.0f), [](auto &p) { return p.adc_multiplier == 10.0f; }},
        {"adc_negative", 166, f32(-1.0f), [](auto &p) { return p.adc_multiplier == 0.0f; }},
        {"hash_mode", 121, u8(5), [](auto &p) { return p.path_hash_mode == 2; }},
        {"bridge_en", 127, u8(9), [](auto &p) { return p.bridge_enabled == 1; }},
        {"bridge_delay", 128, u16(20000), [](auto &p) { return p.bridge_delay == 10000; }},
        {"bridge_src", 130, u8(2), [](auto &p) { return p.bridge_pkt_src == 1; }},
        {"bridge_ch", 135, u8(20), [](auto &p) { return p.bridge_channel == 14; }},
        {"powersaving", 152, u8(3), [](auto &p) { return p.powersaving_enabled == 1; }},
        {"gps_en", 156, u8(3), [](auto &p) { return p.gps_enabled == 1; }},
        {"adv_loc", 161, u8(9), [](auto &p) { return p.advert_loc_policy == 2; }},
        {"rxgain", 290, u8(2), [](auto &p) { return p.rx_boosted_gain == 1; }},
        {"fem_rxgain", 293, u8(2), [](auto &p) { return p.radio_fem_rxgain == 1; }},
        {"cad", 294, u8(2), [](auto &p) { return p.cad_enabled == 1; }},
        // Raw text without a terminator is cut inside its field, not run into the next one.
        {"unterminated_name", 4, std::string(32, 'N'),
         [](auto &p) { return std::string(p.node_name) == std::string(31, 'N'); }},
        {"unterminated_owner", 170, std::string(120, 'o'),
         [](auto &p) { return std::string(p.owner_info) == std::string(119, 'o'); }},
    };
    for (const Case &c : cases) {
        // Starts from a fresh image each time, so the changed field of one case cannot leak into
        // the next.
        OldPrefsImage img = OldPrefsImage::typical();
        // Replaces as many bytes as it inserts, which keeps all later fields at their offsets.
        img.bytes.replace(c.offset, c.raw.size(), c.raw);
        root.put("/com_prefs", img.bytes);
        NodePrefs p;
        p.setDefaults();
        p.radio_fem_txgain = 3;  // not in the file, but limited all the same
        TestCLI t(&p);
        // Calls the old-file reader directly. loadPrefs would write /prefs.json in the first case,
        // and every later case would then read that file in place of the new image.
        t.loadPrefsInt(root.fs, "/com_prefs");
        EXPECT_TRUE(c.holds(p)) << c.name;
        EXPECT_EQ(p.radio_fem_txgain, 1) << c.name;
        // Whatever the old file held, the text file written from it reads back cleanly.
        MemStream out;
        ASSERT_TRUE(p.saveSerial(out)) << c.name;
        // The NaN case matters here too: nan is a lower-case bare value, which the text reader
        // accepts.
        NodePrefs back;
        MemStream in(out.output);
        EXPECT_TRUE(back.loadSerial(in)) << c.name;
    }
}

TEST_F(PrefsFilesTest, ShortOldFileKeepsTheFieldsPastItsEnd) {
    OldPrefsImage img = OldPrefsImage::typical();
    // 112 bytes end just before sf; 114 bytes end inside nothing; 118 cuts bw in half.
    struct Case {
        size_t length;
        int sf;
        float bw;
    } cases[] = {{112, 8, 62.5f}, {114, 10, 62.5f}, {118, 10, 62.5f}, {120, 10, 125.0f}};
    for (const Case &c : cases) {
        root.put("/com_prefs", img.bytes.substr(0, c.length));
        NodePrefs p;
        p.setDefaults();
        TestCLI t(&p);
        t.loadPrefsInt(root.fs, "/com_prefs");
        EXPECT_STREQ(p.node_name, "OldNode") << c.length;
        EXPECT_FLOAT_EQ(p.direct_tx_delay_factor, 0.7f) << c.length;
        EXPECT_EQ(p.sf, c.sf) << c.length;
        EXPECT_EQ(p.cr, c.length > 113 ? 7 : 5) << c.length;
        EXPECT_FLOAT_EQ(p.bw, c.bw) << c.length;
        // Offset 291 lies past every length in the table, and so does the bridge secret at 136, so
        // both must still have their defaults.
        EXPECT_EQ(p.flood_max_unscoped, 64) << c.length;
        EXPECT_STREQ(p.bridge_secret, TILVAR_BRIDGE_SECRET) << c.length;
    }
}

TEST_F(PrefsFilesTest, WithBothFilesOnlyTheTextFileIsRead) {
    root.put("/com_prefs", OldPrefsImage::typical().bytes);
    root.put("/prefs.json", "{name:\"FromText\"}");
    cli.loadPrefs(root.fs);
    EXPECT_STREQ(prefs.node_name, "FromText");
    // The old file holds another password. Finding the default shows that keys missing from the
    // text file are not filled in from the old file.
    EXPECT_STREQ(prefs.password, TILVAR_ADMIN_PASSWORD);
    EXPECT_EQ(prefs.sf, 8);
    EXPECT_EQ(root.slurp("/prefs.json"), "{name:\"FromText\"}");
}

TEST_F(PrefsFilesTest, DamagedTextFileAppliesWhatCameBeforeAndIsNotRewritten) {
    // The empty value of cr is the error, so name and sf are applied and cr stays at 5.
    const std::string damaged = "{name:\"Part\",radio:{sf:9,cr:}}";
    root.put("/prefs.json", damaged);
    root.put("/com_prefs", OldPrefsImage::typical().bytes);
    // A text file that fails to load still wins over the old file, which would have given the name
    // OldNode and a cr of 7. The damaged text stays as it was until something saves.
    cli.loadPrefs(root.fs);
    EXPECT_STREQ(prefs.node_name, "Part");
    EXPECT_EQ(prefs.sf, 9);
    EXPECT_EQ(prefs.cr, 5);
    EXPECT_EQ(root.slurp("/prefs.json"), damaged);
}

TEST_F(PrefsFilesTest, FailedReplaceReportsFalseAndLeavesNoTemporary) {
    // A directory in the way makes the final rename fail after all data was written.
    ASSERT_TRUE(root.fs.mkdir("/prefs.json"));
    EXPECT_FALSE(cli.savePrefs(root.fs));
    // Both the root and the directory in the way are listed, so a leftover file would show in
    // either place.
    EXPECT_EQ(root.listing(), "prefs.json");
    EXPECT_EQ(root.listing("/prefs.json"), "");
}

TEST_F(PrefsFilesTest, AdvertDataFollowsTheLocationPolicy) {
    std::strcpy(prefs.node_name, "Rpt");
    prefs.node_lat = 1.5;
    prefs.node_lon = -2.5;
    // The sensor position differs from the stored one, so the result tells which of the two was
    // used.
    cli.sensor_lat = 10.25;
    cli.sensor_lon = 20.75;
    // Policy 0 sends no position, 1 sends the sensor's and 2 the stored one; the unknown value 7
    // acts like 2. Positions are whole millionths of a degree, so 10.25 becomes 10250000. Without
    // a position the parser returns 0 for both numbers.
    struct Case {
        uint8_t policy;
        bool has_loc;
        int32_t lat, lon;
    } cases[] = {{0, false, 0, 0},
                 {1, true, 10250000, 20750000},
                 {2, true, 1500000, -2500000},
                 {7, true, 1500000, -2500000}};
    for (const Case &c : cases) {
        prefs.advert_loc_policy = c.policy;
        uint8_t data[MAX_ADVERT_DATA_SIZE];
        uint8_t len = cli.buildAdvertData(NODE_TYPE_REPEATER, data);
        AdvertDataParser p(data, len);
        ASSERT_TRUE(p.isValid()) << int(c.policy);
        EXPECT_EQ(p.getType(), NODE_TYPE_REPEATER);
        EXPECT_STREQ(p.getName(), "Rpt");
        EXPECT_EQ(p.hasLatLon(), c.has_loc) << int(c.policy);
        EXPECT_EQ(p.getIntLat(), c.lat) << int(c.policy);
        EXPECT_EQ(p.getIntLon(), c.lon) << int(c.policy);
    }
    // A sensor manager without a position gives 0, 0, still carried.
    cli.sensor_lat = cli.sensor_lon = 0;
    // The loop above leaves the policy at 7, so it has to be set again.
    prefs.advert_loc_policy = 1;
    uint8_t data[MAX_ADVERT_DATA_SIZE];
    // Both arguments are evaluated before the constructor runs, so data is already filled when the
    // parser reads it.
    AdvertDataParser p(data, cli.buildAdvertData(NODE_TYPE_REPEATER, data));
    // Only this flag separates a position of 0, 0 from no position, as the numbers are the same in
    // both cases.
    EXPECT_TRUE(p.hasLatLon());
    EXPECT_EQ(p.getIntLat(), 0);
}
