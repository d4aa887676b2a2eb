#pragma once

#include <QString>
#include <cstdio>
#include <cstdlib>

// A broken invariant is a finding: name it and abort, so that libFuzzer
// keeps the input that broke it.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// The same, showing the text the invariant was about.
#define FUZZ_CHECK_TEXT(cond, text)                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "invariant broken: %s (%s:%d) for \"%s\"\n", #cond, __FILE__,     \
                         __LINE__, qUtf8Printable(text));                                          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
