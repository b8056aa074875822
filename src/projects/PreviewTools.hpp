#pragma once
// The shortcuts the phone offers beside a development preview, from a project's
// .tarnwick/tools.json (the home folder's own file holds the tools of sites outside projects): page
// scripts and links the phone carries out, and shell commands run here in the project folder. No
// state between calls; the file is read again each time.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"
#include "base/JsonFields.hpp"

namespace tarnwick {

struct PreviewQuestion {
  std::string key;
  std::string label;
  std::optional<std::string> placeholder;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> value;
  bool operator==(const PreviewQuestion&) const = default;
  static constexpr auto jsonFields =
      json::fields(json::field("key", &PreviewQuestion::key), json::field("label", &PreviewQuestion::label),
                   json::field("placeholder", &PreviewQuestion::placeholder),
                   json::field("options", &PreviewQuestion::options), json::field("value", &PreviewQuestion::value));
};

struct PreviewTool {
  std::string id;
  std::string name;
  std::string kind;  // "page", "command" or "link"
  std::optional<std::string> group;
  std::optional<std::string> detail;
  std::optional<std::string> icon;
  std::optional<std::string> script;
  std::optional<std::string> command;
  std::optional<std::string> path;
  std::optional<std::vector<PreviewQuestion>> ask;
  std::optional<bool> confirm;
  std::optional<bool> reload;
  std::optional<std::string> site;
  bool operator==(const PreviewTool&) const = default;
  static constexpr auto jsonFields =
      json::fields(json::field("id", &PreviewTool::id), json::field("name", &PreviewTool::name),
                   json::field("kind", &PreviewTool::kind), json::field("group", &PreviewTool::group),
                   json::field("detail", &PreviewTool::detail), json::field("icon", &PreviewTool::icon),
                   json::field("script", &PreviewTool::script), json::field("command", &PreviewTool::command),
                   json::field("path", &PreviewTool::path), json::field("ask", &PreviewTool::ask),
                   json::field("confirm", &PreviewTool::confirm), json::field("reload", &PreviewTool::reload),
                   json::field("site", &PreviewTool::site));
};

struct PreviewToolsFile {
  std::vector<PreviewTool> tools;
  std::optional<std::string> site;  // of every tool that names none
  static constexpr auto jsonFields =
      json::fields(json::field("tools", &PreviewToolsFile::tools), json::field("site", &PreviewToolsFile::site));
};

struct PreviewToolRan {
  bool ok = false;
  int32_t exitCode = 0;
  std::string output;
  static constexpr auto jsonFields =
      json::fields(json::field("ok", &PreviewToolRan::ok), json::field("exitCode", &PreviewToolRan::exitCode),
                   json::field("output", &PreviewToolRan::output));
};

namespace previewTools {

inline constexpr size_t kMaxFileBytes = 512'000;
inline constexpr size_t kMostTools = 100;
inline constexpr size_t kMaxScriptCharacters = 200'000;
inline constexpr size_t kOutputLimit = 64'000;

// How long a command may run: past `seconds` SIGTERM goes to its process group, SIGKILL `grace`
// seconds later; once the shell has ended, what something it left holds open is read for `drain`
// seconds more, then the pipe is closed, so a run always answers.
struct RunLimits {
  double seconds = 300;
  double grace = 5;
  double drain = 1;
};

// <project>/.tarnwick/tools.json.
std::filesystem::path file(const std::filesystem::path& project);
// The file's usable tools, in file order, at most 100: a known kind and a non-empty id and name. A
// file that is missing, no regular file, over 512,000 bytes or does not decode lists nothing.
std::vector<PreviewTool> list(const std::filesystem::path& project);
// The tools to offer while `site` is previewed: a tool's own site, else the file's, must match it; a
// tool without one is offered in every project but the home folder.
std::vector<PreviewTool> list(const std::filesystem::path& project, const std::optional<std::string>& site,
                              const std::filesystem::path& home);
// A lower-case host, with ":" and the port when the URL names one; nothing for no URL with a host.
std::optional<std::string> siteKey(const std::optional<std::string>& text);
// Whether a tool's site and a previewed site name the same server (the local names are one host).
bool sitesMatch(std::string_view a, std::string_view b);
// One left-to-right pass over `text`: each "{{key}}" with an answer becomes it (single-quoted with
// `shell`); text put in is never looked at again, and a key without an answer stays as written.
std::string fill(std::string_view text, const std::map<std::string, std::string>& answers, bool shell);
// Adds a page tool (or moves the tool with its id to the end, replaced). ServiceError::badRequest for
// another kind, an empty id or name, a script over 200,000 characters, or a current file that does
// not read or decode (which stays as it was). Adds to one file wait for each other. In the home
// folder ~/.tarnwick is made 0700.
void add(const PreviewTool& tool, const std::filesystem::path& project, const std::filesystem::path& home);
// The shell that runs commands: /bin/zsh, or /bin/bash where there is no zsh.
std::string shell();
// Runs a command tool in `project` under the shell as a login shell, in a process group of its own,
// with the service's environment and the null device as input: its first 64,000 bytes of output
// (the rest read and dropped) and its status. The output is read on `executor` (the service's pool,
// never a connection's thread: a tool may print gigabytes). Never throws.
asio::awaitable<PreviewToolRan> run(Executor executor, PreviewTool tool, std::filesystem::path project,
                                    std::map<std::string, std::string> answers, RunLimits limits = {});

}  // namespace previewTools
}  // namespace tarnwick
