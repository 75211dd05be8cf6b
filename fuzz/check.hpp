// What the fuzz targets share: a property check that stops the run with its input kept.
#pragma once

#include <cstdio>
#include <cstdlib>

/// Stops the process (libFuzzer then saves the input that did it) when a property fails.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
