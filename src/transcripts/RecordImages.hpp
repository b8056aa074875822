#pragma once
// The images a transcript record holds: inline base64 data or the paths of local files, in the shapes
// Claude Code and Codex write them. Nothing here keeps state.
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "core/Models.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick::recordImages {

// The images one record holds, in the order found (at most 12).
std::vector<SessionImage> imageSources(Agent agent, const json::Value& record);
// The types of the same images, for the feed lines, which carry no image data.
std::vector<std::string> imageTypes(Agent agent, const json::Value& record);

}  // namespace tarnwick::recordImages
