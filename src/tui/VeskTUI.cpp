#include "tui/VeskTUI.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include "base/Text.hpp"
#include "core/Config.hpp"
#include "tui/App.hpp"

namespace tarnwick::tui {

StartArguments startArguments(std::vector<std::string> args) {
  static constexpr std::array<std::string_view, 4> kAgents{"claude", "codex", "cursor", "gemini"};
  StartArguments out;
  if (!args.empty() && std::find(kAgents.begin(), kAgents.end(), args.front()) != kAgents.end()) {
    out.agent = args.front();
    args.erase(args.begin());
  }
  std::string task = text::trimWhitespaceAndNewlines(text::join(args, " "));
  if (!task.empty()) out.task = std::move(task);
  return out;
}

int run(const std::filesystem::path& home, const std::vector<std::string>& args) {
  std::optional<Config> config;
  try {
    config = Config::load(home);
  } catch (const std::exception&) {
    std::string line = std::string(kNotSetUp) + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  App app(ServiceClient(*config), home);
  auto start = startArguments(args);
  app.startAgent = start.agent;
  app.startTask = start.task;
  app.loop();
  return 0;
}

}  // namespace tarnwick::tui
