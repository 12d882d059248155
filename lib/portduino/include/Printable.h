#pragma once

#include <cstddef>

class Print;

// An object that knows how to print itself, for Print::print(const Printable &).
class Printable {
  public:
    virtual size_t printTo(Print &p) const = 0;
};
