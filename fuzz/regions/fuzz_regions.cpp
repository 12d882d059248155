// The region file loader on arbitrary bytes: loading must stay in bounds, the exports must
// end (whatever ids and parents the file holds) and a saved table must load back the same.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <Stream.h>

#include "MemStream.h"
#include "RegionMap.h"
#include "TempDir.h"
#include "portduino/PortduinoMeshFS.h"

namespace {

// One root for the whole run, on a memory file system when there is one.
PortduinoMeshFS &root() {
    static TempDir dir("tilvar-fuzz-regions", TempDir::memoryParent());
    static PortduinoMeshFS fs;
    static bool mounted = false;
    if (!mounted) {
        fs.mountpoint(dir.path().c_str());
        mounted = true;
    }
    return fs;
}

void writeFile(PortduinoMeshFS &fs, const char *path, const uint8_t *data, size_t size) {
    fs::File f = fs.open(path, "w");
    if (!f || f.write(data, size) != size) std::abort();
    f.close();
}

std::string exportAll(RegionMap &map) {
    MemStream c;
    map.exportTo(c);
    // Each region at most once: an indent of at most one space per region, a name of at most
    // 30 bytes (stored names may hold any byte, line feeds too), "^", " F" and a line feed.
    size_t entries = size_t(map.getCount()) + 1;
    if (c.output.size() > entries * (entries + 30 + 4)) std::abort();
    char names[512];
    int n = map.exportNamesTo(names, sizeof(names), REGION_DENY_FLOOD, false);
    if (n < 0 || size_t(n) >= sizeof(names) || size_t(n) != std::strlen(names)) std::abort();
    n = map.exportNamesTo(names, 20, REGION_DENY_FLOOD, true);
    if (n < 0 || n >= 20) std::abort();
    char small[64];
    if (map.exportTo(small, sizeof(small)) >= sizeof(small)) std::abort();
    return c.output + "|" + names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PortduinoMeshFS &fs = root();
    writeFile(fs, "/regions2", data, size);

    TransportKeyStore keys;
    RegionMap map(keys);
    bool ok = map.load(fs);
    std::string shown = exportAll(map);
    for (int i = 0; i < map.getCount(); i++) {
        RegionEntry *r = map.findByNamePrefix("");
        if (r == nullptr || strnlen(r->name, sizeof(r->name)) >= sizeof(r->name)) std::abort();
    }
    map.findByNamePrefix("a");
    map.getHomeRegion();
    map.getDefaultRegion();

    if (ok) {
        if (!map.save(fs, "/copy")) std::abort();
        RegionMap back(keys);
        if (!back.load(fs, "/copy")) std::abort();
        if (back.getCount() != map.getCount() || back.getNextId() != map.getNextId()) std::abort();
        if (exportAll(back) != shown) std::abort();
    }
    // Editing a damaged table must be as safe as reading it.
    map.putRegion("fuzz", 0);
    if (RegionEntry *r = map.findByName("fuzz")) map.removeRegion(*r);
    exportAll(map);
    return 0;
}
