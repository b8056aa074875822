#pragma once
// The developer's own command-line agents: the definitions in ~/.tarnwick/custom-agents.json, one
// JSON Lines log per chat in ~/.tarnwick/custom-chats/, and the programs running a turn. The chat
// service hands it every call for the agent `script`.
//
// Not an actor: the chat service calls it from its strand, one call at a time. Each turn's program
// is watched on a strand of its own on the service pool; the two meet only at `running_` (under a
// mutex, never held while waiting) and at the log of that turn's chat, which has one writer at a time.
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "chats/CustomChats.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick::tools {

class CustomAgents final : public CustomChats, public std::enable_shared_from_this<CustomAgents> {
 public:
  // One record of a chat log: "meta" (the header: agent, name, cwd), "you" or "said" (with text).
  struct Line {
    std::string type;
    std::optional<std::string> text;
    std::optional<std::string> agent;
    std::optional<std::string> name;
    std::optional<std::string> cwd;
    Date t;
    static constexpr auto jsonFields = json::fields(
        json::field("type", &Line::type), json::field("text", &Line::text), json::field("agent", &Line::agent),
        json::field("name", &Line::name), json::field("cwd", &Line::cwd), json::field("t", &Line::t));
  };

  // What a turn keeps of its program's output: the last bytes only, however much it prints.
  static constexpr size_t kKeptOutput = 64'000;
  // How long the output is still read after the program has exited, for what it wrote last; a
  // background child that holds the pipe open cannot keep the chat busy past that.
  static constexpr double kDrainSeconds = 2;
  // A stop interrupts the turn's whole group; what is left after the grace is terminated, and killed
  // a moment later (the same waits as the agents' headless runs).
  static constexpr double kStopGrace = 3;
  static constexpr double kStopKill = 1;
  static constexpr double kStopSettle = 1;

  CustomAgents(asio::any_io_executor executor, std::filesystem::path home, std::shared_ptr<Clock> clock);
  ~CustomAgents() override;
  // Removes what the creations of chat logs killed before their end left behind (last modified
  // before `before`).
  void removeLeftoverTemporaries(std::chrono::system_clock::time_point before) const;

  std::vector<Definition> definitions() const override;
  std::vector<SessionSummary> summaries(double within, Date now) const override;
  SessionFeed feed(const std::string& id, std::optional<int64_t> after) const override;
  std::string start(const std::string& agentID, const std::string& folder, const std::string& text) override;
  void send(const std::string& id, const std::string& text) override;
  asio::awaitable<void> stop(std::string id) override;

  // The reply a turn leaves: the output without terminal escape sequences, line ends made "\n" and
  // trimmed; when nothing is left, "Done." for status 0, else "<name> stopped (exit <status>).".
  static std::string reply(std::string_view output, int status, const std::string& name);

 private:
  struct Turn;
  struct Head;
  using Path = std::filesystem::path;

  // The log of a chat id (lower-cased), or nothing when the id is not a UUID.
  std::optional<Path> log(const std::string& id) const;
  // Adds one line to a log, creating the log only when it is missing; any failure drops the line.
  void append(const Line& line, const Path& to) const;
  // The summary of one log, reading it only up to its meta line and its first prompt; nothing when
  // it has no meta line with a folder or its time cannot be read.
  std::optional<SessionSummary> summary(const Path& file) const;
  bool isRunning(const std::string& key) const;
  const Definition* definition(const std::vector<Definition>& all, const std::string& id) const;
  // Launches one turn and returns once the program runs; the rest of the turn is watched apart.
  void run(const std::string& id, const Definition& definition, const std::string& cwd, const std::string& text,
           const Path& log);
  static asio::awaitable<void> watch(std::weak_ptr<CustomAgents> owner, std::shared_ptr<Turn> turn);
  static asio::awaitable<void> readOutput(std::shared_ptr<Turn> turn);
  static asio::awaitable<void> writeInput(std::shared_ptr<Turn> turn);
  // Logs the reply and marks the chat idle again.
  void finished(const std::optional<std::string>& said, const std::shared_ptr<Turn>& turn);

  asio::any_io_executor executor_;
  Path home_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex lock_;                               // guards running_ only
  std::map<std::string, std::shared_ptr<Turn>> running_;  // by lower-case chat id
};

}  // namespace tarnwick::tools
