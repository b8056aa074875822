#include "tools/Unattended.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "core/ProjectGit.hpp"
#include "core/TomlCheck.hpp"

namespace tarnwick::vesk {

namespace {

// The text of a TOML basic string (between its quotes): a backslash or a control character written
// raw makes Codex refuse its whole configuration, and the agent never starts.
std::string tomlBasic(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(byte));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Whether Codex's configuration ($CODEX_HOME, else ~/.codex) registers our tool server: an override
// for a server it does not know stops Codex before it starts ("invalid transport").
bool registered() {
  std::filesystem::path folder;
  if (const char* own = std::getenv("CODEX_HOME"); own && *own)
    folder = own;
  else if (const char* home = std::getenv("HOME"); home && *home)
    folder = std::filesystem::path(home) / ".codex";
  else
    return false;
  auto text = files::read(folder / "config.toml");
  if (!text) return false;
  return tomlCheck::definesServer(*text, "tarnwick").value_or(false);
}

}  // namespace

std::vector<std::string> unattended(Agent agent, const std::optional<std::string>& folder) {
  if (agent != Agent::codex) return {};
  std::vector<std::string> out;
  if (registered()) out = {"-c", kApproveTools};
  if (!folder) return out;
  ProjectGit::Result result;
  try {
    result = ProjectGit::git({"rev-parse", "--path-format=absolute", "--git-common-dir"}, *folder);
  } catch (const std::exception&) {
    return out;
  }
  if (result.status != 0) return out;
  std::string common = text::trimWhitespaceAndNewlines(result.output);
  bool inside = common.rfind(*folder + "/", 0) == 0;
  if (!common.starts_with("/") || common.find('"') != std::string::npos || inside) return out;
  out.push_back("-c");
  out.push_back("sandbox_workspace_write.writable_roots=[\"" + tomlBasic(common) + "\"]");
  return out;
}

}  // namespace tarnwick::vesk
