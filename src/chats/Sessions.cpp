#include "chats/Sessions.hpp"

#include <cstring>

#include "accounts/Accounts.hpp"
#include "base/Files.hpp"
#include "chats/RunTable.hpp"
#include "chats/TranscriptWalk.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

// Thirty days: how far back a chat lookup walks.
constexpr double kLookupWindow = 2'592'000;
// How long a walk answers again for the same window.
constexpr double kWalkCacheSeconds = 3;

struct Root {
  Agent agent;
  const char* folder;
};
// In walk order.
constexpr Root kRoots[] = {
    {Agent::claude, ".claude/projects"},
    {Agent::codex, ".codex/sessions"},
    {Agent::gemini, ".gemini/antigravity-cli/brain"},
};

// The last component of `path`, and where it starts.
std::string_view lastComponentAt(std::string_view path, size_t& start) {
  size_t slash = path.rfind('/');
  start = slash == std::string_view::npos ? 0 : slash + 1;
  return path.substr(start);
}

// The name of the folder `up` levels above the item (1: its own folder), or empty.
std::string_view folderName(std::string_view path, int up) {
  size_t start = path.size();
  for (int i = 0; i <= up; ++i) {
    if (start == 0) return {};
    std::string_view head = path.substr(0, start);
    if (i > 0 && head.ends_with('/')) head.remove_suffix(1);
    size_t at;
    std::string_view name = lastComponentAt(head, at);
    if (i == up) return name;
    start = at;
  }
  return {};
}

bool hasJsonlExtension(std::string_view name) {
  // A leading dot starts a hidden name, not an extension.
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "jsonl";
}

// Whether an item under an agent's root is one of its transcripts, by name alone.
bool isTranscript(Agent agent, std::string_view path) {
  size_t at;
  std::string_view name = lastComponentAt(path, at);
  switch (agent) {
    case Agent::claude:
      return hasJsonlExtension(name) && folderName(path, 2) == "projects";
    case Agent::codex:
      return hasJsonlExtension(name) && name.starts_with("rollout-");
    case Agent::gemini:
      return name == "transcript.jsonl" && folderName(path, 1) == "logs" && folderName(path, 2) == ".system_generated";
    default:
      return false;
  }
}

bool keepsTranscripts(Agent agent) { return agent == Agent::claude || agent == Agent::codex || agent == Agent::gemini; }

}  // namespace

Sessions::Sessions(Executor executor, Path home, double listCacheSeconds, std::shared_ptr<Clock> clock,
                   std::shared_ptr<Accounts> accounts)
    : Actor(std::move(executor)),
      home_(std::move(home)),
      clock_(clock ? std::move(clock) : Clock::system()),
      accounts_(std::move(accounts)),
      listCacheSeconds_(listCacheSeconds),
      custom_(std::make_shared<CustomChats>()) {
  if (!accounts_) {
    // Without the composition's store: the accounts file alone, no live terminals and no programs.
    Accounts::Options options;
    options.clock = clock_;
    accounts_ = std::make_shared<Accounts>(home_, std::move(options));
  }
  runs_ = std::make_unique<RunTable>(*this, home_, clock_, accounts_, [this](const Path& t) { markStoppedHere(t); });
}

Sessions::~Sessions() = default;

// --- transcript files ------------------------------------------------------------------------------

asio::awaitable<std::optional<Sessions::Path>> Sessions::file(Agent agent, std::string id) {
  return onStrand(fileBody(agent, std::move(id)));
}

asio::awaitable<std::optional<Sessions::Path>> Sessions::fileBody(Agent agent, std::string id) {
  co_return fileHere(agent, id);
}

asio::awaitable<std::vector<Sessions::LogFile>> Sessions::logFiles(double within, Date now) {
  return onStrand(logFilesBody(within, now));
}

asio::awaitable<std::vector<Sessions::LogFile>> Sessions::logFilesBody(double within, Date now) {
  co_return *logFilesHere(within, now);
}

std::optional<Sessions::Path> Sessions::fileHere(Agent agent, const std::string& id) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (!isChatID(id) || !keepsTranscripts(agent)) return std::nullopt;
  std::string key = chatKey(agent, id);
  if (auto it = located_.find(key); it != located_.end()) {
    if (platform::attributesOf(it->second)) return it->second;
  }
  std::optional<Path> found;
  const auto files = logFilesHere(kLookupWindow, clock_->now());
  for (const auto& f : *files) {
    if (f.agent == agent && sessionID(agent, f.file) == id) {
      found = f.file;
      break;
    }
  }
  if (found)
    located_[key] = *found;
  else
    located_.erase(key);
  return found;
}

std::shared_ptr<const std::vector<Sessions::LogFile>> Sessions::logFilesHere(double within, Date now) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  Date clockNow = clock_->now();
  // A caller asking about another moment than now gets a fresh walk and leaves the cache alone.
  if (listCacheSeconds_ <= 0 || std::abs(now.secondsSince(clockNow)) >= 1)
    return std::make_shared<const std::vector<LogFile>>(walkLogFiles(within, now));
  if (auto it = walked_.find(within); it != walked_.end()) {
    if (clock_->now().secondsSince(it->second.first) < kWalkCacheSeconds) return it->second.second;
  }
  auto found = std::make_shared<const std::vector<LogFile>>(walkLogFiles(within, now));
  walked_[within] = {clock_->now(), found};
  return found;
}

