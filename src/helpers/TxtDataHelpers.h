#pragma once

#include <cstddef>

// Small text helpers shared by the interpreter, the preference record and the region table.
class StrHelper {
  public:
    // Copies at most size - 1 characters and always terminates (size 0 writes nothing).
    static void strncpy(char *dest, const char *src, size_t size);
    // True for an empty text or one of spaces only.
    static bool isBlank(const char *text);
    // Exact binary-to-decimal form of a float ("869.6179809"), used by the "get" replies.
    // The text lives in a static buffer until the next call.
    static const char *ftoa(float f);
    // Three-decimal rounded form with trailing zeros removed ("62.5", "125").
    static const char *ftoa3(float f);
};
