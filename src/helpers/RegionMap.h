#pragma once

#include <cstddef>
#include <cstdint>

#include <Stream.h>

#include "Packet.h"
#include "TransportKeyStore.h"

class PortduinoMeshFS;

constexpr uint8_t REGION_DENY_FLOOD = 0x01;

struct RegionEntry {
    uint16_t id;      // 0 is the wildcard
    uint16_t parent;  // 0 = the wildcard
    uint8_t flags;    // bit 0: floods of this region are not forwarded; other bits kept as is
    char name[31];

    bool isWildcard() const { return id == 0; }
};

// The node's regions: named scopes in a tree under the wildcard "*", each with transport keys
// derived from its name. A leading "#" is not significant in comparisons; a "$" name takes its
// keys from the key store instead. Stored in "/regions2".
class RegionMap {
  public:
    static constexpr int MAX_REGIONS = 32;

    explicit RegionMap(TransportKeyStore &store);

    // Allowed name characters: # $ - 0-9 and every byte above 0x40 (letters, UTF-8).
    static bool is_name_char(char c);
    static const char *skip_hash(const char *name) { return name[0] == '#' ? name + 1 : name; }

    // Finds `name` and moves it under parent_id, or appends it with floods denied; `id` 0
    // takes the next free id. None for a bad name, a full table or a region its own parent.
    RegionEntry *putRegion(const char *name, uint16_t parent_id, uint16_t id = 0);
    // Refuses the wildcard, regions with children and entries not in the table.
    bool removeRegion(const RegionEntry &entry);
    RegionEntry *findByName(const char *name);
    // Exact name first, else the last region whose name begins with prefix.
    RegionEntry *findByNamePrefix(const char *prefix);
    RegionEntry *findById(uint16_t id);
    RegionEntry &getWildcard() { return wildcard; }

    RegionEntry *getHomeRegion() { return findById(home_id); }
    void setHomeRegion(const RegionEntry *entry) { home_id = entry != nullptr ? entry->id : 0; }
    RegionEntry *getDefaultRegion() { return default_id == 0 ? nullptr : findById(default_id); }
    void setDefaultRegion(const RegionEntry *entry) {
        default_id = entry != nullptr ? entry->id : 0;
    }
    int getCount() const { return num_regions; }
    // The id the next new region receives.
    uint16_t getNextId() const { return next_id; }

    // Empties this table and continues other's ids; home, default and wildcard stay.
    void resetFrom(const RegionMap &other);
    bool clear();

    int getTransportKeysFor(const RegionEntry &entry, TransportKey dest[], int max_num);
    // The first region, in table order, sharing no flag bit with mask whose key gives the
    // packet's first transport code. Never the wildcard.
    RegionEntry *findMatch(const mesh::Packet *packet, uint8_t mask);

    // Null path: "/regions2". load keeps the table as it was when the file is missing.
    bool load(PortduinoMeshFS &fs, const char *path = nullptr);
    // Replaces the file atomically; on failure the old file stays.
    bool save(PortduinoMeshFS &fs, const char *path = nullptr);

    // The tree, one region a line, indented one space per level: name, "^" for home, " F"
    // when floods are allowed.
    void exportTo(Stream &stream);
    size_t exportTo(char *dest, size_t max_len);
    void printChildRegions(int indent, const RegionEntry *entry, Stream &stream);
    // Comma-separated names of the regions selected by mask (or not, with invert); names that
    // do not fit are skipped.
    int exportNamesTo(char *dest, int max_len, uint8_t mask, bool invert);

  private:
    // Each table entry is printed at most once, so a damaged table (an id 0 entry, repeated
    // ids, parent cycles) cannot make the walk endless.
    void printTree(int indent, const RegionEntry *entry, Stream &stream, uint32_t &printed);

    TransportKeyStore *_store;
    uint16_t next_id;
    uint16_t home_id;
    uint16_t default_id;
    uint16_t num_regions;
    RegionEntry regions[MAX_REGIONS];
    RegionEntry wildcard;
};
