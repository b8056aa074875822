#pragma once
// What a headless run of Claude Code or Codex leaves in the chat service's run table: the reply
// previews the feed shows while the run goes on, and how the run ended.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

// The reply previews of one headless run (written by the run, read and acknowledged by the feed).
struct RunPreview {
  std::string run;    // UUID
  int64_t start = 0;  // transcript offset at which the run began
  int64_t revision = 0;
  std::vector<StreamedReply> replies;
  std::vector<std::string> persisted;
  std::set<std::string> acknowledged;
};

// How a run ended, from its output reader.
struct RunFinish {
  std::string key;
  std::string run;
  int32_t code = 0;
  std::string diagnostic;
  std::filesystem::path receiptURL;
  bool rejectedBeforeStart = false;
  std::optional<std::string> limit;
  std::optional<Date> reset;
};

}  // namespace tarnwick
