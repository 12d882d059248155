// Word splitting of interactive-mode lines.
#include <gtest/gtest.h>

#include "ShellLine.h"

namespace meshcli {
namespace {

TEST(MeshcliShellLine, SplitsLikeAShell) {
    // No words at all and an empty list are different results: a blank line gives an empty list,
    // while an open quote or a final backslash gives nullopt.
    struct Case {
        const char *line;
        std::optional<std::vector<std::string>> words;
    };
    // Quotes do not end a word, so x'y z'w is the single word "xy zw", and an empty pair still
    // yields an empty word. Double quotes are plain characters inside single ones. A tab or
    // carriage return separates words just as a space does.
    const std::vector<Case> cases = {
        {"status", std::vector<std::string>{"status"}},
        {"  login  alder   secret ", std::vector<std::string>{"login", "alder", "secret"}},
        {"cmd \"get name\"", std::vector<std::string>{"cmd", "get name"}},
        {"cmd 'set owner.info a \"b\"'", std::vector<std::string>{"cmd", "set owner.info a \"b\""}},
        {"login alder \"\"", std::vector<std::string>{"login", "alder", ""}},
        {"login alder ''", std::vector<std::string>{"login", "alder", ""}},
        {"a\\ b c", std::vector<std::string>{"a b", "c"}},
        {"say \"a \\\"quote\\\"\"", std::vector<std::string>{"say", "a \"quote\""}},
        {"x'y z'w", std::vector<std::string>{"xy zw"}},
        {"tabs\tand\r", std::vector<std::string>{"tabs", "and"}},
        {"", std::vector<std::string>{}},
        {"   ", std::vector<std::string>{}},
        {"cmd \"open", std::nullopt},
        {"cmd 'open", std::nullopt},
        {"trailing \\", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(splitShellLine(c.line), c.words);
    }
}

}  // namespace
}  // namespace meshcli
