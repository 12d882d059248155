#pragma once

// Counts every global operator new of the test program, for tests that a path allocates
// nothing. Include it in exactly one source file of a test program: it replaces the global
// operators there.

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long> g_allocs{0};

void *operator new(size_t n) {
    g_allocs++;
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}
