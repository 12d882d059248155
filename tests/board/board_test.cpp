// The host board: fixed answers, the banner of the simulated board, reboot and idle.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "PortduinoBoard.h"
#include "QuorrelBoard.h"
#include "Subprocess.h"
#include "idle.h"

namespace {

// Last wait passed to velk_idle below; it lets a test see that a board's idle() arrived there with
// its argument unchanged.
uint32_t idled_ms = 0;

// The environment the banner depends on. A variable newly read by the banner belongs in this list
// too, or a value from the developer's shell could change the expected text.
const char *BANNER_VARS[] = {"TILVAR_SIM_FIRMWARE", "QUORREL_NODE_ID", "QUORREL_BIND_ADDR",
                             "QUORREL_ETHER", "QUORREL_BOARD"};

class BoardTest : public testing::Test {
  protected:
    void SetUp() override {
        for (const char *name : BANNER_VARS) ::unsetenv(name);
    }
    // Clears again after the test, so that values set with setenv do not reach later tests in the
    // same process.
    void TearDown() override { SetUp(); }

    // Captures what printBanner() writes to standard output. The capture ends before the text is
    // returned, so failure messages of the caller are not swallowed.
    static std::string banner(PortduinoBoard &board) {
        testing::internal::CaptureStdout();
        board.printBanner();
        return testing::internal::GetCapturedStdout();
    }
};

// Splits at line feeds and marks a last piece that lacks one: "a\nb" gives "a" and "b (no line
// end)", while "a\n" gives just "a". A banner that forgets its final line feed thus fails the
// comparison.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        out.push_back(text.substr(at, nl - at));
    }
    if (at < text.size()) out.push_back(text.substr(at) + " (no line end)");
    return out;
}

// The build lines carry values of the build, so only their form is fixed here.
void expectBuildLines(const std::vector<std::string> &banner) {
    ASSERT_GE(banner.size(), 3u);
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(banner[0].rfind("Tilvar: ", 0), 0u) << banner[0];
    // Both prefixes are 8 characters long, so a longer line means that some value follows.
    EXPECT_GT(banner[0].size(), 8u);
    EXPECT_EQ(banner[1].rfind("commit: ", 0), 0u) << banner[1];
    EXPECT_GT(banner[1].size(), 8u);
    // A pattern: each 0 stands for any digit and the other characters must match exactly. The
    // length is compared first, which keeps the index inside the banner line.
    const std::string form = "built: 0000-00-00 00:00:00 UTC";
    bool ok = banner[2].size() == form.size();
    for (size_t i = 0; ok && i < form.size(); i++) {
        ok = form[i] == '0' ? banner[2][i] >= '0' && banner[2][i] <= '9' : banner[2][i] == form[i];
    }
    EXPECT_TRUE(ok) << banner[2];
}

// Runs body in a child whose standard output is a pipe.
Subprocess::Result inChild(const std::function<void()> &body) {
    return Subprocess::runInChild(body, {.env = {}, .stderr_mode = Subprocess::Stderr::Inherit});
}

// Registered with atexit in the reboot test; its text in the child's output would show that the
// exit handlers ran.
void announceExit() {
    std::printf("exit handler ran\n");
}

}  // namespace

void velk_wake() {}
// Defined at global scope, not in the unnamed namespace, so that the board's idle() can link to
// it. It records the wait and returns at once.
void velk_idle(uint32_t max_ms) {
    idled_ms = max_ms;
}

TEST_F(BoardTest, FixedAnswersOfAHostBoard) {
    PortduinoBoard host;
    QuorrelBoard sim;
    EXPECT_EQ(host.getBattMilliVolts(), 4200);
    EXPECT_EQ(host.getStartupReason(), 0);
    EXPECT_STREQ(host.getManufacturerName(), "Portduino");
    EXPECT_STREQ(sim.getManufacturerName(), "quorrel SX1262");
    EXPECT_EQ(sim.getBattMilliVolts(), 4200);
    sim.idle(1234);
    EXPECT_EQ(idled_ms, 1234u);
}

TEST_F(BoardTest, HostBannerShowsTheGivenFilesystemRoot) {
    PortduinoBoard board;
    board.setFilesystemRoot("/srv/node-3");
    std::vector<std::string> out = lines(banner(board));
    expectBuildLines(out);
    // The three build lines were checked by form above, so the exact comparison starts at the
    // fourth.
    EXPECT_EQ(std::vector<std::string>(out.begin() + 3, out.end()),
              (std::vector<std::string>{"board: Portduino", "filesystem: /srv/node-3"}));
}

// SetUp() has removed the variables, so each field shows its fallback. The radio line falls back
// field by field: chip sx1262, power "?", front end none.
TEST_F(BoardTest, BannerWithoutTheEnvironment) {
    QuorrelBoard board;
    board.setFilesystemRoot("/tmp/r");
    std::vector<std::string> out = lines(banner(board));
    expectBuildLines(out);
    EXPECT_EQ(std::vector<std::string>(out.begin() + 3, out.end()),
              (std::vector<std::string>{
                  "board: quorrel SX1262",
                  "filesystem: /tmp/r",
                  "firmware: (unpackaged)",
                  "node: ? at ?, ether ?",
                  "radio: sx1262, max ? dBm at the connector, front end none",
              }));
}

