// A chat's project: the files of its folder as the phone's file picker lists them (transcripts/
// ProjectFiles.hpp), and opening the chat in a terminal window, resumed in its agent's own program.
#include <filesystem>

#include "agents/AgentKind.hpp"
#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Uuid.hpp"
#include "chats/LiveMatcher.hpp"
#include "chats/Sessions.hpp"
#include "core/ServiceError.hpp"
#include "platform/Workspace.hpp"
#include "transcripts/ProjectFiles.hpp"

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileLimit = 60;
constexpr double kGitLimit = 5;
constexpr const char* kAlreadyOpen = "This chat is already open in a Terminal window on your Mac.";
constexpr const char* kTerminalFailed = "Terminal didn't open on your Mac.";

// The listing, run on the blocking pool with what it needs by value.
struct Listing {
  fs::path folder;
  std::string query;
  std::vector<std::string> operator()() const {
    return projectFiles::matchingFiles(folder, query, kFileLimit, kGitLimit);
  }
};

// Writes the script and hands it to the terminal, on the blocking pool.
struct TerminalOpening {
  fs::path script;
  std::string text;
  std::shared_ptr<const platform::Workspace> workspace;
  void operator()() const {
    files::ensureFolder(script.parent_path(), 0700);
    files::atomicWrite(script, text, 0700);
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
    bool opened = false;
    try {
      opened = workspace->openInTerminal(script.string());
    } catch (const IntegrationError&) {
      opened = false;  // no terminal program: the same answer as one that failed
    }
    if (!opened) throw ServiceError::startFailed(kTerminalFailed);
  }
};

}  // namespace

// --- listing -------------------------------------------------------------------------------------

asio::awaitable<std::vector<std::string>> Sessions::projectFiles(Agent agent, std::string id, std::string query) {
  SessionSummary chat = co_await chatSummary(agent, std::move(id));
  Listing listing{liveFolder(chat.path, home_), std::move(query)};
  auto found = co_await offload(blockingExecutor(), std::move(listing));
  co_return found;
}

// --- opening in a terminal window -----------------------------------------------------------------

asio::awaitable<void> Sessions::openOnMac(Agent agent, std::string id) {
  std::string asked = id;
  auto moved = co_await movedTo(agent, std::move(asked));
  if (moved) id = *moved;
  std::string lookedUp = id;
  SessionSummary chat = co_await chatSummary(agent, std::move(lookedUp));
  const Executor blocking = blockingExecutor();

  // A wrapper already running the chat: one in a window keeps it; one without a window is ended so
  // the new window can take the chat over.
  auto readRecords = [home = home_] { return LiveTerminals::records(home); };
  auto running = co_await offload(blocking, readRecords);
  if (!running.empty()) {
    auto among = co_await recentForLive();
    auto record = co_await liveRecord(chat, std::move(running), std::move(among));
    if (record) {
      if (LiveTerminals::hasWindow(record->pid)) throw ServiceError::startFailed(kAlreadyOpen);
      auto end = [windowless = *record] { LiveTerminals::endWindowless(windowless); };
      co_await offload(blocking, end);
    }
  }

  // The id goes into the script unquoted: a UUID, or an id the Codex look-up found (letters, digits
  // and hyphens only).
  if (agent != Agent::codex && !uuid::isValid(id)) throw ServiceError::badRequest();
  auto command = AgentKind::of(agent).resumeCommand(id);
  if (!command) throw ServiceError::badRequest();
  const std::string name = std::string(agentName(agent)) + "-" + id.substr(0, 8) + ".command";
  TerminalOpening opening{home_ / ".tarnwick" / "open" / name,
                          projectFiles::openScript(liveFolder(chat.path, home_), *command), workspace_};
  co_await offload(blocking, std::move(opening));
}

}  // namespace tarnwick
