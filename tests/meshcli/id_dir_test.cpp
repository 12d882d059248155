// The client's directory: identity and session files, their modes, and naming repeaters.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "CliError.h"
#include "FakeRng.h"
#include "IdDir.h"
#include "TempDir.h"

namespace meshcli {
namespace {

// The bytes 48, 85, 122, ...: distinct keys that stay the same from run to run.
FakeRng countingRng() {
    return FakeRng::counting(48, 37);
}

// Gives each test a temporary directory of its own, so no identity, session or heard file carries
// over from one test to the next. Tests build IdDir objects on _dir themselves; a second object on
// the same path shares only the files with the first, which is how they check what was really
// written.
class MeshcliIdDir : public ::testing::Test {
  protected:
    void SetUp() override { _dir = _tmp.host("id"); }

    static unsigned modeOf(const std::string &path) {
        struct stat st;
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A
        // failed stat gives 0, which matches none of the expected modes, so a missing file fails
        // the check.
        return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
    }
    static void writeFile(const std::string &path, const std::string &content) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the caller goes on. Existing content is truncated.
        std::ofstream(path, std::ios::binary) << content;
    }
    // From the third byte on, each byte holds its own index, so two of these keys can differ only
    // in the first two bytes. That lets the tests choose which hex prefixes collide: key(0xA1,
    // 0x20) starts with A12002.
    static PubKey key(uint8_t first, uint8_t second = 0) {
        PubKey k{};
        k[0] = first;
        k[1] = second;
        for (size_t i = 2; i < k.size(); i++) k[i] = uint8_t(i);
        return k;
    }

