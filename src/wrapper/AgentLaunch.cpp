#include "wrapper/AgentLaunch.hpp"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/Text.hpp"
#include "base/Uuid.hpp"

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

// Arguments that make any agent's call non-interactive: printing modes, subcommands, help, version.
constexpr std::string_view kNonInteractive[] = {
    "-p",          "--print", "exec",   "e",      "mcp",    "login",         "logout", "--version",
    "-v",          "--help",  "-h",     "update", "doctor", "agents",        "attach", "logs",
    "create-chat", "models",  "status", "whoami", "about",  "--list-models",
};

// A regular file (links followed) this user may run.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::optional<std::string> chatId(std::string_view text) {
  if (!uuid::isValid(text)) return std::nullopt;
  return text::asciiLower(text);
}

}  // namespace

std::optional<fs::path> AgentLaunch::locate(std::string_view name, const fs::path& skipping) {
  const std::string wanted(name);
  if (wanted.find('/') != std::string::npos) {
    if (isExecutableFile(wanted)) return fs::path(wanted);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t colon = folders.find(':', start);
    if (colon == std::string_view::npos) colon = folders.size();
    std::string_view folder = folders.substr(start, colon - start);
    start = colon + 1;
    if (folder.empty()) continue;
    std::string candidate = std::string(folder) + "/" + wanted;
    auto real = resolved(candidate);
    if (!real) continue;
    if (*real == skipping.string()) continue;  // this program, linked under the agent's name
    if (isExecutableFile(*real)) return fs::path(candidate);
  }
  return std::nullopt;
}

bool AgentLaunch::passThrough(std::string_view, const std::vector<std::string>& arguments) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return true;
  for (const auto& a : arguments)
    if (std::find(std::begin(kNonInteractive), std::end(kNonInteractive), a) != std::end(kNonInteractive)) return true;
  return false;
}

AgentLaunch::Prepared AgentLaunch::prepare(std::string_view agent, const std::vector<std::string>& arguments) {
  Prepared out{arguments, std::nullopt};
  if (agent == "codex") {
    auto end = std::find(arguments.begin(), arguments.end(), "--");
    auto resume = std::find(arguments.begin(), end, "resume");
    if (resume != end && resume + 1 != end) out.chat = chatId(*(resume + 1));
    return out;
  }
  if (agent != "claude") return out;
  auto resume = std::find_if(arguments.begin(), arguments.end(),
                             [](const std::string& a) { return a == "--resume" || a == "-r"; });
  if (resume != arguments.end() && resume + 1 != arguments.end()) {
    if (auto id = chatId(*(resume + 1))) {
      out.chat = id;
      return out;
    }
  }
  // Claude Code chooses or makes the chat itself.
  for (const auto& a : arguments)
    if (oneOf(a, {"--resume", "-r", "--continue", "-c", "--session-id", "--fork-session"})) return out;
  std::string id = uuid::make();
  out.arguments.push_back("--session-id");
  out.arguments.push_back(id);
  out.chat = id;
  return out;
}

const std::vector<std::string_view>& AgentLaunch::claudeValueOptions() {
  static const std::vector<std::string_view> options = {
      "--model",
      "--permission-mode",
      "--add-dir",
      "--append-system-prompt",
      "--system-prompt",
      "--settings",
      "--setting-sources",
      "--mcp-config",
      "--allowedTools",
      "--allowed-tools",
      "--disallowedTools",
      "--disallowed-tools",
      "--agent",
      "--agents",
      "--fallback-model",
      "--output-format",
      "--input-format",
      "--effort",
      "--permission-prompt-tool",
      "--plugin-dir",
      "--betas",
      "--name",
      "-n",
      "--debug-file",
      "--max-turns",
      "--max-budget-usd",
      "--json-schema",
      "--tools",
  };
  return options;
}

std::vector<std::string> AgentLaunch::resumeArguments(std::string_view agent, const std::vector<std::string>& arguments,
                                                      std::string_view id) {
  if (agent == "codex") return {"resume", std::string(id)};
  std::vector<std::string> out;
  bool dropNext = false, keepNext = false;
  const auto& valued = claudeValueOptions();
  for (const auto& a : arguments) {
    if (dropNext) {
      dropNext = false;
      continue;
    }
    if (keepNext) {
      out.push_back(a);
      keepNext = false;
      continue;
    }
    if (a == "--") break;
    if (oneOf(a, {"--session-id", "--resume", "-r"})) {
      dropNext = true;
      continue;
    }
    if (oneOf(a, {"--continue", "-c", "--fork-session"})) continue;
    if (a.starts_with("-")) {
      out.push_back(a);
      if (a.find('=') == std::string::npos && std::find(valued.begin(), valued.end(), a) != valued.end())
        keepNext = true;
      continue;
    }
    // A prompt or other free text is not repeated.
  }
  out.push_back("--resume");
  out.push_back(std::string(id));
  return out;
}

int AgentLaunch::execDirect(const fs::path& executable, const std::vector<std::string>& arguments) {
  // This process ignores SIGPIPE; an ignored signal stays ignored across exec, and the agent must not
  // inherit that.
  ::signal(SIGPIPE, SIG_DFL);
  std::vector<std::string> copies;
  copies.reserve(arguments.size() + 1);
  copies.push_back(executable.string());
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& c : copies) argv.push_back(c.data());
  argv.push_back(nullptr);
  ::execv(copies[0].c_str(), argv.data());
  return 127;
}

}  // namespace tarnwick
