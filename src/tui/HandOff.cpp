// Handing the terminal to the agent's own program on the open chat: the client gives the terminal
// back, runs its own executable as the agent's live-terminal wrapper ("claude --resume <id>" or
// "codex resume <id>") in the chat's folder, waits for it as system(3) does, and takes the terminal
// again, drawn whole.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tui/App.hpp"

extern char** environ;

namespace tarnwick::tui {

namespace {

namespace fs = std::filesystem;

// A chat id goes to the agent's program as an argument: one that could read as an option ("-rf",
// "--help") or holds anything but letters, digits, ".", "_" and "-" is not passed on.
bool resumableId(std::string_view id) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (id.empty() || !alnum(id.front())) return false;
  for (char c : id)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Restores a signal's earlier action when it goes.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int number) : number_(number) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(number_, &ignore, &old_);
  }
  ~IgnoredSignal() { ::sigaction(number_, &old_, nullptr); }
  IgnoredSignal(const IgnoredSignal&) = delete;
  IgnoredSignal& operator=(const IgnoredSignal&) = delete;

 private:
  int number_;
  struct sigaction old_ {};
};

// Runs `program` with `argv` in `folder` on the client's terminal (`in` and `out` as its standard input
// and output, this process's standard error) and waits until it ends. As system(3) does, an interrupt
// or quit typed meanwhile is the child's alone: ignored here, at its default in the child. False when
// it could not be started.
bool runInForeground(const std::string& program, const std::vector<std::string>& argv, const std::string& folder,
                     int in, int out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in < 0)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else if (in != 0)
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out < 0)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else if (out != 1)
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  // SIGPIPE too: the client ignores it, and an ignored signal would stay ignored in the child.
  for (int s : {SIGINT, SIGQUIT, SIGPIPE}) sigaddset(&defaults, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

void App::openRealCLI() {
  auto chat = currentChat();
  if (!chat) {
    toast("Open a chat first.");
    return;
  }
  if (chat->live) {
    toast("This chat is already open in another terminal.");
    return;
  }
  const std::string name = chat->name();
  std::vector<std::string> argv = {"", chat->agent};
  if (chat->agent == "claude")
    argv.insert(argv.end(), {"--resume", chat->id});
  else if (chat->agent == "codex")
    argv.insert(argv.end(), {"resume", chat->id});
  else {
    toast(name + " can't be resumed from here.");
    return;
  }
  const std::string couldNot = "Couldn't open " + name + ".";
  const std::string folder = chatFolder(*chat);
  std::error_code ec;
  // Checked before the terminal is given away: nothing is started for an id the agent's program would
  // read as an option, or a folder that is gone.
  if (!resumableId(chat->id) || !fs::is_directory(folder, ec)) {
    toast(couldNot);
    return;
  }
  // A snapshot has no terminal to hand over.
  if (renderOnly) return;

  fs::path program = executable;
  if (program.empty()) program = fs::read_symlink("/proc/self/exe", ec);
  argv[0] = program.filename().string();

  // As system(3) does, but until the terminal is raw again: an interrupt typed as the program ends
  // (the terminal still cooked) must not end the client.
  IgnoredSignal interrupt(SIGINT), quit(SIGQUIT);
  write(terminal::kLeave);
  session_.restoreAttributes();
  write("\x1b[38;2;185;243;106m🐙 " + name + " · " + chat->title + "\x1b[0m  (quit it to come back to vesk)\n\n");
  if (program.empty() || !runInForeground(program.string(), argv, folder, in_, out_)) toast(couldNot);
  enterTerminal();
  fetchFeed(chat->key());
}

}  // namespace tarnwick::tui