    TempDir _tmp{"meshcli-iddir"};
    std::string _dir;
};

TEST_F(MeshcliIdDir, IdentityIsCreatedPrivateAndReloaded) {
    IdDir dir(_dir);
    dir.open();
    EXPECT_EQ(modeOf(_dir), 0700u);
    FakeRng rng = countingRng();
    mesh::LocalIdentity first = dir.loadOrCreateIdentity(rng);
    std::string file = _dir + "/identity";
    EXPECT_EQ(modeOf(file), 0600u);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // 32 bytes of public key followed by 64 of private key.
    EXPECT_EQ(st.st_size, 96);
    EXPECT_NE(first.pub_key[0], 0x00);
    EXPECT_NE(first.pub_key[0], 0xFF);

    IdDir again(_dir);
    again.open();
    mesh::LocalIdentity second = again.loadOrCreateIdentity(rng);
    EXPECT_TRUE(second.matches(first));
    // The private half is compared too, as the public key alone would not show that it came back
    // intact.
    EXPECT_EQ(0, std::memcmp(second.prv_key, first.prv_key, sizeof first.prv_key));
}

TEST_F(MeshcliIdDir, BrokenIdentityFilesAreRefusedNotReplaced) {
    IdDir dir(_dir);
    dir.open();
    FakeRng rng = countingRng();
    mesh::LocalIdentity id = dir.loadOrCreateIdentity(rng);
    std::string file = _dir + "/identity";

    struct Case {
        const char *name;
        std::string content;
        const char *message;
    };
    // Rebuilds the file image by hand, public key first, so the cases below depend on this layout.
    std::string good(reinterpret_cast<const char *>(id.pub_key), 32);
    good.append(reinterpret_cast<const char *>(id.prv_key), 64);
    std::string mismatched = good;
    // Flips one bit of the public key. The length stays at 96, so only a check of the two keys
    // against each other can refuse this file.
    mismatched[5] ^= 0x40;
    const std::vector<Case> cases = {
        {"short", good.substr(0, 95), "expected 96 bytes"},
        {"long", good + "x", "expected 96 bytes"},
        {"keys that do not belong together", mismatched, "does not match"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, c.content);
        try {
            dir.loadOrCreateIdentity(rng);
            // Not fatal, so the remaining cases still run and the file is still compared below.
            ADD_FAILURE() << "accepted";
        } catch (const CliError &e) {
            EXPECT_EQ(e.status(), EXIT_ERROR);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        std::ifstream in(file, std::ios::binary);
        std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(left, c.content);  // never overwritten
    }
}

TEST_F(MeshcliIdDir, SessionsRoundTripAndStayPrivate) {
    IdDir dir(_dir);
    dir.open();
    // A file left wider by something else is narrowed when it is written.
    writeFile(_dir + "/sessions.json", "{\"sessions\": []}");
    ::chmod((_dir + "/sessions.json").c_str(), 0644);

    // The reference is still used after the save, to compare secrets, so nothing may be added to
    // dir.sessions in between.
    Session &s = dir.sessionFor(key(0x42));
    s.name = "alder";
    s.logged_in = true;
    s.secret.fill(0x5A);
    s.permissions = 3;
    s.is_admin = true;
    s.route_len = 0x42;  // two 2-byte hashes
    // Four bytes, as 0x42 calls for 2 × 2. A route that disagreed with its length would be dropped
    // on loading.
    s.route = {1, 2, 3, 4};
    s.last_timestamp = 1234567;
    dir.saveSessions();
    EXPECT_EQ(modeOf(_dir + "/sessions.json"), 0600u);

    IdDir again(_dir);
    again.open();
    ASSERT_EQ(again.sessions.size(), 1u);
    const Session &r = again.sessions[0];
    EXPECT_EQ(r.key, key(0x42));
    EXPECT_EQ(r.name, "alder");
    EXPECT_TRUE(r.logged_in);
    EXPECT_EQ(r.secret, s.secret);
    EXPECT_TRUE(r.is_admin);
    EXPECT_EQ(r.route_len, 0x42);
    EXPECT_EQ(r.route, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(r.last_timestamp, 1234567u);
}

TEST_F(MeshcliIdDir, ALoggedOutSessionKeepsNoSecret) {
    IdDir dir(_dir);
    dir.open();
    Session &s = dir.sessionFor(key(0x42));
    // The secret is filled in although the session is logged out, so that a save which wrote it
    // regardless would show up as 5A5A in the hex text.
    s.secret.fill(0x5A);
    s.logged_in = false;
    s.last_timestamp = 99;
    dir.saveSessions();
    std::ifstream in(_dir + "/sessions.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("5A5A"), std::string::npos);
    IdDir again(_dir);
    again.open();
    EXPECT_FALSE(again.sessions.at(0).logged_in);
    // The timestamp has to outlive the logout; only the secret is left out.
    EXPECT_EQ(again.sessions.at(0).last_timestamp, 99u);
}

TEST_F(MeshcliIdDir, RouteThatDoesNotMatchItsLengthIsDropped) {
    IdDir dir(_dir);
    dir.open();
    // The 64 digits make a valid 32-byte key, and route_len 2 asks for two bytes where "01" holds
    // one. The length mismatch is therefore the only thing wrong with the entry.
    writeFile(_dir + "/sessions.json", "{\"sessions\":[{\"key\":\"" + std::string(64, 'A') +
                                           "\",\"route_len\":2,\"route\":\"01\"}]}");
    dir.open();
    // Only the route is given up: the session itself is still loaded, or at(0) would throw.
    EXPECT_EQ(dir.sessions.at(0).route_len, ROUTE_UNKNOWN);
}

TEST_F(MeshcliIdDir, MalformedFilesAreClearErrors) {
    IdDir dir(_dir);
    dir.open();
    // In order: text that is not JSON, a key of 4 hex digits instead of 64, a session without a
    // key, and a route that is not hex. Unlike a route of the wrong length, these stop open() with
    // an error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"heard.json", "{not json"},
        {"heard.json", "{\"repeaters\":[{\"key\":\"1234\"}]}"},
        {"sessions.json", "{\"sessions\":[{\"name\":\"no key\"}]}"},
        {"sessions.json",
         "{\"sessions\":[{\"key\":\"" + std::string(64, 'A') + "\",\"route\":\"xyz\"}]}"},
    };
    for (const auto &[file, content] : cases) {
        SCOPED_TRACE(content);
        // Both files go before each case, so a bad file left by the previous one cannot cause the
        // error that is expected here.
        std::remove((_dir + "/heard.json").c_str());
        std::remove((_dir + "/sessions.json").c_str());
        writeFile(_dir + "/" + file, content);
        try {
            dir.open();
            ADD_FAILURE() << "accepted";
        } catch (const CliError &e) {
            EXPECT_EQ(e.status(), EXIT_ERROR);
            // The message has to name the file, so that the user knows which one to repair.
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
}

TEST_F(MeshcliIdDir, ResolvesNamesPrefixesAndKeys) {
    IdDir dir(_dir);
    dir.open();
    auto heard = [&](PubKey k, const char *name) {
        HeardRepeater h;
        h.key = k;
        h.name = name;
        dir.rememberHeard(h);
    };
    // The set is built for collisions: two names that differ only in case and whose keys share the
    // first byte A1, and two different keys both named birch.
    heard(key(0xA1, 0x10), "alder");
    heard(key(0xA1, 0x20), "Alder");
    heard(key(0xB2), "birch");
    heard(key(0xB3), "birch");
    heard(key(0xC4), "cedar");
    // Never passed to heard(), so its prefix D5 finds nothing while its full key still resolves.
    PubKey unheard = key(0xD5);

    struct Case {
        std::string query;
        // Empty when resolve() must throw; status and message are looked at only in that case.
        std::optional<PubKey> key;
        int status;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"alder", key(0xA1, 0x10), 0, ""},  // exact name before the case-folded one
        {"Alder", key(0xA1, 0x20), 0, ""},
        {"CEDAR", key(0xC4), 0, ""},
        {"c4", key(0xC4), 0, ""},
        {"A120", key(0xA1, 0x20), 0, ""},
        {"a1", std::nullopt, EXIT_NOT_FOUND, "ambiguous"},
        {"birch", std::nullopt, EXIT_NOT_FOUND, "ambiguous"},
        {"b3", key(0xB3), 0, ""},
        {"nosuch", std::nullopt, EXIT_NOT_FOUND, "has been heard"},
        {"D5", std::nullopt, EXIT_NOT_FOUND, "has been heard"},
        // A full key is taken as it is, heard or not; in lower case too.
        {toHexString(unheard.data(), unheard.size()), unheard, 0, ""},
        {"d500" + toHexString(unheard.data() + 2, unheard.size() - 2), unheard, 0, ""},
        {"", std::nullopt, EXIT_USAGE, "name the repeater"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        try {
            PubKey got = dir.resolve(c.query);
            // Reached only when resolve() returned. The check must be fatal, because the next line
            // dereferences the optional.
            ASSERT_TRUE(c.key) << "resolved but should fail";
            EXPECT_EQ(got, *c.key);
        } catch (const CliError &e) {
            EXPECT_FALSE(c.key) << e.what();
            EXPECT_EQ(e.status(), c.status);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Follows one directory through the fallbacks: a single repeater is taken, two are ambiguous, and
// a logged-in session then decides between them.
TEST_F(MeshcliIdDir, EmptyQueryMeansTheOnlySessionElseTheOnlyRepeater) {
    IdDir dir(_dir);
    dir.open();
    HeardRepeater h;
    h.key = key(0x11);
    dir.rememberHeard(h);
    EXPECT_EQ(dir.resolve(""), key(0x11));
    h.key = key(0x22);
    dir.rememberHeard(h);
    EXPECT_THROW(dir.resolve(""), CliError);
    dir.sessionFor(key(0x22)).logged_in = true;
    EXPECT_EQ(dir.resolve(""), key(0x22));
    // Session entries that are not logged in do not count, so 0x22 is still the only candidate.
    dir.sessionFor(key(0x33)).logged_in = false;  // a counter only, no session
    EXPECT_EQ(dir.resolve(""), key(0x22));
}

TEST_F(MeshcliIdDir, HearingAgainKeepsWhatTheNewHearingLacks) {
    IdDir dir(_dir);
    dir.open();
    HeardRepeater first;
    first.key = key(0x42);
    first.name = "alder";
    first.node_type = 2;
    first.has_position = true;
    first.lat_e6 = 51000000;
    first.lon_e6 = -1000000;
    first.path_len = 0;
    first.heard_at = 1000;
    dir.rememberHeard(first);

    // A relayed copy a minute later: the direct route stays.
    HeardRepeater relayed = first;
    relayed.path_len = 2;
    relayed.path = {7, 8};
    // 60 seconds after the direct copy: recent enough for the shorter route to win, while the
    // hearing time still moves on.
    relayed.heard_at = 1060;
    relayed.snr_db = -3;
    dir.rememberHeard(relayed);
    EXPECT_EQ(dir.findHeard(key(0x42))->path_len, 0);
    EXPECT_EQ(dir.findHeard(key(0x42))->heard_at, 1060u);

    // A discovery answer: no name, no position, no path of its own.
    HeardRepeater discovered;
    discovered.key = key(0x42);
    // ROUTE_UNKNOWN marks the route as missing, unlike 0, which is a direct route. The merge must
    // keep the stored route here.
    discovered.path_len = ROUTE_UNKNOWN;
    discovered.heard_at = 1100;
    dir.rememberHeard(discovered);
    const HeardRepeater *h = dir.findHeard(key(0x42));
    EXPECT_EQ(h->name, "alder");
    EXPECT_TRUE(h->has_position);
    EXPECT_EQ(h->lat_e6, 51000000);
    EXPECT_EQ(h->path_len, 0);
    EXPECT_EQ(h->node_type, 2);

    // Much later, the relayed route replaces the old direct one.
    relayed.heard_at = 5000;
    // At 5000 the direct copy is 4000 seconds old and the latest hearing 3900, so the stored
    // direct route no longer outranks a longer one. The test fixes no exact limit, only that 60
    // seconds is within it and this is beyond it.
    dir.rememberHeard(relayed);
    EXPECT_EQ(dir.findHeard(key(0x42))->path_len, 2);
    EXPECT_EQ(dir.findHeard(key(0x42))->path, (Bytes{7, 8}));
    // All the hearings had the same key, so they were merged into one entry.
    EXPECT_EQ(dir.heard.size(), 1u);

    dir.saveHeard();
    IdDir again(_dir);
    again.open();
    ASSERT_EQ(again.heard.size(), 1u);
    EXPECT_EQ(again.heard[0].name, "alder");
    EXPECT_EQ(again.heard[0].path, (Bytes{7, 8}));
    // A negative longitude checks that the sign survives the trip through the file.
    EXPECT_EQ(again.heard[0].lon_e6, -1000000);
}

}  // namespace
}  // namespace meshcli
