/*
 * Keeps the region tree in a flat table, finds the region a packet belongs to, and converts the
 * table to and from its binary file and to text. Regions refer to each other by id, with the
 * wildcard as id 0 outside the table, so shifting entries does not disturb the links. Pointers
 * returned by the lookups do point into the table, and after a removal they may show a different
 * region. Changes stay in memory until save() is called.
 */
#include "RegionMap.h"

#include <cstring>

#include "BufStream.h"
#include "TxtDataHelpers.h"
#include "portduino/PortduinoMeshFS.h"

namespace {

constexpr const char *DEFAULT_PATH = "/regions2";
// Header layout: bytes 0-2 are written as zero and ignored on load, then come the default id at 3,
// the home id at 5, the wildcard's flags at 7 and the next id at 8.
constexpr size_t HEADER_BYTES = 10;
// Record layout: id at 0, parent at 2, the 31-byte name at 4 to 34 and flags at 35. The remaining
// 128 bytes are written as zero and ignored on load.
constexpr size_t RECORD_BYTES = 164;
constexpr size_t NAME_BYTES = sizeof(RegionEntry::name);

// Writing byte by byte keeps the file the same whatever the host's byte order.
void putLE16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

uint16_t getLE16(const uint8_t *p) {
    return uint16_t(p[0] | (p[1] << 8));
}

}  // namespace

RegionMap::RegionMap(TransportKeyStore &store)
    : _store(&store), next_id(1), home_id(0), default_id(0), num_regions(0), regions{} {
    wildcard = RegionEntry{};
    wildcard.id = 0;
    wildcard.parent = 0;
    wildcard.flags = 0;
    StrHelper::strncpy(wildcard.name, "*", sizeof(wildcard.name));
}

bool RegionMap::is_name_char(char c) {
    // Without the unsigned conversion, UTF-8 bytes from 0x80 up would be negative where char is
    // signed, and would fail the last test. Since "*" and "," are refused, putRegion() cannot
    // create a second wildcard or a name that breaks the comma-separated export.
    uint8_t b = uint8_t(c);
    return b == '#' || b == '$' || b == '-' || (b >= '0' && b <= '9') || b > 0x40;
}

RegionEntry *RegionMap::putRegion(const char *name, uint16_t parent_id, uint16_t id) {
    for (const char *p = name; *p; p++) {
        if (!is_name_char(*p)) return nullptr;
    }
    RegionEntry *found = findByName(name);
    // For a known name only the parent changes; the `id` argument, the flags and the stored
    // spelling are not touched.
    if (found != nullptr) {
        if (parent_id == found->id) return nullptr;
        found->parent = parent_id;
        return found;
    }
    if (num_regions >= MAX_REGIONS) return nullptr;
    // Id 0 is the wildcard's; a counter that has wrapped (only after a damaged file with id
    // 0xFFFF) must not hand it out.
    if (id == 0 && next_id == 0) return nullptr;
    RegionEntry &e = regions[num_regions];
    e = RegionEntry{};
    e.flags = REGION_DENY_FLOOD;
    // A given id does not advance next_id, so a caller that supplies ids has to keep them below
    // the counter, for instance by calling resetFrom() first.
    e.id = id != 0 ? id : next_id++;
    e.parent = parent_id;
    StrHelper::strncpy(e.name, name, sizeof(e.name));
    num_regions++;
    return &e;
}

// Matches by id, so `entry` may be a copy. If it refers into the table, it shows the following
// region after a successful removal and must not be used as the old one. home_id and default_id
// are not adjusted.
bool RegionMap::removeRegion(const RegionEntry &entry) {
    if (entry.isWildcard()) return false;
    for (int i = 0; i < num_regions; i++) {
        // Refusing a region with children keeps them from pointing at a parent that is gone.
        if (regions[i].parent == entry.id) return false;
    }
    for (int i = 0; i < num_regions; i++) {
        if (regions[i].id != entry.id) continue;
        // The source and target ranges overlap, which memcpy does not allow. For the last entry
        // the length is 0.
        std::memmove(&regions[i], &regions[i + 1],
                     sizeof(RegionEntry) * size_t(num_regions - i - 1));
        num_regions--;
        return true;
    }
    return false;
}

