#include "chats/CodexQueue.hpp"

#include <exception>
#include <system_error>

#include "agents/AgentKind.hpp"
#include "base/Process.hpp"
#include "chats/RunTable.hpp"

namespace tarnwick::codexQueue {

namespace fs = std::filesystem;

bool add(const fs::path& home, const std::string& id, const std::string& message, const std::string& cwd,
         double limit) {
  try {
    std::error_code ec;
    if (!fs::exists(home / ".codex" / "app-server-control" / "app-server-control.sock", ec)) return false;
    auto program = AgentKind::of(Agent::codex).program(home);
    if (!program) return false;
    auto environment = process::currentEnvironment();
    environment["HOME"] = home.string();
    environment["PATH"] = RunTable::agentPath(home);
    process::Options options;
    options.environment = std::move(environment);
    options.timeout = limit;
    options.input = std::string();
    auto result = process::run(program->string(),
                               {"queue", "--thread", id, "--message", message, "-C", cwd, "--resume"}, options);
    // A kill at the limit reports signal 9, never 0.
    return result.status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tarnwick::codexQueue
