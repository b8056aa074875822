// The live-terminal wrapper's restart under another account: the old agent has exited, the new one
// resumes the same chat in the same pseudo-terminal behind the curtain; and the stop of Claude's
// background work for the chat, which must not keep running under the account being left.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <thread>

#include "agents/AgentKind.hpp"
#include "base/Files.hpp"
#include "chats/MovedChats.hpp"
#include "terminal/LiveControl.hpp"
#include "terminal/LiveRecords.hpp"
#include "wrapper/LiveWrapper.hpp"

extern char** environ;

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

constexpr auto kStopLimit = std::chrono::seconds(6);
constexpr auto kStopPoll = std::chrono::milliseconds(100);
// The new agent's window size is set once more after it has had time to read it.
constexpr auto kSizeAgain = std::chrono::milliseconds(1500);

}  // namespace

std::optional<std::string> LiveWrapper::switchedAccount(std::string_view agent, const std::string& value,
                                                        const fs::path& home) {
  const fs::path folder = files::standardize(value);
  const fs::path accounts = files::standardize((home / ".tarnwick" / "accounts" / std::string(agent)).string());
  const std::string id = folder.filename().string();
  if (!folder.is_absolute() || folder.parent_path() != accounts || !files::safeName(id)) return std::nullopt;
  return id;
}

LiveWrapper::Switched LiveWrapper::switchedEnvironment(std::string_view agent, const Environment& running,
                                                       const Environment& request, const fs::path& home) {
  Switched out;
  out.environment = running;
  for (const auto& name : AgentKind::accountVariables()) out.environment.erase(name);
  // Only the variable that points this agent at an account folder of this home passes; anything
  // else a peer of the socket sends (a library to preload, a search path) never reaches the agent.
  const AgentKind* kind = AgentKind::named(agent);
  auto variable = kind ? kind->accountVariable() : std::nullopt;
  if (!variable) return out;
  auto it = request.find(std::string(*variable));
  if (it == request.end()) return out;
  auto id = switchedAccount(agent, it->second, home);
  if (!id) return out;
  out.environment[std::string(*variable)] = files::standardize(it->second);
  out.account = *id;
  return out;
}

void LiveWrapper::stopBackground(const fs::path& executable, std::string_view id, const Environment& environment) {
  std::vector<std::string> pairs;
  for (const auto& [k, v] : environment)
    if (k != "MIRROW_LIVE" && k != "MIRROW_LIVE_RECORD") pairs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& p : pairs) envp.push_back(p.data());
  envp.push_back(nullptr);
  std::string program = executable.string();
  std::string stop = "stop";
  std::string chat(id.substr(0, 8));
  char* argv[] = {program.data(), stop.data(), chat.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  for (int fd = 0; fd < 3; ++fd) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults, mask;
  ::sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGWINCH, SIGPIPE, SIGQUIT}) ::sigaddset(&defaults, s);
  ::sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &mask);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (failed != 0) return;

  auto until = std::chrono::steady_clock::now() + kStopLimit;
  for (;;) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kStopPoll);
  }
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool LiveWrapper::restartAfter(int) {
  auto chat = LiveRecords::followedID(recordPath_);
  if (!chat) chat = prepared_.chat;
  if (!chat) return false;
  Environment request = std::move(*pendingSwitch_);
  pendingSwitch_.reset();

  std::string id = *chat;
  // A Claude chat may have gone on in a copy of its transcript: resume the one written to last.
  if (agent_ == "claude") id = MovedChats::claudeHead(id, home_);

  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto it = request.find(std::string(key));
    if (it == request.end()) return std::nullopt;
    return it->second;
  };
  curtain_->raise(text(LiveControl::fromKey), text(LiveControl::toKey), text(LiveControl::reasonKey));

  // Under the account being left, whose configuration folder the background work runs in.
  if (agent_ == "claude") stopBackground(executable_, id, environment_);

  auto switched = switchedEnvironment(agent_, environment_, request, home_);
  account_ = switched.account;
  writeRecord(account_);

  if (auto size = inputSize()) {
    pty_.resize(*size);
    screen_ = std::make_unique<VirtualScreen>(size->rows, size->cols);
    ++screenVersion_;
  }

  // The helper that gives the agent its terminal would start even without the agent's program, and
  // then end as a failed agent: a program gone meanwhile means no start at all.
  std::optional<pid_t> started;
  if (::access(executable_.c_str(), X_OK) == 0)
    started = spawn(AgentLaunch::resumeArguments(agent_, prepared_.arguments, id), switched.environment);
  if (!started) {
    curtain_->drop();
    return false;
  }
  agentPid_ = *started;
  environment_ = std::move(switched.environment);
  asio::co_spawn(strand_, watch(agentPid_), asio::detached);
  asio::co_spawn(strand_, sizeAgain(agentPid_), asio::detached);
  return true;
}

asio::awaitable<void> LiveWrapper::sizeAgain(pid_t pid) {
  co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(kSizeAgain));
  auto size = inputSize();
  if (!size || agentPid_ != pid) co_return;
  pty_.resize(*size);
  ::kill(pid, SIGWINCH);
}

}  // namespace tarnwick
