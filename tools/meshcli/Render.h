#pragma once

// Results as people read them (labelled lines and tables) and as scripts read them (JSON).
// Each decoded reply has one function of each kind.

#include <cstdint>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "CayenneDecoder.h"
#include "IdDir.h"
#include "RepeaterProtocol.h"

namespace meshcli {

using nlohmann::json;

// A name not known (never heard in an advert) is null.
json nameOrNull(const std::string &name);

// Columns padded to their widest cell, two spaces apart.
std::string formatTable(const std::vector<std::string> &header,
                        const std::vector<std::vector<std::string>> &rows);
// "2026-08-14 09:30:00 UTC".
std::string formatUtc(uint32_t unix_secs);
std::string formatDb(float db);
std::string formatPosition(int32_t lat_e6, int32_t lon_e6);
// "direct", "1 hop", "3 hops"; a path length byte.
std::string formatHops(uint8_t path_len);

json statusJson(const StatusRecord &s);
std::string statusText(const StatusRecord &s);

json telemetryJson(const LppPayload &p);
std::string telemetryText(const LppPayload &p);

// names: for each entry, the name of a heard repeater whose key starts with its prefix.
json neighboursJson(const NeighboursReply &r, const std::vector<std::string> &names);
std::string neighboursText(const NeighboursReply &r, const std::vector<std::string> &names);

json aclJson(const std::vector<AclEntry> &entries);
std::string aclText(const std::vector<AclEntry> &entries);

json ownerJson(const OwnerInfo &o);
std::string ownerText(const OwnerInfo &o);

json clockJson(uint32_t server_time, uint8_t flags, uint32_t local_time);
std::string clockText(uint32_t server_time, uint8_t flags, uint32_t local_time);

json loginJson(const Session &s, uint32_t local_time);
std::string loginText(const Session &s, uint32_t local_time);

json heardJson(const HeardRepeater &h, uint32_t now);
// One line per repeater: name, key prefix, SNR, RSSI, hops, position, last heard.
std::string heardText(const std::vector<HeardRepeater> &list, uint32_t now);

json sessionJson(const Session &s);
std::string sessionsText(const std::vector<Session> &list);

}  // namespace meshcli
