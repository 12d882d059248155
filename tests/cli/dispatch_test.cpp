// The interpreter's top-level commands: the order of the patterns, their replies, what
// they ask of the board, the clock and the application, and which ones the mesh may run.

#include <string>
#include <vector>

#include "CliFixture.h"

namespace {

using ::testing::_;
using ::testing::ElementsAreArray;
using ::testing::Invoke;
using ::testing::Return;

// One console line and its full reply; the comparison is exact, so a changed blank, bracket or
// line break in a reply fails the row.
struct Case {
    const char *line;
    const char *reply;
};

class DispatchTest : public CliTest {
  protected:
    // All rows run in order on the same node, so a line that changes state is felt by the rows
    // after it. One timestamp serves the whole list: 0 is the local console, MESH_TS a sender on
    // the mesh. EXPECT_EQ lets the remaining rows run after a failure.
    void expectAll(std::initializer_list<Case> cases, uint32_t ts = 0) {
        for (const Case &c : cases) EXPECT_EQ(run(c.line, ts), c.reply) << "line: " << c.line;
    }
};

// The near misses show how each pattern ends. "clockwork" and "verbose" still answer because
// "clock" and "ver" match as prefixes, while "stats-corex" is refused although "stats-core now" is
// accepted in a later test.
TEST_F(DispatchTest, RepliesOfCommandsWithoutSideEffects) {
    expectAll({
        {"clock", "10:52 - 15/5/2024 UTC"},
        {"clockwork", "10:52 - 15/5/2024 UTC"},  // prefix 5
        {"ver", "v9.9 (Build: 1 Jan 2030)"},
        {"verbose", "v9.9 (Build: 1 Jan 2030)"},
        {"board", "Fake Board"},
        {"powersaving on", "Board not supported"},
        {"powersaving", "off"},
        {"sensor get foo", "null"},
        {"sensor set foo 1", "can't find custom var"},
        {"sensor list", "no custom var"},
        {"sensor list 3", "no custom var"},
        {"tempradio", "Unknown command"},  // the pattern needs its space
        {"erase now", "Unknown command"},  // "erase" must be the whole line
        {"stats-corex", "Unknown command"},
        {"neighbor.remove", "Unknown command"},
        {"", "Unknown command"},
        {"hello", "Unknown command"},
    });
}

// The fake board counts the calls and returns, which lets the test go on after a command that
// would stop real hardware. The reply stays empty in all four cases.
TEST_F(DispatchTest, PowerOffAndReboot) {
    EXPECT_EQ(run("poweroff"), "");
    EXPECT_EQ(run("shutdown now"), "");
    EXPECT_EQ(board.power_offs, 2);
    EXPECT_EQ(run("reboot"), "");
    EXPECT_EQ(run("reboot now"), "");
    EXPECT_EQ(board.reboots, 2);
    // Still 2 from the first half, so neither reboot line was also taken as a power-off.
    EXPECT_EQ(board.power_offs, 2);
}

TEST_F(DispatchTest, ClkrebootSetsTheKnownTimeThenReboots) {
    // Later than the time the command sets, which proves that this command may move the clock
    // backwards, unlike "clock sync" and "time".
    clock.now = 2000000000u;
    EXPECT_EQ(run("clkreboot", MESH_TS), "");
    EXPECT_EQ(clock.now, 1715770351u);
    EXPECT_EQ(board.reboots, 1);
}

TEST_F(DispatchTest, AdvertsZeroHopOnlyForTheExactWord) {
    ::testing::InSequence seq;
    // The flag is false for zero hop and true for the wider advert. With the sequence in force,
    // both zero-hop calls must come before the three others, so a line that takes the wrong branch
    // fails even if the totals were right.
    EXPECT_CALL(cb, sendSelfAdvertisement(1500, false)).Times(2);
    EXPECT_CALL(cb, sendSelfAdvertisement(1500, true)).Times(3);
    EXPECT_EQ(run("advert.zerohop"), "OK - zerohop advert sent");
    EXPECT_EQ(run("advert.zerohop now"), "OK - zerohop advert sent");
    // Neither a blank nor the end follows the word here, so the line drops through to the general
    // "advert" prefix and sends the wider advert.
    EXPECT_EQ(run("advert.zerohopX"), "OK - Advert sent");
    EXPECT_EQ(run("advert"), "OK - Advert sent");
    EXPECT_EQ(run("advertise"), "OK - Advert sent");
}

TEST_F(DispatchTest, ClockSyncTakesTheSenderTimeOnlyForwards) {
    // Without a sender time there is nothing later than the clock to take over.
    EXPECT_EQ(run("clock sync"), "ERR: clock cannot go backwards");
    EXPECT_EQ(clock.now, 1715770351u);

    // Equal is refused too. The check compares the raw sender time with the clock, not the sender
    // time plus the one second that is added on success.
    EXPECT_EQ(run("clock sync", clock.now), "ERR: clock cannot go backwards");
    EXPECT_EQ(run("clock sync", clock.now - 100), "ERR: clock cannot go backwards");
    EXPECT_EQ(clock.now, 1715770351u);

    // 1741064766 + 1 = 2025-03-04 05:06:07
    EXPECT_EQ(run("clock sync", 1741064766u), "OK - clock set: 05:06 - 4/3/2025 UTC");
    EXPECT_EQ(clock.now, 1741064767u);
}

TEST_F(DispatchTest, ClockSyncAtTheLastSecondDoesNotWrapTo1970) {
    // Adding the usual second to 0xFFFFFFFF would give 0 in 32 bits and put the clock back to
    // 1970, so the highest value is stored as it is.
    EXPECT_EQ(run("clock sync", 0xFFFFFFFFu), "OK - clock set: 06:28 - 7/2/2106 UTC");
    EXPECT_EQ(clock.now, 0xFFFFFFFFu);
}

TEST_F(DispatchTest, TimeSetsTheClockOnlyForwards) {
    EXPECT_EQ(run("time 0"), "(ERR: clock cannot go backwards)");
    EXPECT_EQ(run("time 1715770351"), "(ERR: clock cannot go backwards)");  // not below
    // Text without leading digits counts as 0, which is below the clock and gets the same refusal
    // as "time 0".
    EXPECT_EQ(run("time abc"), "(ERR: clock cannot go backwards)");
    EXPECT_EQ(clock.now, 1715770351u);
    // Reading stops at the first character that is not a digit, so "xyz" is ignored. Unlike "clock
    // sync", the number is stored without an added second.
    EXPECT_EQ(run("time 1741064767xyz"), "OK - clock set: 05:06 - 4/3/2025 UTC");
    EXPECT_EQ(clock.now, 1741064767u);
    // From the mesh too: only "clock sync" uses the sender's time.
    EXPECT_EQ(run("time 1741064800", MESH_TS), "OK - clock set: 05:06 - 4/3/2025 UTC");
    // 33 seconds after the previous setting, so 05:06:07 becomes 05:06:40 and the reply text is
    // the same; only the clock value tells the two apart.
    EXPECT_EQ(clock.now, 1741064800u);
}

TEST_F(DispatchTest, StartOtaRepliesErrorOrTheBoardsText) {
    EXPECT_EQ(run("start ota"), "Error");
    // The id reaches the board even on the attempt that fails, so "Error" comes from the board's
    // refusal and not from a check made before asking it.
    EXPECT_EQ(board.ota_id, "Repeater");
    board.ota_ok = true;
    EXPECT_EQ(run("start ota"), "OTA ready");
}

TEST_F(DispatchTest, CallbackTextsArePassedThrough) {
    // Every lambda writes its own text straight into the reply buffer. The four texts differ, so a
    // command wired to the wrong callback shows up as a wrong reply.
    EXPECT_CALL(cb, formatNeighborsReply(_)).WillOnce(Invoke([](char *r) {
        std::strcpy(r, "-none-");
    }));
    EXPECT_CALL(cb, formatPacketStatsReply(_)).WillOnce(Invoke([](char *r) {
        std::strcpy(r, "{pkts}");
    }));
    EXPECT_CALL(cb, formatRadioStatsReply(_)).WillOnce(Invoke([](char *r) {
        std::strcpy(r, "{radio}");
    }));
    // Two calls, because "stats-core now" must reach the same callback as the bare command.
    EXPECT_CALL(cb, formatStatsReply(_)).Times(2).WillRepeatedly(Invoke([](char *r) {
        std::strcpy(r, "{core}");
    }));
    EXPECT_EQ(run("neighbors"), "-none-");
    EXPECT_EQ(run("stats-packets"), "{pkts}");
    EXPECT_EQ(run("stats-radio"), "{radio}");
    EXPECT_EQ(run("stats-core"), "{core}");
    EXPECT_EQ(run("stats-core now"), "{core}");
}

TEST_F(DispatchTest, NeighborRemoveDecodesAKeyPrefix) {
    std::vector<std::vector<uint8_t>> removed;
    ON_CALL(cb, removeNeighbor(_, _)).WillByDefault(Invoke([&](const uint8_t *p, int n) {
        // Copies the bytes during the call, so the checks below do not depend on how long the
        // caller keeps its buffer.
        removed.emplace_back(p, p + n);
    }));
    // 64 hex digits make 32 bytes, the longest prefix that is accepted.
    std::string key64(64, 'f');
    EXPECT_EQ(run("neighbor.remove ab"), "OK");
    EXPECT_EQ(run(("neighbor.remove " + key64).c_str()), "OK");
    EXPECT_EQ(run("neighbor.remove "), "OK");  // empty prefix: every neighbour
    // Three digits are one and a half bytes, so they cannot be decoded.
    EXPECT_EQ(run("neighbor.remove abc"), "ERR: bad pubkey");
    // 66 digits would be 33 bytes, one more than a whole key.
    EXPECT_EQ(run(("neighbor.remove " + key64 + "00").c_str()), "ERR: bad pubkey");
    // Five lines were run but just three calls arrived: the refused ones must not reach the
    // application with a partly decoded key.
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_THAT(removed[0], ElementsAreArray({0xAB}));
    EXPECT_EQ(removed[1], std::vector<uint8_t>(32, 0xFF));
    EXPECT_TRUE(removed[2].empty());
}

TEST_F(DispatchTest, TempRadioChecksEveryParameter) {
    // The arguments are frequency, bandwidth, spreading factor, coding rate and minutes, in the
    // order they are typed.
    EXPECT_CALL(cb, applyTempRadioParams(869.5f, 62.5f, 8, 5, 30));
    // The lowest accepted value of every parameter; the limits themselves are allowed. The command
    // for it also has blanks after the commas.
    EXPECT_CALL(cb, applyTempRadioParams(150.0f, 7.0f, 5, 5, 1));
    // The highest accepted radio values: 2500, 500, 12 and 8.
    EXPECT_CALL(cb, applyTempRadioParams(2500.0f, 500.0f, 12, 8, 10));
    EXPECT_EQ(run("tempradio 869.5,62.5,8,5,30"), "OK - temp params for 30 mins");
    EXPECT_EQ(run("tempradio 150, 7, 5, 5, 1"), "OK - temp params for 1 mins");
    EXPECT_EQ(run("tempradio 2500,500,12,8,10"), "OK - temp params for 10 mins");

    // Most rows break one limit by a small step and keep the rest valid, so each check is tested
    // alone. A call with these values would match none of the expectations above and fail. The
    // "nan" row matters because every ordered comparison with NaN is false: a test written as
    // "below minimum or above maximum" would let it through.
    for (const char *bad : {
             "tempradio 869.5,62.5,8,5,0",  // minutes must be above 0
             "tempradio 869.5,62.5,8,5,-5",
             "tempradio 869.5,62.5,264,5,30",  // 264 would be 8 as a byte
             "tempradio 869.5,62.5,4,5,30",
             "tempradio 869.5,62.5,13,5,30",
             "tempradio 869.5,62.5,8,4,30",
             "tempradio 869.5,62.5,8,9,30",
             "tempradio 149.9,62.5,8,5,30",
             "tempradio 2500.5,62.5,8,5,30",
             "tempradio 869.5,6.9,8,5,30",
             "tempradio 869.5,501,8,5,30",
             "tempradio 869.5,62.5,8,5",  // missing minutes count as 0
             "tempradio ",
             "tempradio nan,62.5,8,5,30",
         }) {
        EXPECT_EQ(run(bad), "Error, invalid params") << bad;
    }
    EXPECT_EQ(prefs.freq, 869.618f);  // nothing is stored
}

TEST_F(DispatchTest, PasswordIsStoredCutAndSaved) {
    // One save for each accepted line, including the one whose text is cut.
    EXPECT_CALL(cb, savePrefs()).Times(3);
    EXPECT_EQ(run("password two words"), "password now: two words");
    EXPECT_STREQ(prefs.password, "two words");
    // The first blank ends the command word and the second one is the password, so blanks are not
    // trimmed.
    EXPECT_EQ(run("password  "), "password now:  ");  // a space is a password
    // 19 characters are typed and 15 are kept. The reply shows the stored text, so the user can
    // see the cut.
    EXPECT_EQ(run("password 0123456789abcdefXYZ"), "password now: 0123456789abcde");
}

// An empty administrator password would let any node log in as administrator with an
// empty password.
TEST_F(DispatchTest, AnEmptyAdministratorPasswordIsRefused) {
    // A copy, because the command would overwrite the record's array in place.
    std::string before = prefs.password;
    EXPECT_CALL(cb, savePrefs()).Times(0);
    EXPECT_EQ(run("password "), "Error, password cannot be empty");
    EXPECT_EQ(run("password ", MESH_TS), "Error, password cannot be empty");
    EXPECT_EQ(prefs.password, before);
}

TEST_F(DispatchTest, ClearStats) {
    EXPECT_CALL(cb, clearStats());
    EXPECT_EQ(run("clear stats"), "(OK - stats reset)");
}

TEST_F(DispatchTest, EraseReportsTheResultOnTheConsoleOnly) {
    // The two console runs use up true and then false. A third call would go beyond what is
    // expected, so the mesh line must be refused before the callback is reached.
    EXPECT_CALL(cb, formatFileSystem()).WillOnce(Return(true)).WillOnce(Return(false));
    EXPECT_EQ(run("erase"), "File system erase: OK");
    EXPECT_EQ(run("erase"), "File system erase: Err");
    EXPECT_EQ(run("erase", MESH_TS), "Unknown command");
}

TEST_F(DispatchTest, PowersavingOffIsSaved) {
    // Set directly in the record, since this board refuses "powersaving on" and the command cannot
    // produce the state.
    prefs.powersaving_enabled = 1;
    EXPECT_EQ(run("powersaving"), "on");
    EXPECT_EQ(run("powersaving on"), "Board not supported");
    // The refused "on" leaves the stored value as it was.
    EXPECT_EQ(prefs.powersaving_enabled, 1);
    // Placed after the refused command, so the single expected save has to come from "powersaving
    // off".
    EXPECT_CALL(cb, savePrefs());
    EXPECT_EQ(run("powersaving off"), "off");
    EXPECT_EQ(prefs.powersaving_enabled, 0);
    EXPECT_EQ(run("powersaving"), "off");
}

TEST_F(DispatchTest, LogCommands) {
    ::testing::InSequence seq;
    // The longer "log" forms have to be recognised before the bare word. If "log" took them first,
    // dumpLogFile would be called early and break this sequence.
    EXPECT_CALL(cb, setLoggingOn(true));
    EXPECT_CALL(cb, setLoggingOn(false));
    EXPECT_CALL(cb, eraseLogFile());
    EXPECT_CALL(cb, dumpLogFile());
    EXPECT_EQ(run("log start"), "   logging on");
    EXPECT_EQ(run("log stop"), "   logging off");
    EXPECT_EQ(run("log erase"), "   log erased");
    // The application puts out the log itself; the reply just marks its end.
    EXPECT_EQ(run("log"), "   EOF");
}

// Commands the mesh may not run fall through to the later patterns; those that everyone
// may run work with any timestamp.
TEST_F(DispatchTest, LocalOnlyCommandsFromTheMesh) {
    // The zero counts complement the reply checks: a command that did its work and then answered
    // "Unknown command" would still fail here.
    EXPECT_CALL(cb, dumpLogFile()).Times(0);
    EXPECT_CALL(cb, formatFileSystem()).Times(0);
    EXPECT_CALL(cb, formatPacketStatsReply(_)).Times(0);
    EXPECT_CALL(cb, formatRadioStatsReply(_)).Times(0);
    EXPECT_CALL(cb, formatStatsReply(_)).Times(0);
    // The counterexample: "log start" is open to the mesh although the bare "log" is not.
    EXPECT_CALL(cb, setLoggingOn(true));
    expectAll(
        {
            {"erase", "Unknown command"},
            {"log", "Unknown command"},
            {"logfile", "Unknown command"},
            {"stats-packets", "Unknown command"},
            {"stats-radio", "Unknown command"},
            {"stats-core", "Unknown command"},
            {"get prv.key", "??: prv.key"},
            {"set freq 869.5", "unknown config: freq 869.5"},
            {"log start", "   logging on"},
            {"ver", "v9.9 (Build: 1 Jan 2030)"},
            {"get freq", "> 869.6179809"},
        },
        MESH_TS);
    // The refused "set freq" left the frequency alone.
    EXPECT_EQ(prefs.freq, 869.618f);
}

// A node with custom settings, to show the paging of "sensor list".
class SettingsSensors : public SensorManager {
  public:
    // The count comes from names alone, and the getters index both vectors without a bounds check,
    // so names and values must have the same length.
    int getNumSettings() override { return int(names.size()); }
    const char *getSettingName(int i) override { return names[size_t(i)].c_str(); }
    const char *getSettingValue(int i) override { return values[size_t(i)].c_str(); }
    // Changes the first setting with this name; an unknown name changes nothing, adds nothing and
    // returns false.
    bool setSettingValue(const char *name, const char *value) override {
        for (size_t i = 0; i < names.size(); i++) {
            if (names[i] == name) {
                values[i] = value;
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> names, values;
};

class SensorSettingsTest : public CliTest {
  protected:
    // A second interpreter on the fixture's board, clock, record and callbacks; just the sensor
    // manager is swapped for one that has settings.
    SensorSettingsTest() : cli2(board, clock, custom, regions, acl, &prefs, &cb) {}

    // Runs one line as the console would, with timestamp 0, and checks for writes beyond the reply
    // size on every call, so each test that uses it is also an overrun test.
    std::string run2(const char *line) {
        char command[300];
        // handleCommand takes a writable buffer, so it must not be given the literal itself.
        copyLine(command, line, sizeof(command));
        char reply[400];
        std::memset(reply, GUARD, sizeof(reply));
        // Makes the result an empty string if a command writes nothing; otherwise the guard bytes
        // would be read as text.
        reply[0] = 0;
        cli2.handleCommand(0, command, reply);
        // The buffer is larger than REPLY_SIZE on purpose: a stray write lands in the guard area,
        // where it can be seen without damaging other memory.
        for (size_t i = CommonCLI::REPLY_SIZE; i < sizeof(reply); i++) {
            if (reply[i] != GUARD) {
                ADD_FAILURE() << line << " wrote past the reply";
                break;
            }
        }
        return reply;
    }

    SettingsSensors custom;
    // Members are built in the order they are declared, so custom exists before the interpreter
    // receives it and is destroyed after it.
    CommonCLI cli2;
};

TEST_F(SensorSettingsTest, GetSetAndShortList) {
    custom.names = {"a", "b", "c"};
    custom.values = {"1", "2", "3"};
    EXPECT_EQ(run2("sensor get b"), "> 2");
    EXPECT_EQ(run2("sensor get b "), "null");   // the key is the whole rest of the line
    EXPECT_EQ(run2("sensor set b 7 8"), "ok");  // the value ends at its first space
    EXPECT_EQ(custom.values[1], "7");
    EXPECT_EQ(run2("sensor set c"), "ok");
    // A missing value arrives as the text "null" and replaces the old "3"; it does not clear the
    // setting or cause an error.
    EXPECT_EQ(custom.values[2], "null");
    EXPECT_EQ(run2("sensor list"), "3 vars\na=1\nb=7\nc=null");
    // The number is the index to start from, counted from 0. The heading still gives the total of
    // 3, not the number of lines shown.
    EXPECT_EQ(run2("sensor list 1"), "3 vars\nb=7\nc=null");
    EXPECT_EQ(run2("sensor list 3"), "no custom var");
    // The start is compared as an unsigned number; taken as a signed -1 it would pass a check
    // against the count.
    EXPECT_EQ(run2("sensor list 4294967295"), "no custom var");
    EXPECT_EQ(run2("sensor list 4294967296"), "3 vars\na=1\nb=7\nc=null");  // wraps to 0
}

TEST_F(SensorSettingsTest, LongListsArePagedWithoutSkippingASetting) {
    for (int i = 0; i < 30; i++) {
        custom.names.push_back("s" + std::to_string(i));
        // Lengths vary between 3 and 42 characters, for example 3 for s0, 38 for s5 and 5 for s6,
        // so pages break at different fill levels.
        custom.values.push_back(std::string(size_t(3 + (i * 7) % 40), char('a' + i % 26)));
    }
    std::vector<std::string> seen;
    uint32_t start = 0;
    // The limit on pages ends the test if a reply keeps naming the same start index.
    for (int page = 0; page < 40; page++) {
        std::string r = run2(("sensor list " + std::to_string(start)).c_str());
        // Searching backwards from position 0 can match at the very start only, so this is a
        // prefix test. The heading is 8 characters long, which is why the body starts at 8.
        ASSERT_EQ(r.rfind("30 vars\n", 0), 0u) << r;
        ASSERT_LT(r.size(), CommonCLI::REPLY_SIZE);
        std::string body = r.substr(8);
        size_t next = body.find("... next:");
        std::string lines = next == std::string::npos ? body : body.substr(0, next);
        for (size_t pos = 0; pos < lines.size();) {
            size_t nl = lines.find('\n', pos);
            // The last line of a page may have no line break after it.
            if (nl == std::string::npos) nl = lines.size();
            seen.push_back(lines.substr(pos, nl - pos));
            pos = nl + 1;
        }
        if (next == std::string::npos) break;
        // Skips the 9 characters of "... next:" and reads the index at which the next page begins.
        start = uint32_t(std::stoul(body.substr(next + 9)));
    }
    // A setting skipped at a page break makes the count too small, one repeated makes it too
    // large; the loop below then checks order and text.
    ASSERT_EQ(seen.size(), 30u);
    for (size_t i = 0; i < 30; i++) EXPECT_EQ(seen[i], custom.names[i] + "=" + custom.values[i]);
}

TEST_F(SensorSettingsTest, ASettingLongerThanTheReplyIsCutNotOverrun) {
    custom.names = {"big", "next"};
    custom.values = {std::string(300, 'x'), "1"};
    std::string r = run2("sensor list");
    // The reply is filled to its last usable character, with one byte left for the terminator. The
    // guard check in run2 proves that nothing went further.
    EXPECT_EQ(r.size(), CommonCLI::REPLY_SIZE - 1);
    EXPECT_EQ(r.rfind("2 vars\nbig=xxx", 0), 0u);
}

// A caller that writes its own prefix first passes the room that is left; nothing may be
// written past it, whatever the command.
TEST_F(DispatchTest, RepliesStayWithinTheSizeGiven) {
    std::string long_key(150, 'k');
    // 157 bytes hold 156 characters and the terminator: 16 for "unknown config: " and 140 of the
    // 150 key characters.
    EXPECT_EQ(run(("set " + long_key).c_str(), 0, 157),
              "unknown config: " + long_key.substr(0, 140));
    EXPECT_EQ(run(("get " + long_key).c_str(), 0, 20), "??: kkkkkkkkkkkkkkk");
    EXPECT_EQ(run("region", 0, 3), "*^");
    EXPECT_EQ(run("clock", 0, 6), "10:52");
    // With the default room the same line gives 158 characters: the 16 of the prefix and 142 of
    // the key.
    EXPECT_EQ(run(("set " + long_key).c_str()).size(), 16u + 142u);
}

}  // namespace
