#include "agents/AgentPrograms.hpp"

#include "platform/FileTree.hpp"

namespace tarnwick::agentPrograms {

std::optional<std::filesystem::path> locate(std::string_view name, const std::filesystem::path& home) {
  using Path = std::filesystem::path;
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const Path folders[] = {home / ".npm-global/bin", home / ".local/bin", home / ".claude/local",
                          "/opt/homebrew/bin",      "/usr/local/bin",    "/usr/bin"};
  for (const auto& folder : folders) {
    Path candidate = folder / std::string(name);
    if (platform::isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tarnwick::agentPrograms
