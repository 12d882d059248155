// Commands whose save fails: the reply says so, and the record in memory is the one in
// storage, so that no later save stores a change that was reported as failed.

#include <cctype>
#include <string>

#include "CliFixture.h"
#include "StorageFixture.h"

namespace {

using ::testing::_;
using ::testing::Return;

// A line that changes the record when its save succeeds, and the reply it then gets.
struct SavingLine {
    const char *line;
    const char *failed_reply;
    const char *saved_reply;
};

class SaveFailureTest : public CliTest, public ::testing::WithParamInterface<SavingLine> {
  protected:
    SaveFailureTest() {
        // A board that takes every setting, its state matching the record as after start-up.
        board.fem_capable = true;
        board.adc_accepts = true;
        board.lna_on = prefs.radio_fem_rxgain != 0;
        board.pa_on = prefs.radio_fem_txgain != 0;
        board.adc_multiplier = prefs.adc_multiplier;
        prefs.powersaving_enabled = 1;
    }
};

TEST_P(SaveFailureTest, ChangeIsTakenBackAndReported) {
    const SavingLine &c = GetParam();
    const NodePrefsValues before = prefs.values();
    const bool lna = board.lna_on, pa = board.pa_on;
    const float adc = board.adc_multiplier;
    {
        // Nothing is applied or stored past the failed save.
        EXPECT_CALL(cb, savePrefs()).WillOnce(Return(false));
        EXPECT_CALL(cb, setTxPower(_)).Times(0);
        EXPECT_CALL(cb, updateAdvertTimer()).Times(0);
        EXPECT_CALL(cb, updateFloodAdvertTimer()).Times(0);
        EXPECT_CALL(cb, setRxBoostedGain(_)).Times(0);
        EXPECT_CALL(cb, saveRegions()).Times(0);
        EXPECT_EQ(run(c.line), c.failed_reply);
        EXPECT_TRUE(prefs.values() == before) << "the record keeps the change";
        EXPECT_EQ(board.lna_on, lna);
        EXPECT_EQ(board.pa_on, pa);
        EXPECT_EQ(board.adc_multiplier, adc);
        ::testing::Mock::VerifyAndClearExpectations(&cb);
    }
    // The same line with a working save changes the record, so the case above is no
    // line that changes nothing anyway.
    EXPECT_CALL(cb, savePrefs()).WillOnce(Return(true));
    EXPECT_EQ(run(c.line), c.saved_reply);
    EXPECT_FALSE(prefs.values() == before);
}

constexpr const char *FAILED = "Error, save failed";

const SavingLine SAVING_LINES[] = {
    {"set dutycycle 45", FAILED, "OK - 45.0%"},
    {"set af 2.5", FAILED, "OK"},
    {"set int.thresh 9", FAILED, "OK"},
    {"set cad on", FAILED, "OK"},
    {"set agc.reset.interval 10", FAILED, "OK - interval rounded to 8"},
    {"set multi.acks 1", FAILED, "OK"},
    {"set allow.read.only on", FAILED, "OK"},
    {"set flood.advert.interval 12", FAILED, "OK"},
    {"set advert.interval 120", FAILED, "OK"},
    {"set guest.password visitor", FAILED, "OK"},
    {"set name Hill Top", FAILED, "OK"},
    {"set repeat off", FAILED, "OK - repeat is now OFF"},
    {"set lat 52.5", FAILED, "OK"},
    {"set lon -1.25", FAILED, "OK"},
    {"set radio.rxgain off", FAILED, "Error: unsupported"},  // the mock radio refuses it
    {"set radio.fem.rxgain off", FAILED, "OK - LoRa FEM RX gain off"},
    {"set radio.fem.txgain on", FAILED, "OK - LoRa FEM TX gain on"},
    {"set radio 915,250,10,7", FAILED, "OK - reboot to apply"},
    {"set rxdelay 3", FAILED, "OK"},
    {"set txdelay 1", FAILED, "OK"},
    {"set flood.max.unscoped 10", FAILED, "OK"},
    {"set flood.max.advert 3", FAILED, "OK"},
    {"set flood.max 9", FAILED, "OK"},
    {"set direct.txdelay 1", FAILED, "OK"},
    {"set owner.info a|b", FAILED, "OK"},
    {"set path.hash.mode 2", FAILED, "OK"},
    {"set loop.detect strict", FAILED, "OK"},
    {"set tx 5", FAILED, "OK"},
    {"set freq 915", FAILED, "OK - reboot to apply"},
    {"set adc.multiplier 1.5", FAILED, "OK - multiplier set to 1.500"},
    {"password letmein", FAILED, "password now: letmein"},
    {"powersaving off", FAILED, "off"},
    // The table is not written when the record could not be: the save time stays.
    {"region save", "Err - save failed", "OK"},
};

INSTANTIATE_TEST_SUITE_P(Lines, SaveFailureTest, ::testing::ValuesIn(SAVING_LINES),
                         [](const ::testing::TestParamInfo<SavingLine> &info) {
                             std::string name = "row" + std::to_string(info.index) + "_";
                             for (const char *s = info.param.line; *s; s++)
                                 name += std::isalnum(uint8_t(*s)) ? *s : '_';
                             return name;
                         });

class SaveResultTest : public CliTest {};

// The advert-interval rule is part of the change: a failed save takes it back too.
TEST_F(SaveResultTest, CommandSaveSwitchesOffShortAdvertIntervalsAndReportsTheResult) {
    struct Case {
        uint8_t interval;
        uint8_t after;
        bool stored;
    } cases[] = {{1, 0, true}, {29, 0, false}, {30, 30, true}, {0, 0, true}, {200, 200, false}};
    for (const Case &c : cases) {
        prefs.advert_interval = c.interval;
        EXPECT_CALL(cb, savePrefs()).WillOnce(Return(c.stored));
        EXPECT_EQ(cli.savePrefs(), c.stored) << int(c.interval);
        EXPECT_EQ(prefs.advert_interval, c.after) << int(c.interval);
    }
}

TEST_F(SaveResultTest, TheRadioKeyTakesBackTheDirectSaveToo) {
    prefs.advert_interval = 1;
    EXPECT_CALL(cb, savePrefs()).WillOnce(Return(false));
    EXPECT_EQ(run("set radio 915,250,10,7"), "Error, save failed");
    EXPECT_EQ(run("get radio"), "> 869.6179809,62.5,8,5");
    EXPECT_EQ(prefs.advert_interval, 1);  // the direct save has no interval rule
}

TEST_F(SaveResultTest, RejectedValuesAreNotSavedSoCannotFail) {
    EXPECT_CALL(cb, savePrefs()).Times(0);
    EXPECT_EQ(run("set flood.max 65"), "Error, max 64");
    EXPECT_EQ(run("set name a:b"), "Error, bad chars");
    EXPECT_EQ(run("set adc.multiplier 2"), "Error: unsupported");  // the board refuses
}

TEST_F(SaveResultTest, AnIdentityThatCannotBeStored) {
    FakeRng other_rng = FakeRng::counting(77);
    mesh::LocalIdentity other(&other_rng);
    EXPECT_CALL(cb, saveIdentity(_)).WillOnce(Return(false));
    EXPECT_EQ(run(("set prv.key " + hex(other.prv_key, 64)).c_str()), "Error, save failed");
}

TEST_F(SaveResultTest, RegionTableThatCannotBeStored) {
    run("region put eu");
    EXPECT_CALL(cb, saveRegions()).WillRepeatedly(Return(false));
    EXPECT_EQ(run("region save"), "Err - save failed");
    // A default stays in effect like every unsaved region edit, but is not reported as
    // stored.
    EXPECT_EQ(run("region default eu"), "Err - save failed");
    EXPECT_EQ(run("region default <null>"), "Err - save failed");
}

// The interpreter over a real preference file, saved by the application as the repeater
// does. A directory where the file belongs makes every replace fail.
class PrefsFileSaveTest : public CliTest {
  protected:
    PrefsFileSaveTest() {
        ON_CALL(cb, savePrefs()).WillByDefault([this] { return cli.savePrefs(root.fs); });
    }
    void blockFile() {
        root.fs.remove(CommonCLIPrefs::PREFS_FILE);
        ASSERT_TRUE(root.fs.mkdir(CommonCLIPrefs::PREFS_FILE));
    }
    void unblockFile() { ASSERT_TRUE(root.fs.rmdir(CommonCLIPrefs::PREFS_FILE)); }
    std::string nameInFile() {
        NodePrefs back;
        fs::File f = root.fs.open(CommonCLIPrefs::PREFS_FILE, "r");
        if (!f) return "(no file)";
        back.loadSerial(f);
        f.close();
        return back.node_name;
    }

    MeshRoot root;
};

TEST_F(PrefsFileSaveTest, AFailedChangeIsNotStoredByTheNextSave) {
    EXPECT_EQ(run("set name First"), "OK");
    EXPECT_EQ(nameInFile(), "First");
    blockFile();
    EXPECT_EQ(run("set name Second"), "Error, save failed");
    EXPECT_EQ(run("get name"), "> First");
    unblockFile();
    EXPECT_EQ(run("set cad on"), "OK");
    EXPECT_EQ(nameInFile(), "First");
    EXPECT_EQ(run("get cad"), "> on");
}

}  // namespace
