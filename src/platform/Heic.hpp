#pragma once
// HEIC stills (HEVC through libheif and its x265 plugin), for viewers that take them. libheif is
// loaded on first use.
#include <cstdint>
#include <string>

namespace tarnwick::platform {

// The picture of 4-byte B, G, R, X pixels (rows width × 4 bytes) as a HEIC file at `quality` (1 to
// 100), encoded at x265's fastest preset; empty when it cannot be (no libheif, no HEVC encoder).
// Blocking, any thread.
std::string heicOf(const uint8_t* bgrx, int width, int height, int quality);

// Lets go of what the encoder keeps from one still to the next (x265's cost tables, megabytes, made
// again by the next still), unless a still is being encoded. For when no still is expected soon.
// Blocking, any thread.
void releaseHeic();

}  // namespace tarnwick::platform
