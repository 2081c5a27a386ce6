// A minimal check macro for the native unit tests: counts failures and
// prints each one with its location.
#pragma once

#include <cstdio>

// Each CHECK updates these two counters, and checkSummary, called last in main, turns them into a
// printed total and the exit status.
inline int checkFailures = 0;
inline int checkCount = 0;

// Evaluates cond once and carries on after a failure; the do-while keeps it a single statement
// after an unbraced if.
#define CHECK(cond)                                                                       \
    do {                                                                                  \
        checkCount++;                                                                     \
        if (!(cond)) {                                                                    \
            checkFailures++;                                                              \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                                 \
    } while (0)

inline int checkSummary(const char* name) {
    std::printf("%s: %d checks, %d failed\n", name, checkCount, checkFailures);
    // Returns 1 rather than the count, since 256 failures would wrap to exit status 0.
    return checkFailures == 0 ? 0 : 1;
}
