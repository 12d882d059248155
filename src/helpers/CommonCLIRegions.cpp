/*
 * Carries out the "region" commands on the region table that the interpreter holds, cutting the
 * command text up in place and writing the answer into the caller's reply buffer. handleRegionCmd
 * sends "def", "save" and "default" to handlers of their own and answers the rest itself. Edits
 * such as put, remove, home and allowf change only the table in memory until "region save", while
 * a new default scope is handed to saveRegions() at once. The put and def paths share
 * putRegionUnder, which keeps the tree free of loops.
 */
#include "CommonCLI.h"

#include <cstring>

#include "CommonCLIText.h"
#include "RegionMap.h"
#include "Utils.h"

using namespace cli_text;

namespace {

constexpr const char *REGION_SAVE_FAILED = "Err - save failed";

void rtrimSpaces(char *text) {
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = 0;
}

// The next space-separated token at cursor, terminated in place; null at the end.
char *takeToken(char *&cursor) {
    char *p = skipSpaces(cursor);
    if (*p == 0) {
        cursor = p;
        return nullptr;
    }
    char *token = p;
    while (*p != 0 && *p != ' ') p++;
    // The space becomes the terminator and the cursor moves past it. At the end of the text the
    // cursor stays on the final NUL, so the next call returns null.
    if (*p == ' ') *p++ = 0;
    cursor = p;
    return token;
}

// Cuts token at its first "|" or "," and returns the trimmed rest; null when it has neither.
char *splitNameJump(char *token) {
    // For "b|a" the token becomes "b" and the result "a"; "b|" gives an empty string, which the
    // caller tells apart from null.
    char *sep = std::strpbrk(token, "|,");
    if (sep == nullptr) return nullptr;
    *sep = 0;
    char *jump = skipSpaces(sep + 1);
    rtrimSpaces(jump);
    return jump;
}

// Moving a region under one of its own descendants would detach the whole branch from the
// tree: it would no longer be shown, and no region of it could ever be removed.
bool isInSubtree(RegionMap &map, const RegionEntry &root, uint16_t id) {
    // Climbs the parent links from id towards the wildcard. The root itself counts as part of its
    // subtree, so a region cannot be put under itself either. The step limit ends the walk even if
    // the parent links of a loaded table form a loop.
    const RegionEntry *e = map.findById(id);
    for (int steps = 0; e != nullptr && !e->isWildcard() && steps <= RegionMap::MAX_REGIONS;
         steps++) {
        if (e->id == root.id) return true;
        e = map.findById(e->parent);
    }
    return false;
}

// Null means either that the move would place a region below itself or that putRegion refused it;
// callers report both with the same message. A name not yet in the table needs no loop check,
// since nothing can hang below it.
RegionEntry *putRegionUnder(RegionMap &map, const char *name, uint16_t parent_id) {
    const RegionEntry *existing = map.findByName(name);
    if (existing != nullptr && !existing->isWildcard() && isInSubtree(map, *existing, parent_id))
        return nullptr;
    return map.putRegion(name, parent_id, 0);
}

// Puts one region under the cursor, then moves the cursor to the new region or to the jump target.
// With "a b|a c", a goes under the wildcard, b under a, the jump returns the cursor to a, and c
// becomes a sibling of b. On false the reply already holds the error and the cursor has not moved.
bool processRegionDefSegment(RegionMap &map, char *token, RegionEntry *&cursor, char *reply,
                             size_t size) {
    char *jump = splitNameJump(token);
    char *name = skipSpaces(token);
    if (*name == 0) {
        replyText(reply, size, "Err - empty name");
        return false;
    }
    // Tokens are split at spaces first, so "b| a" arrives here as "b|" and is refused instead of
    // taking a as its jump.
    if (jump != nullptr && *jump == 0) {
        replyText(reply, size, "Err - empty jump");
        return false;
    }
    RegionEntry *r = putRegionUnder(map, name, cursor->id);
    if (r == nullptr) {
        replyf(reply, size, "Err - put failed: %s", name);
        return false;
    }
    // This also applies to a region that was already in the table: naming it in a definition
    // allows flooding again after an earlier "denyf".
    r->flags &= uint8_t(~REGION_DENY_FLOOD);
    if (jump == nullptr) {
        cursor = r;
        return true;
    }
    // The jump is looked up after the put, so it may name the region just added. If it is unknown,
    // that region stays in the table.
    RegionEntry *j = map.findByNamePrefix(jump);
    if (j == nullptr) {
        replyf(reply, size, "Err - unknown jump: %s", jump);
        return false;
    }
    cursor = j;
    return true;
}

const char *floodMark(const RegionEntry &r) {
    return (r.flags & REGION_DENY_FLOOD) ? "" : "F";
}

}  // namespace