// "#eu" and "eu" name the same region, because the mark is skipped on both sides.
RegionEntry *RegionMap::findByName(const char *name) {
    if (std::strcmp(name, "*") == 0) return &wildcard;
    const char *want = skip_hash(name);
    for (int i = 0; i < num_regions; i++) {
        if (std::strcmp(skip_hash(regions[i].name), want) == 0) return &regions[i];
    }
    return nullptr;
}

RegionEntry *RegionMap::findByNamePrefix(const char *prefix) {
    if (std::strcmp(prefix, "*") == 0) return &wildcard;
    const char *want = skip_hash(prefix);
    size_t len = std::strlen(want);
    RegionEntry *partial = nullptr;
    for (int i = 0; i < num_regions; i++) {
        const char *n = skip_hash(regions[i].name);
        if (std::strcmp(n, want) == 0) return &regions[i];
        // The scan goes on after a partial hit because an exact name may follow. With "eu-north"
        // and "eu-south" in the table, "eu" gives "eu-south", but a region named "eu" wins
        // wherever it stands.
        if (std::strncmp(n, want, len) == 0) partial = &regions[i];
    }
    return partial;
}

// Id 0 resolves to the wildcard, so a home_id of 0 makes the wildcard the home region rather than
// giving null.
RegionEntry *RegionMap::findById(uint16_t id) {
    if (id == 0) return &wildcard;
    for (int i = 0; i < num_regions; i++) {
        if (regions[i].id == id) return &regions[i];
    }
    return nullptr;
}

void RegionMap::resetFrom(const RegionMap &other) {
    num_regions = 0;
    next_id = other.next_id;
}

// next_id is kept, so regions added later do not reuse the ids of the cleared ones.
bool RegionMap::clear() {
    num_regions = 0;
    return true;
}

// Returns the number of keys written to dest, which must have room for max_num. A "$" name may
// yield several keys from the store, other names exactly one.
int RegionMap::getTransportKeysFor(const RegionEntry &entry, TransportKey dest[], int max_num) {
    if (max_num <= 0) return 0;
    if (entry.name[0] == '$') return _store->loadKeysFor(entry.id, dest, max_num);
    if (entry.name[0] == '#') {
        _store->getAutoKeyFor(entry.id, entry.name, dest[0]);
        return 1;
    }
    // One byte longer than the name field: "#", up to 30 name characters and the terminator make
    // 32. Adding the mark makes "eu" and "#eu" hash the same text.
    char hashed[NAME_BYTES + 1];
    hashed[0] = '#';
    StrHelper::strncpy(&hashed[1], entry.name, NAME_BYTES);
    _store->getAutoKeyFor(entry.id, hashed, dest[0]);
    return 1;
}

RegionEntry *RegionMap::findMatch(const mesh::Packet *packet, uint8_t mask) {
    for (int i = 0; i < num_regions; i++) {
        RegionEntry &e = regions[i];
        if ((e.flags & mask) != 0) continue;
        // At most four keys of a region are tried, even if the store holds more.
        TransportKey keys[4];
        int n = getTransportKeysFor(e, keys, 4);
        for (int k = 0; k < n; k++) {
            if (keys[k].calcTransportCode(packet) == packet->transport_codes[0]) return &e;
        }
    }
    return nullptr;
}

bool RegionMap::load(PortduinoMeshFS &fs, const char *path) {
    if (path == nullptr) path = DEFAULT_PATH;
    if (!fs.exists(path)) return false;
    fs::File f = fs.open(path, "r");
    if (!f) return false;

    // Reached only once the file is open. From here the old table is gone, so a damaged file
    // returns false with the records read so far, or with none if the header is short.
    num_regions = 0;
    next_id = 1;
    home_id = 0;
    default_id = 0;

    uint8_t buf[RECORD_BYTES];
    bool ok = f.read(buf, HEADER_BYTES) == HEADER_BYTES;
    if (ok) {
        default_id = getLE16(&buf[3]);
        home_id = getLE16(&buf[5]);
        wildcard.flags = buf[7];
        next_id = getLE16(&buf[8]);
    }
    while (ok && num_regions < MAX_REGIONS) {
        // Reading one byte first tells a proper end of file, with 0 bytes left, from a record that
        // was cut short, which is an error.
        if (f.read(buf, 1) == 0) break;
        if (f.read(&buf[1], RECORD_BYTES - 1) != RECORD_BYTES - 1) {
            ok = false;
            break;
        }
        RegionEntry &e = regions[num_regions++];
        e.id = getLE16(&buf[0]);
        e.parent = getLE16(&buf[2]);
        std::memcpy(e.name, &buf[4], NAME_BYTES);
        // The stored field may lack its terminator; the name must never run past it.
        e.name[NAME_BYTES - 1] = 0;
        e.flags = buf[35];
        // Lifts a counter that lags behind the records: a stored next id of 5 with a region of id
        // 7 becomes 8, so no new region shares an id with a loaded one.
        if (e.id >= next_id) next_id = uint16_t(e.id + 1);
    }
    f.close();
    return ok;
}

