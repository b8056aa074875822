#pragma once
// Version-4-shaped UUIDs from a seeded generator, so every run of a benchmark builds the same files.
#include <cstdio>
#include <random>
#include <string>

namespace tarnwick::bench {

inline std::string seededUuid(std::mt19937_64& rng) {
  char out[40];
  std::snprintf(out, sizeof out, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(rng()),
                static_cast<unsigned>(rng() & 0xffff), static_cast<unsigned>(rng() & 0xfff),
                static_cast<unsigned>(rng() & 0xfff), static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
  return out;
}

}  // namespace tarnwick::bench
