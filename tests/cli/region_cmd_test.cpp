// The "region" family: each script runs on a fresh node, line by line, and every reply is
// compared exactly.

#include <string>
#include <vector>

#include "CliFixture.h"

namespace {

using ::testing::_;
using ::testing::Return;

// Replays "region" commands through run() and checks three things: the reply text, the calls made
// on the cb mock, and the state left in prefs and regions. Most cases are data: a script lists
// commands with their exact replies, and one parameterised test plays its steps in order, so each
// step sees the tree that earlier steps built. The separate tests further down cover what a reply
// cannot show, such as the order of application calls, the saved time, the default pointer and a
// full table. In a tree reply the indent is the depth, ^ marks the home region and F marks allowed
// flooding.
struct Step {
    const char *line;
    // The whole reply, newlines included: a tree ends in one, a status line does not.
    const char *reply;
};

struct Script {
    // Becomes the suffix of the test name, so GoogleTest needs it unique among the scripts and
    // made of letters, digits and underscores.
    const char *name;
    std::vector<Step> steps;
};

class RegionScriptTest : public CliTest, public ::testing::WithParamInterface<Script> {};

TEST_P(RegionScriptTest, Replies) {
    // A mismatch does not stop the script, so one wrong edit can make later steps fail too; the
    // first reported line is the one to look at.
    for (const Step &s : GetParam().steps) EXPECT_EQ(run(s.line), s.reply) << s.line;
}

// In "def", each name is placed below the one before it, and a comma moves that position to a
// region already known. So "europe germany,europe france" puts germany below europe, returns to
// europe and makes france a sibling of germany. A name that exists is moved with its branch and
// keeps its rank: germany, created before uk, still prints ahead of it after moving to the top
// level. "get d" finds de by its beginning, while "remove e" needs the full name.
const Script SCRIPTS[] = {
    {"FreshTree", {{"region", "*^ F\n"}, {"regionx", "*^ F\n"}}},
    {"DefChain",
     {{"region def europe germany berlin", "*^ F\n europe F\n  germany F\n   berlin F\n"}}},
    {"DefJumpReturnsTheCursor",
     {{"region def europe germany,europe france", "*^ F\n europe F\n  germany F\n  france F\n"},
      {"region def   europe  germany berlin  ",
       "*^ F\n europe F\n  germany F\n   berlin F\n  france F\n"},
      {"region def europe,* uk", "*^ F\n europe F\n  germany F\n   berlin F\n  france F\n uk F\n"},
      {"region def germany|berlin",
       "*^ F\n europe F\n  france F\n germany F\n  berlin F\n uk F\n"}}},
    {"DefUnknownJumpKeepsWhatWasPlaced",
     {{"region def europe,nowhere", "Err - unknown jump: nowhere"},
      {"region", "*^ F\n europe F\n"}}},
    {"DefErrors",
     {{"region def a,", "Err - empty jump"},
      {"region def ,x", "Err - empty name"},
      {"region def", "Err - empty def"},
      {"region def    ", "Err - empty def"},
      {"region def a.b", "Err - put failed: a.b"},
      {"region def a. b", "Err - put failed: a."},
      {"region defx", "Err - ??"},
      {"region", "*^ F\n"}}},
    {"DefMovesAnExistingRegionAndAllowsFloods",
     {{"region put eu", "OK - (flood allowed)"},
      {"region denyf eu", "OK"},
      {"region def top eu", "*^ F\n top F\n  eu F\n"}}},
    {"PutRemove",
     {{"region put eu", "OK - (flood allowed)"},
      {"region put de eu", "OK - (flood allowed)"},
      {"region put fr xx", "Err - unknown parent"},
      {"region put a.b", "Err - unable to put"},
      {"region put eu eu", "Err - unable to put"},
      {"region", "*^ F\n eu F\n  de F\n"},
      {"region remove eu", "Err - not empty"},
      {"region remove e", "Err - not found"},
      {"region remove *", "Err - not empty"},
      {"region remove de", "OK"},
      {"region remove eu", "OK"},
      {"region", "*^ F\n"}}},
    {"FloodFlagsAndGet",
     {{"region put eu", "OK - (flood allowed)"},
      {"region put de eu", "OK - (flood allowed)"},
      {"region denyf eu", "OK"},
      {"region get eu", " eu "},
      {"region allowf eu", "OK"},
      {"region get eu", " eu F"},
      {"region get de", " de (eu) F"},
      {"region get d", " de (eu) F"},
      {"region get *", " * F"},
      {"region get xx", "Err - unknown region"},
      {"region denyf xx", "Err - unknown region"},
      {"region allowf xx", "Err - unknown region"}}},
    {"NamesAreShownAsStored",
     {{"region put #eu", "OK - (flood allowed)"},
      {"region get eu", " #eu F"},
      {"region home eu", " home is now #eu"},
      {"region", "* F\n eu^ F\n"}}},
    {"Home",
     {{"region home", " home is *"},
      {"region put eu", "OK - (flood allowed)"},
      {"region home eu", " home is now eu"},
      {"region home", " home is eu"},
      {"region", "* F\n eu^ F\n"},
      {"region home xx", "Err - unknown region"},
      {"region remove eu", "OK"},
      {"region home", " home is *"}}},
    {"DefaultShowAndClear",
     {{"region default", " default scope is <null>"},
      {"region default <null>", " default scope is now <null>"},
      {"region put eu", "OK - (flood allowed)"},
      {"region denyf eu", "OK"},
      {"region default eu", " default scope is now eu"},
      {"region get eu", " eu F"},
      {"region default", " default scope is eu"},
      {"region default newone", " default scope is now newone"},
      {"region", "*^ F\n eu F\n newone F\n"},
      {"region default a.b", "Err - region table full"},
      {"region default <null>", " default scope is now <null>"},
      {"region default", " default scope is <null>"}}},
    {"Lists",
     {{"region list allowed", "*"},
      {"region list denied", "-none-"},
      {"region list", "Err - ??"},
      {"region list foo", "Err - use 'allowed' or 'denied'"},
      {"region put eu", "OK - (flood allowed)"},
      {"region put de", "OK - (flood allowed)"},
      {"region denyf de", "OK"},
      {"region denyf *", "OK"},
      {"region list allowed", "eu"},
      {"region list denied", "*,de"},
      {"region allowf de", "OK"},
      {"region denyf eu", "OK"},
      {"region list allowed", "de"}}},
    {"Unknown",
     {{"region foo", "Err - ??"},
      {"region  put eu", "Err - ??"},  // the empty second part is the sub-command
      {"region put", "Err - ??"},
      {"region get", "Err - ??"},
      {"region remove", "Err - ??"}}},
    // Moving a region under its own descendant would cut the branch off the tree.
    {"NoCycles",
     {{"region put a", "OK - (flood allowed)"},
      {"region put b a", "OK - (flood allowed)"},
      {"region put c b", "OK - (flood allowed)"},
      {"region put a c", "Err - unable to put"},
      {"region put a b", "Err - unable to put"},
      {"region def x,c a", "Err - put failed: a"},
      {"region", "*^ F\n a F\n  b F\n   c F\n x F\n"},
      {"region put c a", "OK - (flood allowed)"},
      {"region", "*^ F\n a F\n  b F\n  c F\n x F\n"}}},
};

// Each table entry becomes its own test, so a new script needs no registration beyond its entry.
INSTANTIATE_TEST_SUITE_P(Scripts, RegionScriptTest, ::testing::ValuesIn(SCRIPTS),
                         [](const ::testing::TestParamInfo<Script> &info) {
                             return std::string(info.param.name);
                         });

class RegionCmdTest : public CliTest {};

TEST_F(RegionCmdTest, LoadHandsOverToTheApplication) {
    // Without Times() the mock demands exactly one call; the empty reply shows that the command
    // itself reports no result.
    EXPECT_CALL(cb, startRegionsLoad());
    EXPECT_EQ(run("region load"), "");
}

TEST_F(RegionCmdTest, SaveRecordsTheTimeAndStoresBoth) {
    ::testing::InSequence seq;
    // The sequence demands the record before the table, for both saves below. The table is written
    // only once savePrefs has succeeded.
    EXPECT_CALL(cb, savePrefs());
    EXPECT_CALL(cb, saveRegions()).WillOnce(Return(true));
    EXPECT_CALL(cb, savePrefs());
    EXPECT_CALL(cb, saveRegions()).WillOnce(Return(false));
    clock.now = 1741064767u;
    EXPECT_EQ(run("region save"), "OK");
    EXPECT_EQ(prefs.discovery_mod_timestamp, 1741064767u);
    // A table that was not stored is no new table for discovery.
    clock.now += 60;
    EXPECT_EQ(run("region save"), "Err - save failed");
    // The second attempt ran at 1741064827, yet the stamp of the first save is still in memory.
    EXPECT_EQ(prefs.discovery_mod_timestamp, 1741064767u);
}

TEST_F(RegionCmdTest, DefaultTellsTheApplicationAndSaves) {
    run("region put eu");
    // The expectation below compares this address, so the entry must stay where it is while it
    // becomes the default.
    const RegionEntry *eu = regions.findByName("eu");
    ::testing::InSequence seq;
    // The application hears of the new default before the table is stored, and clearing follows
    // the same order with a null pointer.
    EXPECT_CALL(cb, onDefaultRegionChanged(eu));
    EXPECT_CALL(cb, saveRegions());
    EXPECT_CALL(cb, onDefaultRegionChanged(nullptr));
    EXPECT_CALL(cb, saveRegions());
    EXPECT_EQ(run("region default eu"), " default scope is now eu");
    EXPECT_EQ(regions.getDefaultRegion(), eu);
    EXPECT_EQ(run("region default <null>"), " default scope is now <null>");
    EXPECT_EQ(regions.getDefaultRegion(), nullptr);
}

// The table keeps the wildcard as "no default", so the application must not be given a
// scope that the table will not remember.
TEST_F(RegionCmdTest, WildcardAsDefaultIsNoDefault) {
    EXPECT_CALL(cb, onDefaultRegionChanged(nullptr));
    // The reply still names the wildcard, although both the application and the table end up with
    // no default.
    EXPECT_EQ(run("region default *"), " default scope is now *");
    EXPECT_EQ(regions.getDefaultRegion(), nullptr);
}

TEST_F(RegionCmdTest, AFullTable) {
    // The wildcard takes no slot: 32 named regions fit beside it, which gives the 33 tree lines
    // below.
    for (int i = 0; i < RegionMap::MAX_REGIONS; i++) {
        // ASSERT stops at the first refused region, since the checks below mean nothing unless the
        // table is full.
        ASSERT_EQ(run(("region put r" + std::to_string(i)).c_str()), "OK - (flood allowed)");
    }
    // This name is refused even with room left, as "a.b" is in the scripts; "onemore" is well
    // formed and fails only for lack of a slot.
    EXPECT_EQ(run("region put one.more"), "Err - unable to put");
    EXPECT_EQ(run("region put onemore"), "Err - unable to put");
    EXPECT_EQ(run("region default onemore"), "Err - region table full");
    // r0 exists and needs no slot, so the error names onemore, the first name that would have to
    // be added.
    EXPECT_EQ(run("region def r0 onemore"), "Err - put failed: onemore");
    // The tree of 33 lines does not fit: it is cut, never overrun.
    EXPECT_EQ(run("region").size(), CommonCLI::REPLY_SIZE - 1);
    std::string names = "*";
    // The same regions need only 119 characters as a list, so this reply must arrive whole.
    for (int i = 0; i < RegionMap::MAX_REGIONS; i++) names += ",r" + std::to_string(i);
    EXPECT_EQ(run("region list allowed"), names);
}

TEST_F(RegionCmdTest, NothingIsSavedByEdits) {
    EXPECT_CALL(cb, saveRegions()).Times(0);
    EXPECT_CALL(cb, savePrefs()).Times(0);
    // The chain makes c a leaf, so the last command can remove it; a and b would be refused as not
    // empty.
    run("region def a b c");
    run("region put d");
    run("region denyf d");
    run("region home d");
    run("region remove c");
}

}  // namespace
