#pragma once
// What the client shows, as plain values filled from the service's answers. A chat's tab key is its
// agent, "|" and its id; a team run's is "team|" and its run id.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/Date.hpp"

namespace tarnwick::tui {

struct Chat {
  std::string agent, id, project, path, title;
  bool working = false, live = false, fromPhone = false;
  Date updated;
  // The agent's display name: "Claude", "Codex", else each word capitalised ("cursor" → "Cursor").
  std::string name() const;
  std::string key() const { return agent + "|" + id; }
  friend bool operator==(const Chat&, const Chat&) = default;
};

struct Ask {
  std::string id, title, agent, project;
  std::vector<std::string> options;
  bool isRun = false;
  friend bool operator==(const Ask&, const Ask&) = default;
};

struct Team {
  std::string id, goal, status;
  int done = 0, total = 0;
  bool asking = false;
  friend bool operator==(const Team&, const Team&) = default;
};

struct Meter {
  std::string label;
  double used = 0;  // 0.0 to 1.0
  bool limited = false;
  friend bool operator==(const Meter&, const Meter&) = default;
};

struct TeamTask {
  std::string title, agent, status;
};
struct TeamMessage {
  std::string id, from, agent, kind, text;
  std::vector<std::string> options;
  std::optional<std::string> answer;
};
// No equality: it is replaced whole.
struct TeamRun {
  std::string goal, status, project;
  std::vector<TeamTask> tasks;
  std::vector<TeamMessage> messages;
};

struct Entry {
  // Where the entry's record is in the chat's transcript (a byte offset, lowered below 0 for the part
  // a forked chat shares with its parent) and which of the record's lines it is.
  int64_t n = 0;
  int part = 0;
  std::string kind, text;
  std::vector<std::string> files;
  std::string tool, detail;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// A 64-bit hash of what an entry shows (kind, text, files), for the feed's layout cache.
unsigned long long shownHash(const Entry& e);

struct ScreenPrompt {
  struct Option {
    int n = 0;
    std::string label;
  };
  std::string question, context;
  std::vector<Option> options;
  // The question and the labels only: the numbers and the context may change while it is the same.
  friend bool operator==(const ScreenPrompt& a, const ScreenPrompt& b);
};

// The tab key of a team run starts with this.
inline constexpr std::string_view kTeamPrefix = "team|";

struct ChatKey {
  std::string agent, id;
};
// A chat's tab key split at "|" with empty pieces dropped: nothing unless exactly agent and id remain.
std::optional<ChatKey> chatKey(std::string_view key);

}  // namespace tarnwick::tui
