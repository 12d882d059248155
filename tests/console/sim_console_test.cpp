// Framing of the RPC console: what reaches the line console, what is executed, and the exact
// bytes of the replies.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SimConsole.h"

namespace {

// The console's clock, moved by hand so that stall limits pass without sleeping.
unsigned long fake_now = 0;
unsigned long fakeClock() {
    return fake_now;
}

std::vector<std::string> commands;

// A console without descriptors: the test queues input itself and sees every write call.
class TestConsole : public SimConsole {
  public:
    TestConsole() : SimConsole(-1, -1, fakeClock) {}

    // Only queues the bytes; the tests then call available(), peek(), read() or drain() to make
    // the console work through them.
    void feed(const std::string &bytes) {
        queueReceived(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    // Everything the line console can read now.
    std::string drain() {
        std::string out;
        for (int b; (b = read()) >= 0;) out += char(b);
        return out;
    }

    using PosixSerial::write;
    // This override alone would hide the base class's other write() overloads, hence the using
    // line above. Each call becomes one entry, so a reply split over two writes would show.
    size_t write(const uint8_t *buf, size_t n) override {
        writes.emplace_back(reinterpret_cast<const char *>(buf), n);
        return n;
    }

    std::vector<std::string> writes;
};

const std::string MAGIC("\xF5\x53\x47\x01", 4);

// Builds marker, id, payload length with the high byte first, then the payload; a declared length
// of 5000 becomes 0x13 0x88. Passing a length that differs from the payload's size makes an
// unfinished frame.
std::string frame(uint8_t id, const std::string &payload, size_t declared) {
    std::string f = MAGIC;
    f += char(id);
    f += char(declared >> 8);
    f += char(declared & 0xFF);
    return f + payload;
}
std::string frame(uint8_t id, const std::string &payload) {
    return frame(id, payload, payload.size());
}

class SimConsoleTest : public testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("TILVAR_SERIAL_LISTEN");
        fake_now = 100000;
        commands.clear();
        console.begin(115200);
        ASSERT_EQ(console.writes.size(), 1u);
        // Drops the announcement that begin() writes, so the tests count replies from zero.
        console.writes.clear();
    }

    TestConsole console;
};

}  // namespace

// Echoes the line, so replies show what was run; "long" fills the whole buffer unterminated
// and "silent" answers nothing.
bool simConsoleCommand(const char *line, char *reply) {
    commands.emplace_back(line);
    // For "silent" and for an empty line the buffer is left untouched, so the empty replies the
    // tests expect depend on the console passing in a buffer that already holds an empty string.
    if (std::strcmp(line, "long") == 0) {
        std::memset(reply, 'x', SIM_CONSOLE_REPLY_BYTES);
    } else if (std::strcmp(line, "silent") != 0 && line[0] != 0) {
        std::snprintf(reply, SIM_CONSOLE_REPLY_BYTES, "re:%s", line);
    }
    return true;
}

TEST(SimConsoleBegin, AnnouncesFraming) {
    ::unsetenv("TILVAR_SERIAL_LISTEN");
    TestConsole console;
    console.begin(115200);
    ASSERT_EQ(console.writes.size(), 1u);
    EXPECT_EQ(console.writes[0], "serial: framed rpc v1\r\n");
}

TEST(SimConsoleBegin, BytesAreRawBeforeBegin) {
    TestConsole console;
    std::string f = frame(1, "ver");
    console.feed(f);
    // Ten bytes here: four of marker, one of id, two of length and three of "ver". After begin()
    // the same input would leave nothing to read.
    EXPECT_EQ(console.available(), int(f.size()));
    EXPECT_EQ(console.drain(), f);
    EXPECT_TRUE(commands.empty());
}

