#pragma once
// Two running copies of the agent appending to one Claude chat: the branches its records make, and
// the newest thing said along each. Nothing here keeps state.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "transcripts/ChatRecords.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick::chatCopies {

// The branch analysis: two leaves written less than `within` seconds before `now` whose branches
// each hold at least 12 records of their own. Their lines, newest first; nothing when no pair has.
std::optional<std::vector<ChatCopy>> copies(const std::vector<transcriptRecords::Record>& records, Date now,
                                            double within);
// The newest message along a branch (leaf first) whose text is not empty and is no markup.
std::optional<ChatCopy> said(const std::vector<std::string>& chain, const std::map<std::string, json::Value>& records);

}  // namespace tarnwick::chatCopies
