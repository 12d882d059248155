#pragma once

#include <cstdint>

#include "Packet.h"

// A region's 16-byte transport key. A scoped flood carries the code this key gives for
// its payload, which proves the sender knew the region.
class TransportKey {
  public:
    uint8_t key[16];

    // HMAC-SHA256 over the payload type and payload only, so the code stays the same on
    // every hop. 0 and 0xFFFF are reserved and never produced.
    uint16_t calcTransportCode(const mesh::Packet *packet) const;
    bool isNull() const;
};

// Derives region keys from names and caches them by region id, so testing a scoped flood
// against every region does not hash each name again.
class TransportKeyStore {
  public:
    static constexpr int MAX_CACHED = 16;

    TransportKeyStore() : num_cache(0) {}

    // The cached key of `id` when there is one (the name is not compared: ids are never
    // reused), else the first 16 bytes of SHA-256 of `name`, cached while there is room.
    void getAutoKeyFor(uint16_t id, const char *name, TransportKey &dest);
    int loadKeysFor(uint16_t id, TransportKey keys[], int max_num);
    void putCache(uint16_t id, const TransportKey &key);
    void invalidateCache() { num_cache = 0; }

    // Keys are never stored; these keep the interface and only drop the cache.
    bool saveKeysFor(uint16_t id, const TransportKey keys[], int num);
    bool removeKeys(uint16_t id);
    bool clear();

  private:
    uint16_t cache_ids[MAX_CACHED];
    TransportKey cache_keys[MAX_CACHED];
    int num_cache;
};