TEST_F(BoardTest, BannerWithTheEnvironment) {
    ::setenv("TILVAR_SIM_FIRMWARE", "tilvar-sim 0.3", 1);
    ::setenv("QUORREL_NODE_ID", "12", 1);
    ::setenv("QUORREL_BIND_ADDR", "127.0.0.12", 1);
    ::setenv("QUORREL_ETHER", "127.0.0.1:7400", 1);
    ::setenv("QUORREL_BOARD", R"({"chip": "sx1268", "max_dbm": 30  , "fem_part": "SKY66122"})", 1);
    QuorrelBoard board;
    std::string out = banner(board);
    // Drops the build, board and filesystem lines, which other tests cover.
    std::string tail = out.substr(out.find("firmware: "));
    EXPECT_EQ(tail,
              "firmware: tilvar-sim 0.3\n"
              "node: 12 at 127.0.0.12, ether 127.0.0.1:7400\n"
              "radio: sx1268, max 30 dBm at the connector, front end SKY66122\n");
}

TEST_F(BoardTest, EmptyVariablesShowTheDefaults) {
    // An empty variable counts as unset. The same holds inside the board description: an empty
    // chip falls back to sx1262, and the absent fem_part to none.
    for (const char *name : BANNER_VARS) ::setenv(name, "", 1);
    ::setenv("QUORREL_ETHER", "127.0.0.1:7400", 1);
    ::setenv("QUORREL_BOARD", R"({"chip": "", "max_dbm": 22})", 1);
    QuorrelBoard board;
    std::string out = banner(board);
    std::string tail = out.substr(out.find("firmware: "));
    EXPECT_EQ(tail,
              "firmware: (unpackaged)\n"
              "node: ? at ?, ether 127.0.0.1:7400\n"
              "radio: sx1262, max 22 dBm at the connector, front end none\n");
}

TEST_F(BoardTest, EnvOr) {
    ::setenv("QUORREL_NODE_ID", "7", 1);
    ::setenv("QUORREL_ETHER", "", 1);
    EXPECT_STREQ(QuorrelBoard::envOr("QUORREL_NODE_ID", "?"), "7");
    EXPECT_STREQ(QuorrelBoard::envOr("QUORREL_ETHER", "?"), "?");
    EXPECT_STREQ(QuorrelBoard::envOr("QUORREL_BIND_ADDR", "?"), "?");
    // A null fallback comes back as null, so a caller can tell a missing variable from a set one.
    EXPECT_EQ(QuorrelBoard::envOr("QUORREL_BIND_ADDR", nullptr), nullptr);
}

// Pins down a small text search, not a JSON parser. The quoted key is found first, then the value
// after the next colon: up to the closing quote if it is quoted, otherwise up to a comma, brace or
// the end with spaces trimmed, so "30  ," gives 30. In the "a": "chip" case the match is a value,
// and the next colon belongs to "b", hence 5. Spaces are skipped before a value but a tab is not,
// so the tab and the quotes stay in the result. Whatever cannot be found gives an empty string.
TEST(BoardField, Lookups) {
    struct Case {
        const char *text;
        const char *key;
        const char *value;
    } cases[] = {
        {nullptr, "chip", ""},
        {"", "chip", ""},
        {R"({"chip": "sx1262", "max_dbm": 22, "fem_part": "none"})", "chip", "sx1262"},
        {R"({"chip": "sx1262", "max_dbm": 22, "fem_part": "none"})", "max_dbm", "22"},
        {R"({"chip": "sx1262", "max_dbm": 22, "fem_part": "none"})", "fem_part", "none"},
        {R"({"max_dbm": 30  , "chip":"x"})", "max_dbm", "30"},
        {R"({"max_dbm":   -9})", "max_dbm", "-9"},
        {R"({"max_dbm": 22 })", "max_dbm", "22"},
        {R"({"max_dbm": 22)", "max_dbm", "22"},
        // The first quoted occurrence wins, even inside another value.
        {R"({"a": "chip", "b": 5, "chip": "sx1268"})", "chip", "5"},
        {R"({"desc": "a \"chip\" here", "chip": "real"})", "chip", "real"},
        {R"({"chip": "unterminated)", "chip", ""},
        {R"({"chip" "sx1262"})", "chip", ""},
        {R"({"chips": "sx1262"})", "chip", ""},
        {R"({chip: "sx1262"})", "chip", ""},
        {R"({"fem_part":"a b", "x":1})", "fem_part", "a b"},
        {"{\"fem_part\":\t\"tab\"}", "fem_part", "\t\"tab\""},
        {R"({"max_dbm": })", "max_dbm", ""},
        {R"({"chip": "",})", "chip", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QuorrelBoard::boardField(c.text, c.key), c.value)
            << (c.text ? c.text : "(null)") << " / " << c.key;
    }
}

// Standard output is fully buffered when it is a pipe, so without a flush in begin() the banner
// would still be in memory when the child ends.
TEST_F(BoardTest, BeginFlushesTheBannerIntoAPipe) {
    Subprocess::Result r = inChild([] {
        QuorrelBoard board;
        board.setFilesystemRoot("/tmp/p");
        board.begin();
        // Leaves without flushing stdio: only what begin() flushed gets out.
        ::_exit(0);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("filesystem: /tmp/p\n"), std::string::npos) << r.out;
    // This is the end of the banner's last line, so finding it shows that the flush came after the
    // whole banner.
    EXPECT_NE(r.out.find("front end none\n"), std::string::npos) << r.out;
}

TEST_F(BoardTest, RebootFlushesAndEndsWithoutExitHandlers) {
    Subprocess::Result r = inChild([] {
        std::atexit(announceExit);
        // Has no line feed and goes to a pipe, so it stays in the stdio buffer until reboot()
        // flushes it. The exact comparison below also rules out the exit handler's text.
        std::printf("pending output");
        QuorrelBoard board;
        board.reboot();
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pending output");
}
