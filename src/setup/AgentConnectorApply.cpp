// Applying a plan: every planned file must still hold what planning read, each file replaced or
// deleted is copied to ~/.tarnwick/backups first, and the agents' programs run their own commands.
#include <sys/stat.h>

#include <algorithm>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "setup/AgentConnector.hpp"
#include "setup/Backups.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChangedAfterPlanning = "An agent configuration changed after planning. Run connect again.";
constexpr std::string_view kChangedWhileApplying =
    "An agent configuration changed while applying. Backups were kept; run connect again.";
constexpr std::string_view kProgramFailed =
    "The agent CLI could not update its Tarnwick MCP server. Backups were kept; run the plan again to review what "
    "remains.";

// The file's permission bits, or 0600 for a file that is not there.
mode_t keptMode(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0600;
  return info.st_mode & 07777;
}

void writeKeepingMode(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  mode_t mode = keptMode(file);
  files::atomicWrite(file, bytes, mode);
}

}  // namespace

void AgentConnector::backup(const fs::path& file) const { backups::copy(home_, file, *clock_, makeUUID_); }

void AgentConnector::runCodexTableAfterCommands(const ConnectOperation& operation) const {
  auto bytes = read(operation.file);
  std::string toml = text(bytes);
  const std::string header = "[mcp_servers." + std::string(serverName) + "]";
  std::string table = tomlTables(toml, serverName);
  // The header line as the program wrote it, and the lines still missing under it.
  size_t at = 0;
  std::optional<size_t> after;
  while (at < toml.size()) {
    size_t lf = toml.find('\n', at);
    std::string line =
        text::trimAscii(std::string_view(toml).substr(at, lf == std::string::npos ? std::string::npos : lf - at));
    if (line == header) {
      after = lf == std::string::npos ? toml.size() : lf + 1;
      break;
    }
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  if (!after) throw IntegrationError(std::string(kProgramFailed));
  auto lines = [](std::string_view text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
      size_t lf = text.find('\n', from);
      out.push_back(
          text::trimAscii(text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from)));
      if (lf == std::string_view::npos) break;
      from = lf + 1;
    }
    return out;
  };
  std::vector<std::string> present = lines(table);
  std::string missing;
  for (const auto& line : lines(*operation.replacement))
    if (std::find(present.begin(), present.end(), line) == present.end()) missing += line + "\n";
  if (missing.empty()) return;
  if (bytes) backup(operation.file);
  std::string updated = toml;
  if (*after == updated.size() && !updated.empty() && updated.back() != '\n') {
    updated += '\n';
    ++*after;
  }
  updated.insert(*after, missing);
  writeKeepingMode(operation.file, updated);
}

void AgentConnector::replaceFile(const fs::path& file, const std::string& bytes, bool existed) const {
  if (existed) backup(file);
  writeKeepingMode(file, bytes);
}

void AgentConnector::apply(const ConnectPlan& plan) const {
  for (const auto& operation : plan.operations)
    if (read(operation.file) != operation.original) throw IntegrationError(std::string(kChangedAfterPlanning));

  for (const auto& operation : plan.operations) {
    switch (operation.kind) {
      case ConnectOperation::Kind::file: {
        if (read(operation.file) != operation.original) throw IntegrationError(std::string(kChangedWhileApplying));
        if (operation.replacement) {
          replaceFile(operation.file, *operation.replacement, operation.original.has_value());
        } else if (operation.original) {
          backup(operation.file);
          fs::remove(operation.file);
        }
        break;
      }
      case ConnectOperation::Kind::command: {
        // An earlier command of the plan may already have changed the file: it is not compared again.
        if (operation.original && read(operation.file)) backup(operation.file);
        process::Result result = run(*operation.executable, operation.arguments, kChangeLimit);
        if (result.status != 0 || result.timedOut) throw IntegrationError(std::string(kProgramFailed));
        break;
      }
      case ConnectOperation::Kind::codexTableAfterCommands:
        runCodexTableAfterCommands(operation);
        break;
    }
  }
}

}  // namespace tarnwick
