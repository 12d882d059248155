/*
 * Declares the routing decisions as plain functions over flags and limits, so callers look up
 * paths and scopes first and pass in only what they found. The results are enums that the caller
 * has to act on; nothing is sent here.
 */
#pragma once

#include <cstdint>

#include "Packet.h"

namespace mesh {

enum ReplyRoute : uint8_t {
    REPLY_ROUTE_PATH_RETURN = 0,
    REPLY_ROUTE_DIRECT_SUPPLIED = 1,
    REPLY_ROUTE_DIRECT_OUT_PATH = 2,
    REPLY_ROUTE_FLOOD = 3,
};

// The numbers are not the order of preference: an unscoped flood request yields REPLY_SCOPE_NONE
// even when a default scope is known.
enum ReplyScope : uint8_t {
    REPLY_SCOPE_REQUEST = 0,
    REPLY_SCOPE_DEFAULT = 1,
    REPLY_SCOPE_NONE = 2,
};

// True when a flood has travelled too far to be forwarded again.
bool isFloodHopLimitExceeded(const Packet *packet, uint8_t flood_max, uint8_t flood_max_unscoped,
                             uint8_t flood_max_advert);

// A flooded request gives REPLY_ROUTE_PATH_RETURN whatever paths are known; a supplied path goes
// before a stored one.
ReplyRoute chooseReplyRoute(bool inbound_is_flood, bool have_supplied_path, bool have_out_path);

ReplyScope chooseReplyScope(bool request_scope_known, bool request_was_unscoped_flood,
                            bool default_scope_known);

}  // namespace mesh