void CommonCLI::handleRegionCmd(char *command, char *reply, size_t reply_size) {
    // Replies never exceed REPLY_SIZE, even when the caller's buffer is larger.
    size_t size = reply_size < REPLY_SIZE ? reply_size : REPLY_SIZE;
    if (size == 0) return;
    // "region load" writes no reply of its own, so the caller sees an empty string.
    reply[0] = 0;
    command = skipSpaces(command);
    // Taken before the split below, which yields at most four parts, while a definition may have
    // many more. The whole-word test keeps "region default" out of this branch, and 10 is the
    // length of "region def".
    if (startsWithWord(command, "region def")) {
        handleRegionDef(command + 10, reply, size);
        return;
    }

    RegionMap &map = *_region_map;
    const char *parts[4];
    int n = mesh::Utils::parseTextParts(command, parts, 4, ' ');
    // The count includes the word "region" itself, so an argument needs n >= 3. Absent parts
    // become empty strings, which lets the comparisons run without null checks.
    const char *sub = n >= 2 ? parts[1] : "";
    const char *arg = n >= 3 ? parts[2] : "";
    auto subIs = [sub](const char *word) { return std::strcmp(sub, word) == 0; };

    if (n == 1) {
        map.exportTo(reply, size);
    } else if (subIs("load")) {
        _callbacks->startRegionsLoad();
    } else if (subIs("save")) {
        handleRegionSave(reply, size);
    } else if (n >= 3 && (subIs("allowf") || subIs("denyf"))) {
        RegionEntry *r = map.findByNamePrefix(arg);
        if (r == nullptr) {
            replyText(reply, size, "Err - unknown region");
        } else {
            if (subIs("denyf")) {
                r->flags |= REGION_DENY_FLOOD;
            } else {
                r->flags &= uint8_t(~REGION_DENY_FLOOD);
            }
            replyText(reply, size, "OK");
        }
    } else if (n >= 3 && subIs("get")) {
        RegionEntry *r = map.findByNamePrefix(arg);
        if (r == nullptr) {
            replyText(reply, size, "Err - unknown region");
        } else {
            // A region directly under the wildcard is shown without a parent, as " a F"; one below
            // a is shown as " b (a) F".
            const RegionEntry *parent = map.findById(r->parent);
            if (parent != nullptr && !parent->isWildcard()) {
                replyf(reply, size, " %s (%s) %s", r->name, parent->name, floodMark(*r));
            } else {
                replyf(reply, size, " %s %s", r->name, floodMark(*r));
            }
        }
    } else if (n >= 3 && subIs("home")) {
        RegionEntry *r = map.findByNamePrefix(arg);
        if (r == nullptr) {
            replyText(reply, size, "Err - unknown region");
        } else {
            map.setHomeRegion(r);
            replyf(reply, size, " home is now %s", r->name);
        }
    } else if (n == 2 && subIs("home")) {
        const RegionEntry *home = map.getHomeRegion();
        replyf(reply, size, " home is %s", home != nullptr ? home->name : "*");
    } else if (n >= 3 && subIs("default")) {
        handleRegionDefault(arg, reply, size);
    } else if (n == 2 && subIs("default")) {
        const RegionEntry *def = map.getDefaultRegion();
        replyf(reply, size, " default scope is %s", def != nullptr ? def->name : "<null>");
    } else if (n >= 3 && subIs("put")) {
        // Without a fourth word the region goes directly under the wildcard.
        const RegionEntry *parent = n == 4 ? map.findByNamePrefix(parts[3]) : &map.getWildcard();
        if (parent == nullptr) {
            replyText(reply, size, "Err - unknown parent");
            return;
        }
        RegionEntry *r = putRegionUnder(map, arg, parent->id);
        if (r == nullptr) {
            replyText(reply, size, "Err - unable to put");
        } else {
            r->flags &= uint8_t(~REGION_DENY_FLOOD);
            replyText(reply, size, "OK - (flood allowed)");
        }
    } else if (n >= 3 && subIs("remove")) {
        // Uses findByName, not the prefix lookup of get, home and allowf, so that an abbreviation
        // does not choose what is deleted.
        RegionEntry *r = map.findByName(arg);
        if (r == nullptr) {
            replyText(reply, size, "Err - not found");
        } else {
            replyText(reply, size, map.removeRegion(*r) ? "OK" : "Err - not empty");
        }
    } else if (n >= 3 && subIs("list")) {
        bool allowed = std::strcmp(arg, "allowed") == 0;
        if (!allowed && std::strcmp(arg, "denied") != 0) {
            // The mask is the deny flag, so the last argument is true for "denied" and false for
            // "allowed". An export of nothing is answered with "-none-".
            replyText(reply, size, "Err - use 'allowed' or 'denied'");
        } else if (map.exportNamesTo(reply, int(size), REGION_DENY_FLOOD, !allowed) == 0) {
            replyText(reply, size, "-none-");
        }
    } else {
        replyText(reply, size, "Err - ??");
    }
}

