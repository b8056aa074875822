#pragma once
// The chats of developer-defined command-line agents (the agent `script`), as the chat service lists,
// reads, starts and sends to them. The service gives the real source (tools::CustomAgents); this base
// stands for none: no chats, no definitions, and every start or message refused.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

class CustomChats {
 public:
  virtual ~CustomChats() = default;
  virtual std::vector<SessionSummary> summaries(double within, Date now) const;
  // One chat's lines, only those after the offset `after` when given. Throws ServiceError notFound
  // for a chat it does not know (every chat, until the agent tools provide the source).
  virtual SessionFeed feed(const std::string& id, std::optional<int64_t> after) const;
  // Stops the chat's running command, answering once nothing of it is left. Throws ServiceError
  // notFound for a chat it does not know.
  virtual asio::awaitable<void> stop(std::string id);

  // --- starting a chat -----------------------------------------------------------------------------

  // One agent the developer declared in ~/.tarnwick/custom-agents.json: its id, the name shown, and
  // the program with its arguments (any of which may hold the placeholder "{prompt}").
  struct Definition {
    std::string id;
    std::string name;
    std::vector<std::string> command;
    static constexpr auto jsonFields =
        json::fields(json::field("id", &Definition::id), json::field("name", &Definition::name),
                     json::field("command", &Definition::command));
    bool operator==(const Definition&) const = default;
  };
  // The usable definitions, in file order (none until the agent tools provide the source).
  virtual std::vector<Definition> definitions() const;
  // Creates a chat with the agent `agentID` in `folder` and runs its first turn; the new chat's id.
  // Throws ServiceError startFailed when no definition has that id (every id, until then).
  virtual std::string start(const std::string& agentID, const std::string& folder, const std::string& text);
  // Hands a message to the chat. Throws ServiceError startFailed while no agent is set up.
  virtual void send(const std::string& id, const std::string& text);
};

}  // namespace tarnwick
