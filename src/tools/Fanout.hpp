#pragma once
// One prompt sent to two to four agents at once, each in a new chat in the same project folder, so
// their answers can be compared on the phone. Fan-outs are kept in ~/.tarnwick/fanouts.json; finished
// ones leave it by age and count (tools/Retention).
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/Models.hpp"
#include "tools/EncodedMap.hpp"
#include "tools/StateFile.hpp"

namespace tarnwick {

class ChatSending;
class ChatReading;

// One agent's chat in a fan-out.
struct FanoutChat {
  Agent agent = Agent::claude;
  std::optional<std::string> sessionID;
  std::string status;  // "starting", "working", "finished", "failed"
  std::optional<std::string> answer;
  std::optional<std::string> error;

  static constexpr auto jsonFields =
      json::fields(json::field("agent", &FanoutChat::agent), json::field("sessionID", &FanoutChat::sessionID),
                   json::field("status", &FanoutChat::status), json::field("answer", &FanoutChat::answer),
                   json::field("error", &FanoutChat::error));
  bool operator==(const FanoutChat&) const = default;
};

struct FanoutResult {
  std::string id;
  std::string project;  // as the client gave it
  std::vector<FanoutChat> chats;
  // When the file's record last changed, so an old finished fan-out can go; never in an answer.
  std::optional<Date> updatedAt;

  static constexpr auto jsonFields =
      json::fields(json::field("id", &FanoutResult::id), json::field("project", &FanoutResult::project),
                   json::field("chats", &FanoutResult::chats), json::field("updatedAt", &FanoutResult::updatedAt));
  bool operator==(const FanoutResult&) const = default;
};

// The body of POST /v1/fanout.
struct NewFanout {
  std::string prompt;
  std::string project;
  std::vector<Agent> agents;

  static constexpr auto jsonFields =
      json::fields(json::field("prompt", &NewFanout::prompt), json::field("project", &NewFanout::project),
                   json::field("agents", &NewFanout::agents));
};

class Fanout : public Actor, public std::enable_shared_from_this<Fanout> {
 public:
  // Reads fanouts.json; a missing or unreadable file gives no fan-outs, an undecodable one is moved
  // aside at the first save. Chats are started through `sending` and refreshed from `reading`. A
  // record without a date counts as changed when the file last was; when finished fan-outs are past
  // their time or count, the file is written again without them.
  Fanout(Executor ex, std::shared_ptr<ChatSending> sending, std::shared_ptr<ChatReading> reading,
         std::filesystem::path home, std::shared_ptr<Clock> clock);
  // Removes what saves of fanouts.json killed before their end left behind (last modified before
  // `before`). Touches only the file system: callable off the strand, as the service starts.
  void removeLeftoverTemporaries(std::chrono::system_clock::time_point before) const {
    file_.removeLeftoverTemporaries(before);
  }

  // Starts one chat per agent, all at once, and answers once every start has ended, each chat
  // "working" or "failed". badRequest for an empty or over-long prompt (32,000 characters), an empty
  // project, not 2 to 4 agents, an agent named twice, the agent script, or a folder that is none.
  asio::awaitable<FanoutResult> start(std::string prompt, std::string project, std::vector<Agent> agents);
  // The fan-out with each started chat refreshed from its feed; notFound for an unknown id.
  asio::awaitable<FanoutResult> get(std::string id);

  // A failure as a chat's `error` shows it: `startFailed("text")` for a service failure with a
  // message (quoted, with \" \\ \n \r \t escaped), the case name alone for one without, and any other
  // failure's own description.
  static std::string describe(std::exception_ptr failure);

 private:
  struct Outcome {
    std::optional<std::string> id;
    std::string error;
  };
  asio::awaitable<FanoutResult> startHere(std::string prompt, std::string project, std::vector<Agent> agents);
  asio::awaitable<FanoutResult> getHere(std::string id);
  asio::awaitable<void> record(std::string id, size_t index, Outcome outcome);
  asio::awaitable<void> recordHere(std::string id, size_t index, Outcome outcome);
  static asio::awaitable<void> startChat(std::shared_ptr<Fanout> self, std::string id, size_t index, Agent agent,
                                         std::string project, std::string prompt);
  // Saves the fan-outs after the one under `id` was added or changed (then dated now), old finished
  // ones pruned.
  void save(const std::string& id);
  // The record as an answer shows it.
  static FanoutResult answer(FanoutResult record);

  std::shared_ptr<ChatSending> sending_;
  std::shared_ptr<ChatReading> reading_;
  std::filesystem::path home_;
  std::shared_ptr<Clock> clock_;
  StateFile file_;
  std::map<std::string, FanoutResult> records_;
  // The file's bytes as of the last save, so a save re-encodes only the fan-out that changed.
  EncodedMap<FanoutResult> encoded_;
};

}  // namespace tarnwick
