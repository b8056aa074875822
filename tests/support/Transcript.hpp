#pragma once
// Transcripts written by tests: records appended as the agents write them, each record's offset kept,
// and the Codex records the trace, feed and image tests all start from.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.hpp"

namespace tarnwick::test {

// A transcript being written: its bytes and the offset each record's line starts at.
struct Transcript {
  std::string bytes;
  std::vector<int64_t> offsets;
  int64_t add(const json::Value& record) {
    offsets.push_back(static_cast<int64_t>(bytes.size()));
    bytes += json::encode(record) + "\n";
    return offsets.back();
  }
};

// A Codex rollout's first record, naming the chat it was forked from when there is one.
inline json::Value codexMeta(const std::string& id, const std::optional<std::string>& forkedFrom = std::nullopt) {
  json::Value payload = {{"id", id}, {"cwd", "/w/api"}, {"originator", "codex_cli_rs"}};
  if (forkedFrom) payload["forked_from_id"] = *forkedFrom;
  return {{"type", "session_meta"}, {"payload", payload}};
}

// A Codex function call with its arguments.
inline json::Value codexCall(const std::string& name, const std::string& callID, const json::Value& arguments) {
  return {{"type", "response_item"},
          {"payload",
           {{"type", "function_call"}, {"name", name}, {"arguments", json::encode(arguments)}, {"call_id", callID}}}};
}

}  // namespace tarnwick::test
