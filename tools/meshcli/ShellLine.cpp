/*
 * Cuts a line into words in one pass, carrying the open quote and the word begun from character to
 * character.
 */
#include "ShellLine.h"

namespace meshcli {

std::optional<std::vector<std::string>> splitShellLine(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from the word's text so that '' or "" still yields an empty word.
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                word += c;
            }
            continue;
        }
        // Tested after the single-quote branch, where a backslash is literal, but before the
        // double-quote one, so \" there adds a quote without closing.
        if (c == '\\') {
            if (i + 1 >= line.size()) return std::nullopt;
            word += line[++i];
            in_word = true;
            continue;
        }
        if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else {
                word += c;
            }
            continue;
        }
        // A quote doesn't end the word: a"b c"d becomes the one word ab cd.
        if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote != 0) return std::nullopt;
    if (in_word) words.push_back(word);
    return words;
}

}  // namespace meshcli
