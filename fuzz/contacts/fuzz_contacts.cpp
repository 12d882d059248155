// The access-list loader on arbitrary "/s_contacts" content: every file must load without
// faults into a list that keeps the loader's promises, and saving it must give a file that
// loads back to the same list.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ClientACL.h"
#include "FakeRng.h"
#include "Identity.h"
#include "TempDir.h"
#include "portduino/PortduinoMeshFS.h"

namespace {

struct Harness {
    // In memory where there is one: every save syncs the file and its directory.
    TempDir root{"tilvar-fuzz-contacts", TempDir::memoryParent()};
    std::string file = root.host(ClientACL::FILE_PATH);
    PortduinoMeshFS fs;
    mesh::LocalIdentity self;
    ClientACL loaded;
    ClientACL reloaded;

    Harness() {
        fs.mountpoint(root.path().c_str());
        std::vector<uint8_t> seed(256);
        for (size_t i = 0; i < seed.size(); i++) seed[i] = uint8_t(0x5A + i);
        FakeRng rng;
        rng.setPattern(seed);
        self = mesh::LocalIdentity(&rng);
    }
};

Harness &harness() {
    static Harness h;
    return h;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void putFile(const char *path, const uint8_t *data, size_t size) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0);
    check(::write(fd, data, size) == ssize_t(size));
    ::close(fd);
}

bool sameEntry(const ClientInfo &a, const ClientInfo &b) {
    return a.id.matches(b.id) && a.permissions == b.permissions &&
           a.extra.room.sync_since == b.extra.room.sync_since && a.out_path_len == b.out_path_len &&
           std::memcmp(a.out_path, b.out_path, sizeof(a.out_path)) == 0 &&
           std::memcmp(a.shared_secret, b.shared_secret, sizeof(a.shared_secret)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Harness &h = harness();
    putFile(h.file.c_str(), data, size);

    h.loaded.load(&h.fs, h.self);
    const int n = h.loaded.getNumClients();
    check(n >= 0 && n <= ClientACL::MAX_CLIENTS);
    check(size_t(n) <= size / ClientACL::RECORD_BYTES);
    for (int i = 0; i < n; i++) {
        const ClientInfo *c = h.loaded.getClientByIdx(i);
        check(c->out_path_len == ClientInfo::OUT_PATH_UNKNOWN ||
              mesh::Packet::isValidPathLen(c->out_path_len));
        check(c->last_timestamp == 0 && c->last_activity == 0);
        // Keys are unique: the lookup finds every entry at its own index.
        check(h.loaded.getClient(c->id.pub_key, mesh::PUB_KEY_BYTES) == c);
    }
    if (n > 0) {
        // Never the stored secret: the agreement with the key (one entry, it is costly).
        const ClientInfo *c = h.loaded.getClientByIdx(n - 1);
        uint8_t secret[mesh::SECRET_BYTES];
        h.self.calcSharedSecret(secret, c->id);
        check(std::memcmp(secret, c->shared_secret, sizeof(secret)) == 0);
    }

    // Saved and loaded again: the same list without the plain guests.
    check(h.loaded.save(&h.fs));
    h.reloaded.load(&h.fs, h.self);
    int j = 0;
    for (int i = 0; i < n; i++) {
        const ClientInfo *c = h.loaded.getClientByIdx(i);
        if (c->permissions == 0) continue;
        check(j < h.reloaded.getNumClients());
        check(sameEntry(*c, *h.reloaded.getClientByIdx(j)));
        j++;
    }
    check(j == h.reloaded.getNumClients());
    return 0;
}