// Stores the preferences with the new save time first and the region table second; the snapshot
// taken at the start supplies the old time if either step fails.
void CommonCLI::handleRegionSave(char *reply, size_t size) {
    NodePrefsValues before = _prefs->values();
    _prefs->discovery_mod_timestamp = _rtc->getCurrentTime();
    // The save time is that of the last table stored, which discovery answers compare: a
    // table that was not stored leaves it as it was.
    if (!keepOrRestore(savePrefs(), before, reply, size, REGION_SAVE_FAILED)) return;
    if (_callbacks->saveRegions()) {
        replyText(reply, size, "OK");
    } else {
        _prefs->discovery_mod_timestamp = before.discovery_mod_timestamp;
        replyText(reply, size, REGION_SAVE_FAILED);
    }
}

// Builds a branch from the tokens, starting at the wildcard, and answers with the resulting table.
void CommonCLI::handleRegionDef(char *payload, char *reply, size_t size) {
    payload = skipSpaces(payload);
    rtrimSpaces(payload);
    if (*payload == 0) {
        replyText(reply, size, "Err - empty def");
        return;
    }
    RegionMap &map = *_region_map;
    RegionEntry *cursor = &map.getWildcard();
    char *token;
    while ((token = takeToken(payload)) != nullptr) {
        // Stops at the first bad token. Regions put by earlier tokens remain in the table, as
        // there is no rollback.
        if (!processRegionDefSegment(map, token, cursor, reply, size)) return;
    }
    map.exportTo(reply, size);
}

void CommonCLI::handleRegionDefault(const char *name, char *reply, size_t size) {
    RegionMap &map = *_region_map;
    if (std::strcmp(name, "<null>") == 0) {
        map.setDefaultRegion(nullptr);
        _callbacks->onDefaultRegionChanged(nullptr);
        replyText(reply, size,
                  _callbacks->saveRegions() ? " default scope is now <null>" : REGION_SAVE_FAILED);
        return;
    }
    RegionEntry *r = map.findByNamePrefix(name);
    // An unknown name is created with parent id 0, so a default scope can be set without a "put"
    // before it.
    if (r == nullptr) r = map.putRegion(name, 0, 0);
    if (r == nullptr) {
        replyText(reply, size, "Err - region table full");
        return;
    }
    r->flags &= uint8_t(~REGION_DENY_FLOOD);
    map.setDefaultRegion(r);
    // The table records the wildcard as "no default" (id 0), so the application is told the
    // same; otherwise it would scope its floods with a key the table does not keep.
    _callbacks->onDefaultRegionChanged(r->isWildcard() ? nullptr : r);
    // Like every other region edit, a default that could not be stored stays in effect
    // until the next restart and is stored by the next successful save.
    if (_callbacks->saveRegions()) {
        replyf(reply, size, " default scope is now %s", r->name);
    } else {
        replyText(reply, size, REGION_SAVE_FAILED);
    }
}
