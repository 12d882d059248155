/*
 * Computes transport codes from region keys and keeps derived keys in two parallel arrays, of
 * which the first num_cache entries are valid. getAutoKeyFor() searches them before hashing and
 * adds its result through putCache(); loadKeysFor() reads the same entries without deriving
 * anything.
 */
#include "TransportKeyStore.h"

#include <cstring>

#include "Utils.h"
#include "crypto/Sha256.h"

uint16_t TransportKey::calcTransportCode(const mesh::Packet *packet) const {
    crypto::HmacSha256 hmac(key, sizeof(key));
    uint8_t type = packet->getPayloadType();
    hmac.update(&type, 1);
    size_t len = packet->payload_len;
    if (len > size_t(mesh::MAX_PAYLOAD_BYTES)) len = mesh::MAX_PAYLOAD_BYTES;
    hmac.update(packet->payload, len);
    uint8_t mac[2];
    hmac.finalize(mac, sizeof(mac));
    // Low byte first on any host: MAC bytes 0x34, 0x12 give 0x1234.
    uint16_t code = uint16_t(mac[0] | (mac[1] << 8));
    // 0 marks "no code" and 0xFFFF is kept back; neither may appear as a real code.
    if (code == 0) return 1;
    if (code == 0xFFFF) return 0xFFFE;
    return code;
}

bool TransportKey::isNull() const {
    for (uint8_t b : key) {
        if (b != 0) return false;
    }
    return true;
}

void TransportKeyStore::getAutoKeyFor(uint16_t id, const char *name, TransportKey &dest) {
    for (int i = 0; i < num_cache; i++) {
        if (cache_ids[i] == id) {
            dest = cache_keys[i];
            return;
        }
    }
    mesh::Utils::sha256(dest.key, sizeof(dest.key), reinterpret_cast<const uint8_t *>(name),
                        int(std::strlen(name)));
    putCache(id, dest);
}

int TransportKeyStore::loadKeysFor(uint16_t id, TransportKey keys[], int max_num) {
    int n = 0;
    // putCache() does not look for duplicates, so one id can yield several keys here, while
    // getAutoKeyFor() takes the first.
    for (int i = 0; i < num_cache && n < max_num; i++) {
        if (cache_ids[i] == id) keys[n++] = cache_keys[i];
    }
    return n;
}

void TransportKeyStore::putCache(uint16_t id, const TransportKey &key) {
    // A full cache evicts nothing: a seventeenth key is dropped, and an id without an entry is
    // hashed again on each getAutoKeyFor() call.
    if (num_cache >= MAX_CACHED) return;
    cache_ids[num_cache] = id;
    cache_keys[num_cache] = key;
    num_cache++;
}

bool TransportKeyStore::saveKeysFor(uint16_t, const TransportKey[], int) {
    invalidateCache();
    return false;
}

bool TransportKeyStore::removeKeys(uint16_t) {
    invalidateCache();
    return false;
}

bool TransportKeyStore::clear() {
    invalidateCache();
    return false;
}