TEST_F(SimConsoleTest, PassThroughAndFalseMarkerStarts) {
    // A false start must come out byte for byte. With F5 F5 the first byte is given up as text
    // while the second opens a real marker, so a parser that discarded both would miss the frame.
    struct Case {
        const char *name;
        std::string input;
        std::string pass;
        std::vector<std::string> run;
    } cases[] = {
        {"typed line", "ver\r", "ver\r", {}},
        {"lone F5 then text",
         "\xF5"
         "abc",
         "\xF5"
         "abc",
         {}},
        {"two marker bytes then text", "\xF5\x53x", "\xF5\x53x", {}},
        {"three marker bytes then wrong",
         std::string("\xF5\x53\x47\x02", 4),
         std::string("\xF5\x53\x47\x02", 4),
         {}},
        {"F5 F5 starts a new marker", "\xF5" + frame(3, "ver"), "\xF5", {"ver"}},
        {"false start breaks on F5 mid-marker", "\xF5\x53" + frame(4, "a"), "\xF5\x53", {"a"}},
        {"text around a frame", "ab" + frame(5, "x") + "cd", "abcd", {"x"}},
        {"zero byte passes", std::string("a\0b", 3), std::string("a\0b", 3), {}},
    };
    // One console serves all the cases, so each input has to end outside a marker or frame, or its
    // rest would leak into the next case.
    for (const Case &c : cases) {
        commands.clear();
        console.feed(c.input);
        EXPECT_EQ(console.drain(), c.pass) << c.name;
        EXPECT_EQ(commands, c.run) << c.name;
    }
}

TEST_F(SimConsoleTest, FrameIsRunAndAnsweredWithItsIdInOneWrite) {
    console.feed(frame(7, "ver\r\n"));
    // This call makes the console parse the queue, and it reports 0 because a frame's bytes never
    // count as text.
    EXPECT_EQ(console.available(), 0);
    EXPECT_EQ(commands, std::vector<std::string>{"ver"});
    ASSERT_EQ(console.writes.size(), 1u);
    EXPECT_EQ(console.writes[0], frame(7, "re:ver"));
}

TEST_F(SimConsoleTest, CommandTextIsTrimmedOnlyAtTheEndAndCutAtZero) {
    // In "a\rb\n" just the last byte goes, because 'b' stops the trimming and the inner carriage
    // return stays. The explicit size of 6 keeps the zero byte in the string, where the command
    // then ends.
    struct Case {
        std::string payload;
        std::string line;
    } cases[] = {
        {"ver", "ver"},     {"ver\r\n", "ver"}, {"x\n\r\n\r", "x"},
        {"a\rb\n", "a\rb"}, {"\r\n", ""},       {std::string("ab\0cd\r", 6), "ab"},
    };
    for (const Case &c : cases) {
        commands.clear();
        console.feed(frame(1, c.payload));
        console.drain();
        EXPECT_EQ(commands, std::vector<std::string>{c.line}) << c.payload;
    }
}

TEST_F(SimConsoleTest, ZeroLengthFrameRunsAnEmptyCommandAndIsAnswered) {
    console.feed(frame(9, "") + "z");
    EXPECT_EQ(console.drain(), "z");
    EXPECT_EQ(commands, std::vector<std::string>{""});
    ASSERT_EQ(console.writes.size(), 1u);
    // The size is needed because the literal holds zero bytes, at the first of which a plain
    // conversion would stop.
    EXPECT_EQ(console.writes[0], std::string("\xF5\x53\x47\x01\x09\x00\x00", 7));
}

TEST_F(SimConsoleTest, OverLimitFrameIsConsumedWholeAndRefused) {
    std::string payload(5000, 'a');
    std::string input = frame(42, payload) + "ok\r";
    // In pieces, as a socket would deliver it; the reply comes only after the last byte.
    for (size_t at = 0; at < input.size(); at += 700) {
        EXPECT_TRUE(console.writes.empty());
        console.feed(input.substr(at, 700));
        console.available();
    }
    EXPECT_EQ(console.drain(), "ok\r");
    EXPECT_TRUE(commands.empty());
    ASSERT_EQ(console.writes.size(), 1u);
    EXPECT_EQ(console.writes[0], frame(42, "rpc: command over 4096 bytes"));
}

TEST_F(SimConsoleTest, LargestFrameIsRun) {
    // Exactly at the limit, so an off-by-one in the length check would refuse it.
    std::string payload(SimConsole::COMMAND_MAX, 'b');
    std::string input = frame(1, payload);
    for (size_t at = 0; at < input.size(); at += 1000) {
        console.feed(input.substr(at, 1000));
        console.available();
    }
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], payload);
    ASSERT_EQ(console.writes.size(), 1u);
    // The echo is longer than a reply may be: "re:" and 1020 of the payload's letters make up the
    // 1023 characters.
    EXPECT_EQ(console.writes[0], frame(1, ("re:" + payload).substr(0, 1023)));
}

