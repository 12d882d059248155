#pragma once

// Text helpers shared by the three source files of the command interpreter.

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TxtDataHelpers.h"

namespace cli_text {

inline bool startsWith(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The prefix followed by the end of the text or a space.
inline bool startsWithWord(const char *text, const char *word) {
    size_t n = std::strlen(word);
    return std::strncmp(text, word, n) == 0 && (text[n] == 0 || text[n] == ' ');
}

__attribute__((format(printf, 3, 4))) inline void replyf(char *reply, size_t size, const char *fmt,
                                                         ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(reply, size, fmt, args);
    va_end(args);
}

inline void replyText(char *reply, size_t size, const char *text) {
    StrHelper::strncpy(reply, text, size);
}

// The C library's decimal conversion: sign allowed, stops at the first other character.
inline int toInt(const char *text) {
    return int(std::strtol(text, nullptr, 10));
}

inline float toFloat(const char *text) {
    return std::strtof(text, nullptr);
}

inline char *skipSpaces(char *text) {
    while (*text == ' ') text++;
    return text;
}

// Key material must not stay behind in stack buffers; volatile keeps the stores.
inline void wipe(void *p, size_t n) {
    volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
    while (n--) *b++ = 0;
}

}  // namespace cli_text
