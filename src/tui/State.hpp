#pragma once
// The view state the loop and the background tasks share. Every field is read and written under
// `lock`, held only to copy fields out or results in: never across a request or while drawing.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tui/Art.hpp"
#include "tui/Records.hpp"

namespace tarnwick::tui {

enum class Overlay { none, help, search, answer, newChat, model, steps, viewer };
enum class Focus { sidebar, composer };

struct ModelChoice {
  std::optional<std::string> id;
  std::string name;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

struct Toast {
  std::string text;
  double at = 0;  // Clock::monotonic() when it was raised
};

struct ViewerText {
  std::string title;
  std::vector<std::pair<std::string, RGB>> lines;
};

struct State {
  std::mutex lock;
  std::vector<Chat> chats;
  std::vector<Ask> asks;
  std::vector<Team> teams;
  std::vector<Meter> meters;
  std::map<std::string, TeamRun> teamRuns;
  std::map<std::string, std::vector<Entry>> feeds;
  std::map<std::string, ScreenPrompt> prompts;
  std::optional<ViewerText> viewer;
  std::map<std::string, std::string> streaming;
  std::set<std::string> sending;
  std::string presence = "automatic";
  bool online = true;
  bool loaded = false;
  std::optional<Toast> toast;
  bool polling = false;
  bool fetching = false;
  std::optional<double> lastExtras;  // none: the distant past
  std::optional<std::string> pendingOpen;
  std::map<std::string, std::vector<ModelChoice>> models;
};

}  // namespace tarnwick::tui