std::shared_ptr<const std::vector<Sessions::LogFile>> Sessions::listFilesHere(double within, Date now,
                                                                              PathMap<LogVersion>& versions) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  // As logFilesHere, with the versions the walk's enumeration fetched.
  const bool cached = listCacheSeconds_ > 0 && std::abs(now.secondsSince(clock_->now())) < 1;
  if (cached) {
    if (auto it = walked_.find(within); it != walked_.end()) {
      if (clock_->now().secondsSince(it->second.first) < kWalkCacheSeconds) {
        for (const auto& f : *it->second.second) versions.insert_or_assign(f.file, LogVersion::of(f.file));
        return it->second.second;
      }
    }
  }
  auto found = std::make_shared<const std::vector<LogFile>>(walkLogFiles(within, now, &versions));
  if (cached) walked_[within] = {clock_->now(), found};
  return found;
}

std::vector<Sessions::LogFile> Sessions::walkLogFiles(double within, Date now) const {
  return walkLogFiles(within, now, nullptr);
}

std::vector<Sessions::LogFile> Sessions::walkLogFiles(double within, Date now, PathMap<LogVersion>* versions) const {
  std::vector<LogFile> found;
  walkTranscripts(home_, within, now, [&](Agent agent, const Path& file, const platform::FileAttributes& a) {
    found.push_back(LogFile{agent, file});
    if (versions) versions->insert_or_assign(file, LogVersion{a.size, a.modifiedAt});
  });
  return found;
}

void walkTranscripts(
    const std::filesystem::path& home, double within, Date now,
    const std::function<void(Agent, const std::filesystem::path&, const platform::FileAttributes&)>& visit) {
  using Path = std::filesystem::path;
  // Links inside a root are never followed, so a root whose own resolved path is where the resolved
  // home folder says it should be holds only files that resolve inside it. A linked root (a linked
  // ".claude") lists nothing; a home folder under a linked ancestor lists its transcripts.
  auto resolvedHome = platform::resolvedPath(home);
  if (!resolvedHome) return;
  for (const Root& root : kRoots) {
    Path rootPath = home / root.folder;
    auto resolvedRoot = platform::resolvedPath(rootPath);
    if (!resolvedRoot) continue;
    if (files::standardize(resolvedRoot->string()) != files::standardize((*resolvedHome / root.folder).string()))
      continue;
    const Agent agent = root.agent;
    platform::walkTree(
        rootPath, [agent](const std::string& path) { return isTranscript(agent, path); },
        [&](const std::string& path, const std::optional<platform::FileAttributes>& a) {
          if (!a || !a->regular || a->symlink || !a->modifiedAt) return;
          if (now.secondsSince(*a->modifiedAt) >= within) return;
          visit(agent, Path(path), *a);
        });
  }
}

std::string Sessions::sessionID(Agent agent, const Path& file) {
  std::string path = file.string();
  switch (agent) {
    case Agent::gemini:
      return std::string(folderName(path, 3));
    case Agent::codex: {
      std::string stem = file.stem().string();
      std::vector<std::string_view> pieces;
      std::string_view rest(stem);
      while (!rest.empty()) {
        size_t dash = rest.find('-');
        std::string_view piece = rest.substr(0, dash);
        if (!piece.empty()) pieces.push_back(piece);
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
      }
      size_t from = pieces.size() > 5 ? pieces.size() - 5 : 0;
      std::string id;
      for (size_t i = from; i < pieces.size(); ++i) {
        if (!id.empty()) id += '-';
        id += pieces[i];
      }
      return id;
    }
    default:
      return file.stem().string();
  }
}

std::string Sessions::tilde(std::string_view path, const Path& home) {
  std::string h = files::standardize(home.string());
  if (path == h) return "~";
  if (path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/')
    return "~" + std::string(path.substr(h.size()));
  return std::string(path);
}

Sessions::Slice Sessions::read(const Path& file, int64_t from, int64_t max) {
  return Slice{platform::readAt(file, from, max), from};
}

std::vector<Sessions::Record> Sessions::lines(std::string_view data, int64_t base) {
  std::vector<Record> out;
  size_t at = 0;
  while (at < data.size()) {
    const void* nl = std::memchr(data.data() + at, '\n', data.size() - at);
    if (!nl) break;  // the last line is not complete yet: a later read takes it up
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
    if (end > at) {
      auto value = json::tryParse(data.substr(at, end - at));
      if (value && value->is_object()) out.push_back(Record{base + static_cast<int64_t>(at), std::move(*value)});
    }
    at = end + 1;
  }
  return out;
}

std::optional<Date> Sessions::date(const json::Value& record) {
  if (!record.is_object()) return std::nullopt;
  const std::string* text = nullptr;
  for (const char* key : {"timestamp", "created_at"}) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string()) {
      text = it->get_ptr<const std::string*>();
      break;
    }
  }
  if (!text) return std::nullopt;
  if (auto d = Date::parseInternet(*text, Date::Fractions::required)) return d;
  return Date::parseInternet(*text, Date::Fractions::refused);
}

bool Sessions::isChatID(std::string_view id) {
  if (id.size() < 8 || id.size() > 80) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarnwick
