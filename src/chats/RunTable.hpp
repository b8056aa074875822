#pragma once
// The run table: the sending side's state of the chat service. Chat key to the run that goes on
// (a headless Claude Code or Codex run, or an Antigravity or Cursor side run), the failure of the
// chat's last delivery, the reply previews of a running turn, the account each run used, the turns
// the developer stopped and the threads that starts adopted; with the tunables of runs and starts.
//
// A plain class owned by Sessions and called only on its strand (state changes assert it): Sessions
// keeps the operations, the output readers and the watches that reach the strand, and forwards here;
// the feed, the list and the starts read the table through the small methods below. The operations
// Sessions forwards here are documented here.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Actor.hpp"
#include "base/BoundedMap.hpp"
#include "base/Date.hpp"
#include "base/Process.hpp"
#include "chats/RunRecords.hpp"
#include "chats/Sessions.hpp"
#include "chats/SessionsOptions.hpp"

namespace tarnwick {

class Accounts;
class HeadlessRun;

// One run of agy or Cursor's agent: its process and the key it is registered under, which a start
// moves to the conversation's key once that is known (read and written on the strand only).
struct SideRun {
  Agent agent = Agent::gemini;
  std::string key;
  std::shared_ptr<process::Child> child;
  std::shared_ptr<HeadlessRun> handle;
};

class RunTable {
 public:
  // Failures not yet shown and receipts of started chats kept at most; the oldest go first.
  static constexpr size_t kFailuresKept = 1000;
  static constexpr size_t kReceiptsKept = 1000;

  using Path = std::filesystem::path;
  using Preview = RunPreview;

  // `actor` is the Sessions actor whose strand runs every call; `markStopped` records a stopped turn
  // in the working-state cache, which the transcript index keeps.
  RunTable(const Actor& actor, Path home, std::shared_ptr<Clock> clock, std::shared_ptr<Accounts> accounts,
           std::function<void(const Path&)> markStopped);
  ~RunTable();
  RunTable(const RunTable&) = delete;
  RunTable& operator=(const RunTable&) = delete;

  // The agents' PATH: fixed, never the service's own.
  static std::string agentPath(const Path& home);

  // --- tunables, from Sessions::Options (the polls also changed later, between a test's steps) ------

  void useSettings(SessionsOptions::RunSettings settings) { settings_ = std::move(settings); }
  const SessionsOptions::RunSettings& settings() const { return settings_; }
  void useStartPolls(SessionsOptions::StartPolls polls) { startPolls_ = polls; }
  const SessionsOptions::StartPolls& startPolls() const { return startPolls_; }
  void useChatPolls(SessionsOptions::ChatPolls polls) { chatPolls_ = polls; }
  const SessionsOptions::ChatPolls& chatPolls() const { return chatPolls_; }

  // --- Claude Code and Codex runs ------------------------------------------------------------------

  // What the output reader of a started run needs from its start.
  struct Launched {
    std::shared_ptr<process::Child> child;
    std::string run;  // the preview's run id
    std::optional<Path> inputFile;
    std::string message;
  };
  // Starts the request's program and registers the run (Sessions::launch, which then puts its output
  // reader on the pool). Throws notFound for other agents, startFailed with the
  // install advice when the program is missing, and file or start errors (nothing is left registered
  // or written).
  // `images`: the request's uploads (ChatMedia::uploaded, read off the strand by the caller).
  Launched launch(const Sessions::Launch& request, std::vector<ChatMedia::Resolved> images);
  // Moves a run that learnt its Codex thread id from `from` to "codex|<id>" and records the id as
  // what request `receipt` created (Sessions::adopt).
  void adopt(const std::string& receipt, const std::string& from, const std::string& id);
  // A newer revision of a run's replies for its preview (Sessions::preview), ignored when the key's
  // preview belongs to another run or is already at that revision or later.
  void updatePreview(const std::string& key, const std::string& run, int64_t revision,
                     std::vector<StreamedReply>&& replies);
  // How a run ended, from its output reader (Sessions::finished): its failure or limit noted, a
  // stopped turn marked, the run unregistered.
  void finish(const RunFinish& finish);
  // The process of the key's run when it still runs, with the stop recorded against `transcript`
  // (none: not known yet, so the end marks nothing); null when there is nothing to stop.
  std::shared_ptr<process::Child> stopping(const std::string& key, const std::optional<Path>& transcript);

  // --- Antigravity and Cursor runs -----------------------------------------------------------------

  // Starts `program` and registers it under `key` (the key's old failure goes); the start's own
  // error passes on with nothing registered. Sessions watches the run.
  std::shared_ptr<SideRun> startSideRun(Agent agent, const std::string& key, const Path& program,
                                        std::vector<std::string> arguments, const std::string& cwd);
  // The end of a watched run: it leaves the table only while registered under its key (a newer run
  // of the chat keeps it).
  void sideRunEnded(const std::shared_ptr<SideRun>& run, int32_t code, const std::string& detail);
  // The end of a run reported from outside (Sessions::agyFinished and cursorFinished): whatever runs
  // under the key leaves the table.
  void sideRunFinished(Agent agent, const std::string& key, int32_t code, const std::string& detail);
  // Moves a run still registered under its key to `to`; the run's key becomes `to` either way.
  void moveSideRun(SideRun& run, const std::string& to);

  // --- what the table holds ------------------------------------------------------------------------

  // What the table holds for a key (Sessions::running, failure), and which thread a request created
  // (Sessions::adopted). A headless run of a chat records for the feed to show its reply previews
  // (none: the run ended) and the failure of the chat's last delivery (none: it succeeded); the feed
  // updates which previews the transcript already holds (Sessions::setPreview, preview,
  // setSendFailure).
  bool running(const std::string& key) const;
  std::optional<std::string> failure(const std::string& key) const;
  void setFailure(const std::string& key, std::optional<std::string> failure);
  // The failure of a start's run that ended, taken out of the table (the start reports it itself);
  // nothing while the run is registered.
  std::optional<std::string> takeStartFailure(const std::string& key);
  std::optional<std::string> adopted(const std::string& receipt) const;
  // The key's preview, which the feed updates in place; null when there is none.
  Preview* previewOf(const std::string& key);
  std::optional<Preview> preview(const std::string& key) const;
  void setPreview(const std::string& key, std::optional<Preview> preview);

 private:
  // Failure or nothing after a side run ended; a stopped run leaves none.
  void sideRunEndedHere(Agent agent, const std::string& key, int32_t code, const std::string& detail);

  const Actor& actor_;
  const Path home_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Accounts> accounts_;
  const std::function<void(const Path&)> markStopped_;
  SessionsOptions::RunSettings settings_;
  SessionsOptions::StartPolls startPolls_;
  SessionsOptions::ChatPolls chatPolls_;

  // Chat key to the running process, the last delivery's failure, the reply previews of a running
  // turn and the account the run used.
  std::map<std::string, std::shared_ptr<HeadlessRun>> runs_;
  BoundedMap<std::string, std::string> failures_{kFailuresKept};
  std::map<std::string, Preview> previews_;
  std::map<std::string, std::string> runAccounts_;
  // Chat key to the transcript of a run the developer stopped; a started chat's receipt to its id.
  std::map<std::string, std::optional<Path>> stopped_;
  BoundedMap<std::string, std::string> adopted_{kReceiptsKept};
};

}  // namespace tarnwick
