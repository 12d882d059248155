// The repeater program: the process-wide objects, start-up and the main loop.
#include <Arduino.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ArduinoHelpers.h"
#include "IdentityStore.h"
#include "MyMesh.h"
#include "PortduinoMeshFS.h"
#include "RadioControl.h"
#include "SimpleMeshTables.h"
#include "Utils.h"
#include "console/console_command.h"
#include "idle.h"
#include "target.h"

// The node's group of objects; the board's group (target.cpp) is built after it. The node
// only records references at construction, so those objects need not exist yet.
SimpleMeshTables tables;
StdRNG fast_rng;
static ArduinoMillis *millis_clock = new ArduinoMillis();
static RadioControlFor<CustomSX1262Wrapper> radio_control(radio_driver);
MyMesh the_mesh(board, radio_driver, *millis_clock, fast_rng, rtc_clock, tables, radio_control,
                sensors);

static const unsigned long long POWERSAVING_FIRSTSLEEP_SECS = 120;

// The console line being typed; kept across passes.
static char command[160];

[[noreturn]] static void halt() {
    // What was said last (the reason for stopping) must reach a redirected output before the
    // node goes quiet for good.
    SimSerialPort.flush();
    Serial.flush();
    std::fflush(stdout);
    // Nothing more will happen: wait without using the processor.
    for (;;) velk_idle(0x7FFFFFFF);
}

// A kill during a save leaves the new content's temporary beside the file (the file itself is
// intact). Nothing else would ever remove it, and it may hold secrets (the admin password).
static void removeStaleTemporaries() {
    int removed = MeshFS.removeStaleTemporaries();
    if (removed > 0) log_i("MeshFS: removed %d stale temporary file(s)", removed);
}

// TILVAR_COUNTERS=<file>: the receive path's counters (wrapper and dispatcher), rewritten about
// once a second, so that a run can account for every frame the chip delivered. Stack buffers
// and plain descriptors only: nothing is allocated.
static void dumpCounters() {
    static const char *path = std::getenv("TILVAR_COUNTERS");
    static uint64_t next_at = 0;
    if (path == nullptr || *path == 0) return;
    uint64_t now = millis();
    if (now < next_at) return;
    next_at = now + 1000;
    const mesh::Dispatcher::RecvCounters &d = the_mesh.getRecvCounters();
    char text[512];
    int n = std::snprintf(
        text, sizeof(text),
        "{\"radio_events\":%u,\"radio_empty\":%u,\"radio_read\":%u,\"radio_read_errors\":%u,"
        "\"radio_sent\":%u,\"frames\":%u,\"parsed\":%u,\"pool_empty\":%u,"
        "\"unparsable\":%u,\"held\":%u,\"flood_rx\":%u,\"direct_rx\":%u,\"flood_tx\":%u,"
        "\"direct_tx\":%u,\"tx_timeouts\":%u}\n",
        unsigned(radio_driver.getRecvEvents()), unsigned(radio_driver.getRecvEmpty()),
        unsigned(radio_driver.getPacketsRecv()), unsigned(radio_driver.getPacketsRecvErrors()),
        unsigned(radio_driver.getPacketsSent()), unsigned(d.frames), unsigned(d.parsed),
        unsigned(d.pool_empty), unsigned(d.unparsable), unsigned(d.held),
        unsigned(the_mesh.getNumRecvFlood()), unsigned(the_mesh.getNumRecvDirect()),
        unsigned(the_mesh.getNumSentFlood()), unsigned(the_mesh.getNumSentDirect()),
        unsigned(d.tx_timeouts));
    char tmp[PATH_MAX];
    if (n <= 0 || size_t(n) >= sizeof(text) ||
        std::snprintf(tmp, sizeof(tmp), "%s.tmp", path) >= int(sizeof(tmp)))
        return;
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = ::write(fd, text, size_t(n)) == n;
    if (::close(fd) == 0 && ok) ::rename(tmp, path);
}

bool simConsoleCommand(const char *line, char *reply) {
    static char buf[4097];
    std::strncpy(buf, line, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = 0;
    the_mesh.handleCommand(0, buf, reply);
    return true;
}

void setup() {
    SimSerialPort.begin(115200);
    delay(1000);

    board.setFilesystemRoot(MeshFS.root());
    board.begin();

    if (!radio_init()) halt();
    fast_rng.begin(radio_driver.getRngSeed());

    MeshFS.begin();
    removeStaleTemporaries();
    IdentityStore store(MeshFS, "/identity");
    if (!store.loadValid("_main", the_mesh.self_id)) {
        the_mesh.self_id = radio_new_identity();
        for (int tries = 0; tries < 10 && (the_mesh.self_id.pub_key[0] == 0x00 ||
                                           the_mesh.self_id.pub_key[0] == 0xFF);
             tries++) {
            the_mesh.self_id = radio_new_identity();
        }
        store.save("_main", the_mesh.self_id);
    }

    // On the core's output, so the process log names the node even with a TCP console.
    Serial.print("Repeater ID: ");
    char id_hex[2 * mesh::PUB_KEY_BYTES + 1];
    mesh::Utils::toHex(id_hex, the_mesh.self_id.pub_key, mesh::PUB_KEY_BYTES);
    Serial.println(id_hex);
    Serial.flush();

    command[0] = 0;
    sensors.begin();
    the_mesh.setConsole(&SimSerialPort);
    the_mesh.begin(&MeshFS);
    the_mesh.sendSelfAdvertisement(16000, false);
    board.onBootComplete();
}

void loop() {
    size_t len = std::strlen(command);
    while (SimSerialPort.available() && len < sizeof(command) - 1) {
        int c = SimSerialPort.read();
        if (c < 0) break;
        if (c == '\n') continue;
        command[len++] = char(c);
        command[len] = 0;
        SimSerialPort.print(char(c));
        if (c == '\r') break;
    }
    bool complete = len == sizeof(command) - 1 || (len > 0 && command[len - 1] == '\r');
    if (complete) {
        SimSerialPort.print('\n');
        if (command[len - 1] == '\r') command[len - 1] = 0;
        char reply[160];
        reply[0] = 0;
        the_mesh.handleCommand(0, command, reply);
        if (reply[0]) {
            SimSerialPort.print("  -> ");
            SimSerialPort.println(reply);
        }
        command[0] = 0;
    }

    the_mesh.loop();
    sensors.loop();
    rtc_clock.tick();
    dumpCounters();

    if (the_mesh.getNodePrefs()->powersaving_enabled && !the_mesh.hasPendingWork() &&
        the_mesh.millisHasNowPassed(POWERSAVING_FIRSTSLEEP_SECS * 1000)) {
        board.sleep(30);
    }
    // A second typed line that arrived with the first is taken on the next pass, at once.
    uint64_t wait_ms = the_mesh.millisUntilDue(5000);
    if (SimSerialPort.available()) wait_ms = 0;
    board.idle(uint32_t(wait_ms));
}