bool RegionMap::save(PortduinoMeshFS &fs, const char *path) {
    if (path == nullptr) path = DEFAULT_PATH;
    fs::File f = fs.openForReplace(path);
    if (!f) return false;

    uint8_t buf[RECORD_BYTES] = {};
    putLE16(&buf[3], default_id);
    putLE16(&buf[5], home_id);
    buf[7] = wildcard.flags;
    putLE16(&buf[8], next_id);
    if (f.write(buf, HEADER_BYTES) != HEADER_BYTES) return false;
    for (int i = 0; i < num_regions; i++) {
        const RegionEntry &e = regions[i];
        std::memset(buf, 0, sizeof(buf));
        putLE16(&buf[0], e.id);
        putLE16(&buf[2], e.parent);
        std::memcpy(&buf[4], e.name, NAME_BYTES);
        buf[35] = e.flags;
        if (f.write(buf, RECORD_BYTES) != RECORD_BYTES) return false;
    }
    // Dropping the file without close() leaves the old one in place.
    return f.close();
}

// Bit i of `printed` stands for regions[i], so 32 bits just cover MAX_REGIONS; a larger table
// needs a wider mask. Siblings appear in table order.
void RegionMap::printTree(int indent, const RegionEntry *entry, Stream &stream, uint32_t &printed) {
    for (int i = 0; i < indent; i++) stream.print(' ');
    stream.print(skip_hash(entry->name));
    if (entry->id == home_id) stream.print('^');
    if ((entry->flags & REGION_DENY_FLOOD) == 0) stream.print(" F");
    stream.print('\n');
    for (int i = 0; i < num_regions; i++) {
        if (regions[i].parent != entry->id || (printed & (1u << i)) != 0) continue;
        // Set before descending, so that a parent cycle finds the entry already marked.
        printed |= 1u << i;
        printTree(indent + 1, &regions[i], stream, printed);
    }
}

void RegionMap::printChildRegions(int indent, const RegionEntry *entry, Stream &stream) {
    uint32_t printed = 0;
    // An entry of the table is itself marked, so it does not reappear among its descendants.
    if (entry >= &regions[0] && entry < &regions[MAX_REGIONS]) {
        printed |= 1u << (entry - &regions[0]);
    }
    printTree(indent, entry, stream, printed);
}

void RegionMap::exportTo(Stream &stream) {
    printChildRegions(0, &wildcard, stream);
}

size_t RegionMap::exportTo(char *dest, size_t max_len) {
    if (dest == nullptr || max_len == 0) return 0;
    BufStream bs(dest, max_len);
    exportTo(bs);
    return bs.length();
}

int RegionMap::exportNamesTo(char *dest, int max_len, uint8_t mask, bool invert) {
    if (dest == nullptr || max_len <= 0) return 0;
    // Without invert this picks flags that share no bit with mask, with invert those that share
    // one. For REGION_DENY_FLOOD, false therefore lists the regions whose floods are allowed and
    // true the denied ones.
    auto selected = [&](uint8_t flags) { return ((flags & mask) != 0) == invert; };
    int pos = 0;
    if (selected(wildcard.flags) && max_len >= 3) {
        dest[pos++] = '*';
        dest[pos++] = ',';
    }
    for (int i = 0; i < num_regions; i++) {
        if (!selected(regions[i].flags)) continue;
        const char *n = skip_hash(regions[i].name);
        int len = int(std::strlen(n));
        // Skips only this name, so a shorter one later may still fit. At position 2 of a 10-byte
        // buffer, 5 characters are accepted and 6 are not.
        if (pos + len + 2 >= max_len) continue;
        std::memcpy(&dest[pos], n, size_t(len));
        pos += len;
        dest[pos++] = ',';
    }
    if (pos > 0) {
        // The terminator replaces the last comma, and the returned length counts neither.
        dest[--pos] = 0;
    } else {
        dest[0] = 0;
    }
    return pos;
}
