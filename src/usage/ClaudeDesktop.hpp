#pragma once
// The Claude desktop app's records of the Claude Code chats it runs, and opening a chat in the
// Claude app or a Codex thread in the ChatGPT app. Stateless.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Workspace.hpp"

namespace tarnwick {

struct ClaudeDesktop {
  struct Record {
    std::optional<std::string> title;  // trimmed, at most 120 characters; none when blank
    bool archived = false;
    bool operator==(const Record&) const = default;
  };

  // The newest `limit` record files ("local_*.json" at any depth under
  // ~/Library/Application Support/Claude/claude-code-sessions), by lower-cased chat id. When two
  // files carry one id, the older file's record stands. Never fails.
  static std::map<std::string, Record> records(const std::filesystem::path& home, size_t limit);

  // Opens the Claude chat (a UUID) in the Claude app, or the Codex thread (8 to 64 letters, digits or
  // hyphens) in the ChatGPT app; an app counts as installed when "Claude.app" or "ChatGPT.app" is in
  // the workspace's apps folder. Throws ServiceError startFailed (app missing, or it did not open),
  // badRequest (an unacceptable id), or the launch failure. Blocking.
  static void open(std::string_view id, const platform::Workspace& workspace);
  static void openCodex(std::string_view id, const platform::Workspace& workspace);
};

}  // namespace tarnwick