TEST_F(SimConsoleTest, TwoFramesInOneReadRunInOrder) {
    console.feed(frame(1, "first\r") + frame(2, "second\r\n"));
    EXPECT_EQ(console.available(), 0);
    EXPECT_EQ(commands, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(console.writes,
              (std::vector<std::string>{frame(1, "re:first"), frame(2, "re:second")}));
}

TEST_F(SimConsoleTest, FrameSpreadOverPollsRunsOnce) {
    std::string f = frame(6, "slow\r");
    // The frame has twelve bytes, each polled STALL_MS after the one before, so it takes eleven
    // times the limit in all. It still runs, because the limit counts from the last byte taken and
    // not from the frame's start.
    for (char c : f) {
        console.feed(std::string(1, c));
        EXPECT_EQ(console.available(), 0);
        fake_now += SimConsole::STALL_MS;  // at the limit, not over it
    }
    EXPECT_EQ(commands, std::vector<std::string>{"slow"});
}

TEST_F(SimConsoleTest, ReplyIsCutAt1023Characters) {
    console.feed(frame(8, "long"));
    console.drain();
    ASSERT_EQ(console.writes.size(), 1u);
    EXPECT_EQ(console.writes[0], frame(8, std::string(1023, 'x')));
}

TEST_F(SimConsoleTest, EmptyReplyStillGetsAFrame) {
    console.feed(frame(3, "silent"));
    console.drain();
    EXPECT_EQ(console.writes, std::vector<std::string>{frame(3, "")});
}

TEST_F(SimConsoleTest, StalledMarkerIsPassedOnAtTheNextPoll) {
    console.feed("\xF5\x53");
    // This poll takes the two bytes and holds them back as a possible marker; the stall time
    // counts from here.
    EXPECT_EQ(console.available(), 0);
    fake_now += SimConsole::STALL_MS + 1;
    EXPECT_EQ(console.drain(), "\xF5\x53");
    // The console is back in IDLE: a whole frame works again.
    console.feed(frame(1, "after"));
    console.drain();
    EXPECT_EQ(commands, std::vector<std::string>{"after"});
}

TEST_F(SimConsoleTest, StalledFrameIsDroppedAndItsRestIsText) {
    // Declares three payload bytes but brings none, which leaves the console waiting inside the
    // frame.
    console.feed(frame(5, "", 3));
    EXPECT_EQ(console.available(), 0);
    // The rest is already queued, but the console took nothing for over a second.
    console.feed("abc");
    fake_now += SimConsole::STALL_MS + 1;
    EXPECT_EQ(console.drain(), "abc");
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(console.writes.empty());
}

TEST_F(SimConsoleTest, PeekShowsOnlyPassThrough) {
    console.feed(frame(1, "x") + "q");
    // To reach the 'q', peek() has to work through the frame in front of it; the second call shows
    // that peeking consumes nothing.
    EXPECT_EQ(console.peek(), 'q');
    EXPECT_EQ(console.peek(), 'q');
    EXPECT_EQ(console.read(), 'q');
    EXPECT_EQ(console.peek(), -1);
    EXPECT_EQ(console.read(), -1);
}

TEST_F(SimConsoleTest, TextBeyondThePassBufferWaitsInsteadOfBeingLost) {
    std::string text;
    // The repeating alphabet makes a gap or a swap show up in the comparison.
    for (int i = 0; i < 7000; i++) text += char('a' + i % 26);
    std::string input = text + frame(2, "tail");
    for (size_t at = 0; at < input.size(); at += 1000) {
        console.feed(input.substr(at, 1000));
        console.available();
    }
    // The frame behind the text is reached once the line console has read the text.
    EXPECT_TRUE(commands.empty());
    // Reading frees room in the pass buffer, so the held-back text and then the frame are taken in
    // while drain() is still looping.
    EXPECT_EQ(console.drain(), text);
    EXPECT_EQ(commands, std::vector<std::string>{"tail"});
}
