#pragma once
// The team-run manager: every team run in memory, mirrored whole to ~/.tarnwick/vesk.json after each
// change, and the texts still to be typed into members' chats, mirrored to
// ~/.tarnwick/vesk-outbox.json when they change. Both files are read once at construction and only
// written afterwards; an undecodable one is moved aside before the first write (tools/StateFile).
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/Models.hpp"
#include "teams/VeskRecords.hpp"
#include "teams/VeskText.hpp"
#include "tools/EncodedMap.hpp"
#include "tools/StateFile.hpp"
#include "usage/TokenUsage.hpp"

namespace tarnwick {

class Store;
class PushService;
class ChatSending;
class ChatReading;
namespace usageMeters {
class Meters;
}

class Vesk : public Actor, public std::enable_shared_from_this<Vesk> {
 public:
  // Messages a run keeps (the oldest go first) and rows the list serves.
  static constexpr size_t kMessagesKept = 600;
  static constexpr size_t kListed = 30;

  // One member's token use, as the usage answer lists it; `member` is "head" or a task id.
  struct MemberUse {
    std::string member;
    Agent agent = Agent::claude;
    TokenUse use;

    static constexpr auto jsonFields =
        json::fields(json::field("member", &MemberUse::member), json::field("agent", &MemberUse::agent),
                     json::field("use", &MemberUse::use));
    bool operator==(const MemberUse&) const = default;
  };

  using Runs = std::map<std::string, VeskRun>;
  // Member key ("codex|<chat id>") -> texts queued for that chat, oldest first.
  using Outbox = std::map<std::string, std::vector<std::string>>;

  // What the manager asks of the chats and meters; the composition binds them to the chat service.
  // Starts a chat of the agent in the folder (as written, "~" allowed) with the text; its chat id.
  using Starter = std::function<asio::awaitable<std::string>(Agent agent, std::string folder,
                                                             std::optional<std::string> model, std::string text)>;
  // Sends the text to an existing chat.
  using Prompter = std::function<asio::awaitable<void>(Agent agent, std::string chat, std::string text)>;
  // The project folder a goal most likely belongs to; nothing when it cannot tell.
  using Guesser = std::function<asio::awaitable<std::optional<std::string>>(std::string goal)>;
  // The agents' usage meters (read off the strand).
  using UsageReader = std::function<asio::awaitable<std::vector<AgentUsage>>()>;
  // Agent wire name -> the model ids a new chat can be started with.
  using ModelsReader = std::function<asio::awaitable<VeskText::Models>()>;
  struct Functions {
    Starter starter;
    Prompter prompter;
    Guesser guess;
    UsageReader usage;
    ModelsReader models;
  };

  // The functions the service uses: heads and members started and prompted in mode "auto" with the
  // unattended arguments (worked out on `blocking` for the expanded folder), the usage meters read on
  // `blocking`, the models new chats offer, and the project guessed from the recent chats and the home
  // folder's folders (listed and tested on `blocking`).
  static Functions over(std::shared_ptr<ChatSending> sending, std::shared_ptr<ChatReading> reading,
                        std::shared_ptr<usageMeters::Meters> meters, std::filesystem::path home, Executor blocking,
                        std::shared_ptr<Clock> clock);

  // Reads both files; writes nothing. `push` may be null (notices then stay in the inbox). Folder
  // tests run on `blocking`.
  Vesk(Executor ex, Executor blocking, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
       std::filesystem::path home, std::shared_ptr<Clock> clock, Functions functions,
       StateFile::Log log = StateFile::standardLog);

  // The 30 most recently updated runs, newest first.
  asio::awaitable<std::vector<VeskSummary>> list();
  // The run stored under exactly `id`; notFound otherwise.
  asio::awaitable<VeskRun> get(std::string id);

  // A new run for the goal with its head started on the planning prompt. The project "~" or empty
  // (or the home folder written out) is guessed; badRequest for an empty goal or one over 8,000
  // characters, a script head or member, more than 4 members (repeats counted) or a project that is
  // not a folder. A head that cannot start leaves the run "failed" with the reason, not a failure.
  asio::awaitable<VeskRun> start(std::string goal, std::string project, Agent head, std::optional<std::string> model,
                                 std::vector<Agent> arms);

  // The member keys of a run: the head's chat and each task's chat that has started.
  static std::set<std::string> keys(const VeskRun& run);
  static std::string memberKey(Agent agent, const std::string& chat);

  // --- on the strand only (the operations of the team runs build on these) ---
  // Stores a copy of the run stamped now, keeping its newest 600 messages, and writes the run file.
  void update(VeskRun run);
  // Writes every run; failures are ignored (the next change writes again). With `changed`, only that
  // run changed (or was added) since the last save: its bytes alone are encoded again.
  void save();
  void save(const std::string& changed);
  // Writes the outbox when it differs from what was last read or written.
  void saveOutbox();
  // Raises an inbox notice about the run, from "Vesk" as the head, and pushes it. Never throws.
  asio::awaitable<void> notify(VeskRun run, std::string title, std::string detail);
  const Runs& runs() const { return runs_; }
  Outbox& outbox() { return outbox_; }

 private:
  std::vector<VeskSummary> listHere();
  VeskRun getHere(std::string id);
  asio::awaitable<VeskRun> startHere(std::string goal, std::string project, Agent head,
                                     std::optional<std::string> model, std::vector<Agent> arms);
  VeskMessage event(Agent head, std::string text) const;
  asio::awaitable<std::vector<AgentUsage>> readUsage();

  Executor blocking_;
  Functions functions_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<PushService> push_;
  std::filesystem::path home_;
  std::shared_ptr<Clock> clock_;
  StateFile file_;
  StateFile outboxFile_;
  Runs runs_;
  EncodedMap<VeskRun> encoded_;
  Outbox outbox_;
  Outbox savedOutbox_;
};

}  // namespace tarnwick
