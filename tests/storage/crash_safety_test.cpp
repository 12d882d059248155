#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "CommonCLIPrefs.h"
#include "IdentityStore.h"
#include "NodePrefs.h"
#include "RegionMap.h"
#include "StorageFixture.h"

// A child process saves a file over and over, alternating two contents, and is killed at a
// random moment. Whatever the moment, the file must hold one of the two contents in full.

namespace {

struct Subject {
    const char *name;
    const char *path;
    // Saves version v (0 or 1) of the content; false when the save failed.
    std::function<bool(PortduinoMeshFS &, int v)> save;
};

void fillPrefs(NodePrefs &p, int v) {
    p.setDefaults();
    if (v == 1) {
        std::strcpy(p.node_name, "SecondVersionName");
        std::memset(p.owner_info, 'o', sizeof(p.owner_info) - 1);
        p.sf = 12;
    }
}

mesh::LocalIdentity identity(int v) {
    mesh::LocalIdentity id;
    std::memset(id.pub_key, 0x10 + v, sizeof(id.pub_key));
    std::memset(id.prv_key, 0x20 + v, sizeof(id.prv_key));
    return id;
}

std::vector<Subject> subjects() {
    return {
        {"prefs", "/prefs.json",
         [](PortduinoMeshFS &fs, int v) {
             NodePrefs p;
             fillPrefs(p, v);
             CommonCLIPrefs saver(p);
             return saver.savePrefs(fs);
         }},
        {"identity", "/identity/_main.id",
         [](PortduinoMeshFS &fs, int v) {
             return IdentityStore(fs, "/identity").save("_main", identity(v));
         }},
        {"regions", "/regions2",
         [](PortduinoMeshFS &fs, int v) {
             TransportKeyStore keys;
             RegionMap map(keys);
             for (int i = 0; i < (v == 0 ? 2 : 20); i++) {
                 map.putRegion(("r" + std::to_string(i)).c_str(), 0);
             }
             return map.save(fs);
         }},
    };
}

}  // namespace

TEST(CrashSafetyTest, KilledSavesLeaveTheOldOrTheNewFileWhole) {
    std::mt19937 rng(12345);
    for (const Subject &s : subjects()) {
        // The two complete contents the file may hold.
        std::string versions[2];
        for (int v = 0; v < 2; v++) {
            MeshRoot ref;
            ASSERT_TRUE(s.save(ref.fs, v)) << s.name;
            versions[v] = ref.slurp(s.path);
        }
        ASSERT_NE(versions[0], versions[1]);

        MeshRoot root;
        ASSERT_TRUE(s.save(root.fs, 0));
        int seen[2] = {0, 0};
        for (int round = 0; round < 300; round++) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                for (int i = 1;; i++) s.save(root.fs, i % 2);
            }
            std::uniform_int_distribution<int> delay_us(0, 4000);
            ::usleep(useconds_t(delay_us(rng)));
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);

            std::string now = root.slurp(s.path);
            bool whole = now == versions[0] || now == versions[1];
            ASSERT_TRUE(whole) << s.name << " round " << round << ": " << now.size() << " bytes";
            seen[now == versions[1] ? 1 : 0]++;
        }
        // Both contents turned up, so kills did land between completed saves as well.
        EXPECT_GT(seen[0], 0) << s.name;
        EXPECT_GT(seen[1], 0) << s.name;
    }
}

TEST(CrashSafetyTest, KilledPrefsSavesAlwaysReadBack) {
    MeshRoot root;
    NodePrefs p;
    fillPrefs(p, 0);
    CommonCLIPrefs saver(p);
    ASSERT_TRUE(saver.savePrefs(root.fs));
    std::mt19937 rng(777);
    for (int round = 0; round < 200; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 1;; i++) {
                fillPrefs(p, i % 2);
                p.bridge_delay = uint16_t(i);
                saver.savePrefs(root.fs);
            }
        }
        ::usleep(useconds_t(std::uniform_int_distribution<int>(0, 3000)(rng)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

        NodePrefs back;
        fs::File f = root.fs.open("/prefs.json", "r");
        ASSERT_TRUE(bool(f)) << round;
        EXPECT_TRUE(back.loadSerial(f)) << round;
    }
}

// A node killed while it saves, again and again, as an operator's "set" commands would be: the
// child acknowledges each setting once its save returned, the parent kills it after a number of
// acknowledgements that varies from round to round, then does what the next start does.
// Afterwards no temporary is left, the file reads back whole, and it holds at least the last
// acknowledged setting (possibly the next one, saved but not yet acknowledged).
TEST(CrashSafetyTest, KilledSavesLeaveNoTemporaryAfterTheNextStartAndLoseNoAcknowledgedSetting) {
    MeshRoot root;
    NodePrefs p;
    fillPrefs(p, 0);
    CommonCLIPrefs saver(p);
    ASSERT_TRUE(saver.savePrefs(root.fs));
    uint16_t acknowledged = 0;
    int rounds_with_leftovers = 0;
    for (int round = 0; round < 200; round++) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const uint16_t first = uint16_t(acknowledged + 1);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            for (uint16_t v = first;; v++) {
                p.bridge_delay = v;
                if (!saver.savePrefs(root.fs)) _exit(3);
                if (::write(fds[1], &v, sizeof v) != sizeof v) _exit(4);
            }
        }
        ::close(fds[1]);
        const int wanted = 1 + round % 5;
        for (int got = 0; got < wanted; got++) {
            uint16_t v = 0;
            ASSERT_EQ(::read(fds[0], &v, sizeof v), ssize_t(sizeof v)) << round;
            acknowledged = v;
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Acknowledgements the child gave before the kill landed count as well.
        for (uint16_t v = 0; ::read(fds[0], &v, sizeof v) == ssize_t(sizeof v);) acknowledged = v;
        ::close(fds[0]);

        if (root.listing() != "prefs.json") rounds_with_leftovers++;
        PortduinoMeshFS next_start;
        next_start.mountpoint(root.path().c_str());
        next_start.removeStaleTemporaries();
        ASSERT_EQ(root.listing(), "prefs.json") << "round " << round;

        NodePrefs back;
        fs::File f = root.fs.open("/prefs.json", "r");
        ASSERT_TRUE(bool(f)) << round;
        ASSERT_TRUE(back.loadSerial(f)) << round;
        ASSERT_GE(back.bridge_delay, acknowledged) << "round " << round;
        ASSERT_LE(back.bridge_delay, acknowledged + 1) << "round " << round;
        acknowledged = back.bridge_delay;
    }
    std::printf("rounds that left a temporary behind: %d of 200\n", rounds_with_leftovers);
}
