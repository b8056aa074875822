#include "platform/LaunchAgent.hpp"

namespace tarnwick::platform {

namespace fs = std::filesystem;

fs::path LaunchAgent::unitFile(const fs::path& home) {
  return home / ".config" / "systemd" / "user" / std::string(kUnitName);
}

fs::path LaunchAgent::logFile(const fs::path& home) { return home / ".tarnwick" / "daemon.log"; }

bool LaunchAgent::startable(std::string_view path) {
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

namespace {

// "%" starts a specifier everywhere in a unit. A command's program is never a variable, so a "$"
// there stays as it is.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string LaunchAgent::unit(const std::string& binary, const std::string& log) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=Tarnwick\n";
  text += "X-Tarnwick-Bundle=" + std::string(kBundle) + "\n";
  text += "\n[Service]\n";
  text += "ExecStart=\"" + escaped(binary) + "\" serve\n";
  text += "Restart=always\n";
  text += "RestartSec=" + std::to_string(kRestartSeconds) + "\n";
  text += "StandardOutput=append:" + escaped(log) + "\n";
  text += "StandardError=append:" + escaped(log) + "\n";
  text += "\n[Install]\n";
  text += "WantedBy=default.target\n";
  return text;
}

std::optional<std::vector<std::string>> LaunchAgent::splitCommand(std::string_view value) {
  std::vector<std::string> words;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < value.size()) {
    while (i < value.size() && blank(value[i])) ++i;
    if (i == value.size()) break;
    std::string word;
    char quote = 0;
    if (value[i] == '"' || value[i] == '\'') quote = value[i++];
    for (;;) {
      if (i == value.size()) {
        if (quote) return std::nullopt;
        break;
      }
      char c = value[i];
      if (quote ? c == quote : blank(c)) {
        ++i;
        // A closing quote must end the word.
        if (quote && i < value.size() && !blank(value[i])) return std::nullopt;
        break;
      }
      // "$$" is one "$" in an argument; the program's "$" is literal.
      if ((c == '%' || (c == '$' && !words.empty())) && i + 1 < value.size() && value[i + 1] == c) {
        word += c;
        i += 2;
        continue;
      }
      // Escapes and other specifiers are never written here: such a unit is not ours.
      if (c == '\\' || c == '%') return std::nullopt;
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::optional<std::string> LaunchAgent::program(std::string_view unitText) {
  std::optional<std::string> found;
  size_t at = 0;
  while (at <= unitText.size()) {
    size_t end = unitText.find('\n', at);
    if (end == std::string_view::npos) end = unitText.size();
    std::string_view line = unitText.substr(at, end - at);
    at = end + 1;
    constexpr std::string_view key = "ExecStart=";
    if (line.substr(0, key.size()) != key) continue;
    auto words = splitCommand(line.substr(key.size()));
    if (!words || words->empty()) return std::nullopt;
    // A second ExecStart makes the unit another's.
    if (found) return std::nullopt;
    found = words->front();
  }
  return found;
}

}  // namespace tarnwick::platform
