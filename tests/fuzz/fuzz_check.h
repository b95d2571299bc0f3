#pragma once
// The check of the fuzz targets' own rules.
#include <cstdio>
#include <cstdlib>

// Fails loudly: libFuzzer records the input that got here.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
