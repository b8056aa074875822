#include "projects/PreviewTools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/FdIo.hpp"
#include "base/FileLock.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "base/UniqueFd.hpp"
#include "core/Config.hpp"
#include "core/ServiceError.hpp"
#include "projects/Sites.hpp"

namespace tarnwick::previewTools {

namespace fs = std::filesystem;

namespace toolsFile {

// The whole of a regular file, opened without blocking (a FIFO or a device planted as the file
// never holds up the caller); nothing when it is missing. `limit`: a longer file reads as unusable.
struct Read {
  bool missing = false;
  std::optional<std::string> bytes;  // absent: there, but unusable
};

Read readRegular(const fs::path& path, std::optional<size_t> limit) {
  Read read;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    read.missing = errno == ENOENT;
    return read;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return read;
  if (limit && static_cast<uint64_t>(info.st_size) > *limit) return read;
  std::string bytes;
  // A file that grew while it was read is held to the same limit: one byte past it is enough.
  if (!fdio::readAll(fd.get(), bytes, limit ? *limit + 1 : std::numeric_limits<size_t>::max())) return read;
  if (limit && bytes.size() > *limit) return read;
  read.bytes = std::move(bytes);
  return read;
}

std::optional<PreviewToolsFile> decoded(const std::string& bytes) {
  try {
    return json::decode<PreviewToolsFile>(bytes);
  } catch (const std::exception&) {  // expected: a file that does not decode lists nothing
    return std::nullopt;
  }
}

bool usable(const PreviewTool& tool) {
  return (tool.kind == "page" || tool.kind == "command" || tool.kind == "link") && !tool.id.empty() &&
         !tool.name.empty();
}

bool sameFolder(const fs::path& a, const fs::path& b) {
  return files::standardize(fs::absolute(a).string()) == files::standardize(fs::absolute(b).string());
}

// The key a site is matched by, split into host and port.
std::pair<std::string, std::string> hostAndPort(std::string_view site) {
  std::string text(site);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  std::string key = siteKey(text).value_or(text::lower(site));
  size_t colon = key.rfind(':');
  if (colon == std::string::npos || key.ends_with("]")) return {key, ""};
  return {key.substr(0, colon), key.substr(colon + 1)};
}

bool localName(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

}  // namespace toolsFile

fs::path file(const fs::path& project) { return project / ".tarnwick" / "tools.json"; }

std::vector<PreviewTool> list(const fs::path& project) {
  auto read = toolsFile::readRegular(file(project), kMaxFileBytes);
  if (!read.bytes) return {};
  auto contents = toolsFile::decoded(*read.bytes);
  if (!contents) return {};
  std::vector<PreviewTool> tools;
  for (auto& tool : contents->tools) {
    if (tools.size() == kMostTools) break;
    if (toolsFile::usable(tool)) tools.push_back(std::move(tool));
  }
  return tools;
}

std::vector<PreviewTool> list(const fs::path& project, const std::optional<std::string>& site, const fs::path& home) {
  std::optional<std::string> fileSite;
  auto read = toolsFile::readRegular(file(project), kMaxFileBytes);
  if (read.bytes) {
    auto contents = toolsFile::decoded(*read.bytes);
    if (contents) fileSite = contents->site;
  }
  bool inHome = toolsFile::sameFolder(project, home);
  std::vector<PreviewTool> offered;
  for (auto& tool : list(project)) {
    const std::optional<std::string>& own = tool.site ? tool.site : fileSite;
    if (!own || own->empty()) {
      if (!inHome) offered.push_back(std::move(tool));
    } else if (site && sitesMatch(*own, *site)) {
      offered.push_back(std::move(tool));
    }
  }
  return offered;
}

std::optional<std::string> siteKey(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto url = sites::parseUrl(*text);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  std::string key = text::lower(*url->host);
  if (url->port) key += ":" + std::to_string(*url->port);
  return key;
}

bool sitesMatch(std::string_view a, std::string_view b) {
  auto [hostA, portA] = toolsFile::hostAndPort(a);
  auto [hostB, portB] = toolsFile::hostAndPort(b);
  if (portA != portB) return false;
  return hostA == hostB || (toolsFile::localName(hostA) && toolsFile::localName(hostB));
}

std::string fill(std::string_view text, const std::map<std::string, std::string>& answers, bool shell) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    auto answer = answers.find(std::string(text.substr(open + 2, close - open - 2)));
    if (answer == answers.end()) {
      // Not a placeholder with an answer: its braces stay, and a placeholder may still begin inside.
      out.append("{{");
      at = open + 2;
      continue;
    }
    if (shell) {
      out += '\'';
      for (char c : answer->second) {
        if (c == '\'')
          out += "'\\''";
        else
          out += c;
      }
      out += '\'';
    } else {
      out += answer->second;
    }
    at = close + 2;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

void add(const PreviewTool& tool, const fs::path& project, const fs::path& home) {
  if (tool.kind != "page" || tool.id.empty() || tool.name.empty()) throw ServiceError::badRequest();
  if (tool.script && !text::withinLimit(*tool.script, kMaxScriptCharacters)) throw ServiceError::badRequest();
  fs::path folder = project / ".tarnwick";
  if (toolsFile::sameFolder(project, home))
    files::ensureFolder(Config::directory(home), 0700);
  else
    fs::create_directories(folder);
  // Adds to one file wait for each other; the folder itself is locked, so no lock file is left in
  // the developer's project.
  auto lock = files::ExclusiveLock::onFolder(folder);
  // The file is the developer's: edited as it is, so keys and tool fields this service does not
  // know stay.
  json::Value contents = json::Value::object();
  contents["tools"] = json::Value::array();
  auto read = toolsFile::readRegular(file(project), std::nullopt);
  if (!read.missing) {
    // A file that is there but does not read or decode is refused, never silently replaced.
    if (!read.bytes || !toolsFile::decoded(*read.bytes)) throw ServiceError::badRequest();
    auto parsed = json::tryParse(*read.bytes);
    if (!parsed || !parsed->is_object()) throw ServiceError::badRequest();
    contents = std::move(*parsed);
  }
  json::Value& tools = contents["tools"];
  if (!tools.is_array()) throw ServiceError::badRequest();
  json::Value kept = json::Value::array();
  for (auto& t : tools) {
    bool same = t.is_object() && t.contains("id") && t.at("id") == json::Value(tool.id);
    if (!same) kept.push_back(std::move(t));
  }
  kept.push_back(json::toValue(tool));
  tools = std::move(kept);
  files::atomicWrite(file(project), json::encodePretty(contents), 0644);
}

std::string shell() { return ::access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/bash"; }

namespace toolRun {

asio::awaitable<PreviewToolRan> runHere(PreviewTool tool, fs::path project, std::map<std::string, std::string> answers,
                                        RunLimits limits) {
  PreviewToolRan ran;
  ran.exitCode = -1;
  if (tool.kind != "command" || !tool.command || tool.command->empty()) {
    ran.output = "Not a command tool.";
    co_return ran;
  }
  auto ex = co_await asio::this_coro::executor;
  process::Child::Spec spec;
  spec.program = shell();
  spec.args = {"-lc", fill(*tool.command, answers, true)};
  spec.cwd = project.string();
  spec.pipe = process::Child::Pipe::combined;
  spec.ownGroup = true;
  std::shared_ptr<process::Child> child;
  try {
    child = process::Child::start(ex, spec);
  } catch (const process::Child::StartFailure& e) {
    ran.output = "Couldn't start: " + std::string(std::strerror(e.error));
    co_return ran;
  } catch (const std::exception& e) {
    ran.output = "Couldn't start: " + std::string(e.what());
    co_return ran;
  }
  // Past the limit SIGTERM to the whole group, SIGKILL after the grace; the output past the first
  // kOutputLimit bytes is read and dropped, so the command never blocks on a full pipe.
  process::Child::Ending ending = co_await child->endWithin(limits.seconds, limits.grace, limits.drain, kOutputLimit);
  ran.ok = ending.status == 0;
  ran.exitCode = ending.status;
  ran.output = text::sanitizeUtf8(ending.output);
  co_return ran;
}

}  // namespace toolRun

asio::awaitable<PreviewToolRan> run(Executor executor, PreviewTool tool, fs::path project,
                                    std::map<std::string, std::string> answers, RunLimits limits) {
  auto strand = asio::make_strand(executor);
  PreviewToolRan ran = co_await asio::co_spawn(
      strand, toolRun::runHere(std::move(tool), std::move(project), std::move(answers), limits), asio::use_awaitable);
  co_return ran;
}

}  // namespace tarnwick::previewTools
