#pragma once
// Antigravity and Cursor chats on the chat service's sending side. Both programs run without a
// terminal and without reading their output: the reply lands in the agent's own files. Standard error
// is read while they run (its first 400 bytes kept for the failure text); a run ends in agyFinished or
// cursorFinished on the actor, reached through a task that holds the actor weakly. A stopped run
// leaves no failure text. The chat service (Sessions) implements it; the run table keeps the runs.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

class SideRunControl {
 public:
  virtual ~SideRunControl() = default;
  // Starts `agy` with `arguments` in `cwd` and registers it under `key` (the key's old failure goes);
  // returns once it runs. notFound without the program; the start's own error passes on.
  virtual asio::awaitable<void> agyRun(std::string key, std::vector<std::string> arguments, std::string cwd) = 0;
  // The end of an agy run: exit code and the start of its standard error.
  virtual asio::awaitable<void> agyFinished(std::string key, int32_t code, std::string detail) = 0;
  // Starts a new Antigravity conversation in `cwd` and answers its id once its folder shows up in
  // ~/.gemini/antigravity-cli/brain; the run moves to the conversation's key. startFailed with the
  // run's failure when it ends first, or after the polls (the run then goes on).
  virtual asio::awaitable<std::string> agyStart(std::string cwd, std::string message,
                                                std::vector<std::string> flags) = 0;

  // Delivers a message to a Cursor chat: through the live terminal that shows it, else one headless
  // run. A receipt for `requestID` is written once the message went out; the same request again is
  // answered by it, a different one under that id is badRequest. badRequest also for an empty or
  // overlong message, an unknown chat or a request id that is no UUID; busy while a run of the chat
  // goes on or the agent wrote its store less than 8 seconds ago; permissionPrompt or startFailed
  // from the live terminal; notFound without the program.
  virtual asio::awaitable<void> cursorPrompt(std::string id, std::string text, std::optional<std::string> requestID,
                                             std::vector<std::string> flags) = 0;
  // Asks the agent for a new chat in `cwd`, sends it the first message and answers its id once the
  // chat shows a message (or the run is still going after the polls). badRequest for an empty
  // message or a missing program; startFailed when no chat comes or its first run fails.
  virtual asio::awaitable<std::string> cursorStart(std::string cwd, std::optional<std::string> model,
                                                   std::string message, std::vector<std::string> flags) = 0;
  // One headless run on chat `id`; returns once the process runs.
  virtual asio::awaitable<void> cursorRun(std::string id, std::string cwd, std::optional<std::string> model,
                                          std::string message, std::vector<std::string> flags) = 0;
  virtual asio::awaitable<void> cursorFinished(std::string key, int32_t code, std::string detail) = 0;
};

}  // namespace tarnwick
