#pragma once
// Sending to chats, as the services that do it see the chat service: a message to a chat, a new chat,
// stopping a turn, and whether a run goes on. The chat service sits above those services (auto-continue
// in accounts, the work queues in tools, the team runs), so this interface and its requests live
// here; the chat service implements it and the composition hands it to them.
//
// A request is built once, where it comes from (a route's body, a task, a fan-out, a pass), and
// travels as it is to the delivery that carries it out.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Models.hpp"

namespace tarnwick {

// A message to an existing chat.
struct PromptRequest {
  Agent agent = Agent::claude;
  std::string id;
  std::string text;
  std::vector<std::string> imageIDs;  // images the phone uploaded for it
  // The sender's id of the request (a UUID): a repeat with the same message is answered by its
  // receipt; none: a fresh one.
  std::optional<std::string> requestID;
  // A Claude chat continues in a new copy (for other agents only the moved-chat redirect is skipped).
  bool fork = false;
  std::optional<std::string> mode, model, effort;
  std::vector<std::string> extra;  // program arguments after the mode's and effort's
  // Only into the chat's live terminal: never a headless run beside one that may still run it.
  bool liveOnly = false;
};

// A new chat.
struct StartRequest {
  Agent agent = Agent::claude;
  std::string folder;  // "~" allowed
  std::optional<std::string> model;
  std::string text;
  std::vector<std::string> imageIDs;
  std::optional<std::string> requestID;
  std::optional<std::string> mode, effort;
  std::vector<std::string> extra;
  std::optional<std::string> custom;  // the developer-defined agent, for the agent `script`
};

// A Codex chat copied into a new thread that gets the message.
struct ForkRequest {
  std::string id;  // the chat copied
  std::string text;
  std::vector<std::string> imageIDs;
  std::optional<std::string> requestID;
  std::optional<std::string> mode, model, effort;
};

class ChatSending {
 public:
  // What one message to a chat, new or going on, may hold: characters and images; and the text sent
  // for images alone.
  static constexpr size_t kLongestMessage = 32'000;
  static constexpr size_t kMostImages = 4;
  static constexpr std::string_view kImagesOnly = "Please look at these images.";

  virtual ~ChatSending() = default;
  // Hands a message to an existing chat, trying in order: a developer-defined agent, the chat a moved
  // chat continues as, Cursor, the chat's live terminal, Antigravity, and a headless run of Claude
  // Code or Codex. A repeated request (same request id, same message) is answered by its receipt and
  // changes nothing. Answers the new chat's id when a Claude chat was forked. Takes the send lock for
  // the whole delivery. Throws badRequest, busy, backgroundSession, permissionPrompt, startFailed and
  // what the chosen road throws.
  virtual asio::awaitable<std::optional<std::string>> prompt(PromptRequest request) = 0;
  // Starts a new chat of the request's agent in its folder ("~" allowed) with its first message and answers
  // its id: a developer-defined agent (`custom`) through CustomChats, Cursor and Antigravity through
  // their starts, Claude Code and Codex through a headless run whose chat id is waited for. The
  // request's receipt answers a repeat with the same id; another request under that id, or one while
  // the first still waits, is badRequest, as are the message, image, folder, model and request-id
  // checks. startFailed with a run's failure text, or when Codex names no thread in time; a Claude
  // chat whose transcript does not show up in time keeps its preset id.
  virtual asio::awaitable<std::string> start(StartRequest request) = 0;
  // Stops the chat's current turn: its headless run (interrupt now, terminate after the grace), else
  // its live terminal (Escape). notFound without a transcript or summary, notWaiting when neither
  // road takes it.
  virtual asio::awaitable<void> stop(Agent agent, std::string id) = 0;
  // Whether a headless run goes on under the chat key ("<agent>|<id>").
  virtual asio::awaitable<bool> running(std::string key) = 0;
};

}  // namespace tarnwick
