/*
 * Tabulates the forwarding and reply decisions, which are plain functions of their arguments.
 */
#include <gtest/gtest.h>

#include "RoutingPolicy.h"

using namespace mesh;

// A limit counts as exceeded as soon as the hop count equals it. With limits 64, 10 and 8, an
// advert stops at 8 on either flood route, unscoped text stops at 10, and scoped text still passes
// at 63.
TEST(RoutingPolicy, FloodHopLimits) {
    struct Case {
        uint8_t route, type, hops;
        bool exceeded;
    } cases[] = {
        {ROUTE_FLOOD, PAYLOAD_ADVERT, 8, true},
        {ROUTE_FLOOD, PAYLOAD_ADVERT, 7, false},
        {ROUTE_SCOPED_FLOOD, PAYLOAD_TEXT, 20, false},
        {ROUTE_FLOOD, PAYLOAD_TEXT, 20, true},
        {ROUTE_FLOOD, PAYLOAD_TEXT, 9, false},
        {ROUTE_FLOOD, PAYLOAD_TEXT, 10, true},
        {ROUTE_SCOPED_FLOOD, PAYLOAD_TEXT, 63, false},
        {ROUTE_SCOPED_FLOOD, PAYLOAD_ADVERT, 8, true},
    };
    for (auto c : cases) {
        Packet p;
        p.header = uint8_t(c.type << 2 | c.route);
        p.setPathHashSizeAndCount(1, c.hops);
        EXPECT_EQ(isFloodHopLimitExceeded(&p, 64, 10, 8), c.exceeded)
            << int(c.route) << "/" << int(c.type) << "/" << int(c.hops);
    }
    Packet p;
    p.header = PAYLOAD_TEXT << 2;
    p.setPathHashSizeAndCount(1, 5);
    // The first limit is set to 5, below the other two, so it alone can cause the result.
    EXPECT_TRUE(isFloodHopLimitExceeded(&p, 5, 10, 8));
}

// For the route, the first true flag wins and flood is the fallback. For the scope, a true second
// flag blocks the default: (false, true, true) gives none.
TEST(RoutingPolicy, ReplyRouteAndScope) {
    EXPECT_EQ(chooseReplyRoute(true, true, true), REPLY_ROUTE_PATH_RETURN);
    EXPECT_EQ(chooseReplyRoute(false, true, true), REPLY_ROUTE_DIRECT_SUPPLIED);
    EXPECT_EQ(chooseReplyRoute(false, false, true), REPLY_ROUTE_DIRECT_OUT_PATH);
    EXPECT_EQ(chooseReplyRoute(false, false, false), REPLY_ROUTE_FLOOD);

    EXPECT_EQ(chooseReplyScope(true, true, true), REPLY_SCOPE_REQUEST);
    EXPECT_EQ(chooseReplyScope(false, true, true), REPLY_SCOPE_NONE);
    EXPECT_EQ(chooseReplyScope(false, false, true), REPLY_SCOPE_DEFAULT);
    EXPECT_EQ(chooseReplyScope(false, false, false), REPLY_SCOPE_NONE);
}
