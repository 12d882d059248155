// cmd --verify: which lines it takes and when a read-back value counts as the value set.
#include <gtest/gtest.h>

#include "SetCheck.h"

namespace meshcli {
namespace {

TEST(SetCheck, SplitsSetLinesOnly) {
    // The value is all that follows the one space after the key, with its own spaces kept. That
    // space decides the case of no value: "set guest.password " sets an empty one, while "set
    // name" is refused. A second space after "set" would make the key empty.
    struct Case {
        const char *line;
        bool ok;
        const char *key;
        const char *value;
    } cases[] = {
        {"set name alder", true, "name", "alder"},
        {"set owner.info radio club|hill", true, "owner.info", "radio club|hill"},
        {"set guest.password ", true, "guest.password", ""},
        {"get name", false, "", ""},
        {"set name", false, "", ""},
        {"set  name x", false, "", ""},
        {"setperm ab 3", false, "", ""},
    };
    for (const Case &c : cases) {
        std::string key, value;
        ASSERT_EQ(splitSetLine(c.line, key, value), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(key, c.key) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

TEST(SetCheck, ValuesMatch) {
    // A read-back counts only behind its "> " prompt. Equal text matches; otherwise both sides are
    // compared as numbers with a small tolerance, so 869.618 accepts 869.6179809 but 61 does not
    // accept 60. "1abc" is not wholly a number.
    struct Case {
        const char *set;
        const char *read_back;
        bool same;
    } cases[] = {
        {"alder", "> alder", true},
        {"1", "> 1.0", true},
        {"0.5", "> 0.5", true},
        {"869.618", "> 869.6179809", true},
        {"61", "> 60", false},
        {"birch", "> alder", false},
        {"radio club|hill", "> radio club|hill", true},
        {"on", "> on", true},
        {"x", "??: x", false},
        {"", "> ", true},
        {"1abc", "> 1", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(valuesMatch(c.set, c.read_back), c.same) << c.set << " / " << c.read_back;
    }
}

}  // namespace
}  // namespace meshcli
