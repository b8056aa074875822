#include "accounts/StopWatcher.hpp"

#include <asio/this_coro.hpp>
#include <cstring>
#include <string_view>

#include "accounts/Accounts.hpp"
#include "base/Caught.hpp"
#include "base/Files.hpp"
#include "base/JsonLenient.hpp"
#include "base/Text.hpp"
#include "core/ProjectName.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kLimitTitle = " hit its usage limit";
constexpr std::string_view kErrorTitle = " stopped with an error";
constexpr size_t kDetailCharacters = 400;

// Members of an agent's log entry: a missing key or another JSON type counts as absent.
using json::isTrue;
using json::member;
using json::objectOf;
using json::textIs;
using json::textOf;

bool containsFolded(std::string_view text, std::initializer_list<std::string_view> needles) {
  std::string folded = text::lower(text);
  for (auto n : needles)
    if (folded.find(n) != std::string::npos) return true;
  return false;
}

CreateRequest request(Agent agent, std::string_view name, std::string_view text, bool limit) {
  CreateRequest r;
  r.title = std::string(name) + std::string(limit ? kLimitTitle : kErrorTitle);
  r.detail = text::prefix(text::trimWhitespaceAndNewlines(text), kDetailCharacters);
  r.from = From{agent, std::string(name), "", std::nullopt};
  return r;
}

bool isLimitTitle(const std::string& title) { return title.ends_with(kLimitTitle); }

// The lines a pass may act on; the rest is never parsed. Agents write these members plainly.
bool mayMatterClaude(std::string_view line) {
  return line.find("isApiErrorMessage") != std::string_view::npos ||
         line.find("usageLimitNote") != std::string_view::npos || line.find("turn_duration") != std::string_view::npos;
}

bool mayMatterCodex(std::string_view line, bool wantsFolder) {
  if (line.find("event_msg") != std::string_view::npos && line.find("error") != std::string_view::npos) return true;
  return wantsFolder && line.find("\"cwd\"") != std::string_view::npos;
}

}  // namespace

struct StopWatcher::ReadState {
  std::map<std::string, Position> positions;
  // The working folder of each Codex log; none when its head named none.
  std::map<std::string, std::optional<std::string>> projects;
  // Claude logs whose chat was told it ran out of usage and is finishing its turn.
  std::set<std::string> wrappingUp;
};

StopWatcher::StopWatcher(Executor executor, Path home, IdleSeconds idleSeconds, OnLimit onLimit, Report report,
                         std::shared_ptr<Logs> logs, Options options)
    : Actor(executor),
      home_(std::move(home)),
      idleSeconds_(std::move(idleSeconds)),
      onLimit_(std::move(onLimit)),
      report_(std::move(report)),
      logs_(std::move(logs)),
      options_(std::move(options)),
      state_(std::make_shared<ReadState>()),
      passing_() {
  if (!options_.clock) options_.clock = Clock::system();
  started_ = options_.started.value_or(options_.clock->now());
}

asio::awaitable<void> StopWatcher::run() {
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    try {
      auto reported = co_await scan(options_.clock->now());
      (void)reported;
    } catch (const Cancelled&) {
      co_return;
    } catch (...) {
      logCaught("stop watcher");
    }
    try {
      co_await options_.clock->sleep(options_.period);
    } catch (...) {  // expected: cut short; the check above ends the loop when cancelled
    }
  }
}

asio::awaitable<std::vector<CreateRequest>> StopWatcher::scan(Date now) { return onStrand(scanHere(now)); }

asio::awaitable<void> StopWatcher::setOnLimit(OnLimit onLimit) { return onStrand(setOnLimitHere(std::move(onLimit))); }

asio::awaitable<void> StopWatcher::setOnLimitHere(OnLimit onLimit) {
  onLimit_ = std::move(onLimit);
  co_return;
}

asio::awaitable<std::vector<CreateRequest>> StopWatcher::scanHere(Date now) {
  auto guard = co_await passing_.lock();
  std::vector<Found> found;
  {
    auto state = state_;
    auto logs = logs_;
    Date started = started_;
    auto read = [state, logs, now, started] {
      try {
        return readPass(*state, *logs, now, started);
      } catch (...) {
        logCaught("stop watcher read");
        return std::vector<Found>{};
      }
    };
    if (options_.blocking) {
      auto got = co_await offload(*options_.blocking, std::move(read));
      found = std::move(got);
    } else {
      found = read();
    }
  }

  std::vector<CreateRequest> list;
  for (auto& f : found) {
    if (isLimitTitle(f.request.title) && onLimit_) {
      OnLimit onLimit = onLimit_;
      std::string text = f.request.detail.value_or("");
      try {
        co_await onLimit(f.agent, f.chat, std::move(text));
      } catch (...) {
        logCaught("stop watcher limit");
      }
    }
    if (underClaudeFolder(f.folder)) continue;
    CreateRequest r = std::move(f.request);
    r.from = From{f.agent, std::string(agentProductName(f.agent)), ProjectName::of(f.folder), f.chat};
    std::string key = f.path + "|" + r.title;
    if (auto it = sent_.find(key); it != sent_.end() && now.secondsSince(it->second) < kRepeat) continue;
    sent_.put(key, now);
    list.push_back(std::move(r));
  }
  if (list.empty()) co_return list;
  if (idleSeconds_) {
    auto idle = idleSeconds_();
    if (idle && *idle < kAway) co_return std::vector<CreateRequest>{};
  }
  for (const auto& r : list) {
    Report report = report_;
    CreateRequest copy = r;
    try {
      co_await report(std::move(copy));
    } catch (...) {
      logCaught("stop watcher report");
    }
  }
  co_return list;
}

bool StopWatcher::underClaudeFolder(const std::string& folder) const {
  if (folder.empty()) return false;
  // By whole components: a project in ~/.claude-work is no folder of Claude's own.
  std::string claude = files::standardize((home_ / ".claude").string());
  std::string path = files::standardize(folder);
  return path == claude || (path.size() > claude.size() && path.starts_with(claude) && path[claude.size()] == '/');
}

std::vector<StopWatcher::Found> StopWatcher::readPass(ReadState& state, Logs& logs, Date now, Date started) {
  std::vector<Found> found;
  for (const Log& log : logs.recent(kRecent, now)) {
    if (log.agent != Agent::claude && log.agent != Agent::codex) continue;
    const std::string path = log.file.string();
    // A size that cannot be read says nothing about the log: it keeps its place.
    if (!log.size) continue;
    const int64_t size = *log.size;
    auto at = state.positions.find(path);
    if (at == state.positions.end()) {
      // First sight. What a log held before the service started is never reported; a log born since
      // is new to everyone, so it is read from its start.
      // File times come from the kernel's coarse clock, which may lag the service's own by a tick.
      const bool fresh = log.born && *log.born >= started.addingSeconds(-kBirthSlack);
      at = state.positions.emplace(path, Position{fresh ? 0 : size, log.inode, false}).first;
      if (log.agent == Agent::codex) state.projects[path] = codexFolder(logs, log.file);
      if (!fresh) continue;
    } else if (log.inode != at->second.inode || size < at->second.offset) {
      // Replaced or cut: the next growth is read from the new end.
      at->second = Position{size, log.inode, false};
      continue;
    }
    if (size == at->second.offset) continue;
    readLog(state, logs, log, found);
  }
  return found;
}

std::optional<std::string> StopWatcher::codexFolder(Logs& logs, const Path& file) {
  std::string head = platform::readAt(file, 0, kHead);
  size_t at = 0;
  while (at < head.size()) {
    const void* nl = std::memchr(head.data() + at, '\n', head.size() - at);
    if (!nl) break;
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - head.data());
    std::string_view line(head.data() + at, end - at);
    at = end + 1;
    if (line.find("\"cwd\"") == std::string_view::npos) continue;
    auto entry = json::tryParse(line);
    if (!entry || !entry->is_object()) continue;
    if (auto folder = logs.cwd(Agent::codex, *entry)) return folder;
  }
  return std::nullopt;
}

void StopWatcher::readLog(ReadState& state, Logs& logs, const Log& log, std::vector<Found>& found) {
  const std::string path = log.file.string();
  Position& position = state.positions[path];
  const int64_t growth = *log.size - position.offset;
  std::string bytes = platform::readAt(log.file, position.offset, std::min(growth, kWindow));
  if (bytes.empty()) return;
  size_t begin = 0;
  if (position.skipping) {
    // The rest of a line too long to read: passed over up to its line feed.
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    if (!nl) {
      position.offset += static_cast<int64_t>(bytes.size());
      return;
    }
    begin = static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) + 1;
    position.skipping = false;
  }
  size_t last = bytes.rfind('\n');
  if (last == std::string::npos || last < begin) {
    if (begin > 0) {
      position.offset += static_cast<int64_t>(begin);
    } else if (static_cast<int64_t>(bytes.size()) >= kWindow) {
      // One line fills the whole window and would hold the log forever: skip it.
      position.offset += static_cast<int64_t>(bytes.size());
      position.skipping = true;
    }
    return;
  }
  position.offset += static_cast<int64_t>(last) + 1;

  const Agent agent = log.agent;
  const std::string chat = logs.sessionID(agent, log.file);
  size_t at = begin;
  while (at <= last) {
    const size_t end = bytes.find('\n', at);
    std::string_view line(bytes.data() + at, end - at);
    at = end + 1;
    if (agent == Agent::claude) {
      if (!mayMatterClaude(line)) continue;
    } else if (!mayMatterCodex(line, !state.projects[path].has_value())) {
      continue;
    }
    auto parsed = json::tryParse(line);
    if (!parsed || !parsed->is_object()) continue;
    const json::Value& entry = *parsed;
    std::optional<CreateRequest> stop;
    std::string folder;
    if (agent == Agent::codex) {
      auto& project = state.projects[path];
      if (!project) {
        if (auto named = logs.cwd(agent, entry)) project = *named;
      }
      stop = StopWatcher::stop(agent, entry);
      if (project) folder = *project;
    } else {
      const bool sidechain = isTrue(entry, "isSidechain");
      if (!sidechain) {
        if (textIs(entry, "type", "user") && member(entry, "usageLimitNote"))
          state.wrappingUp.insert(path);
        else if (isTrue(entry, "isApiErrorMessage"))
          state.wrappingUp.erase(path);
      }
      if (textIs(entry, "type", "system") && textIs(entry, "subtype", "turn_duration")) {
        if (state.wrappingUp.erase(path) > 0)
          stop = request(Agent::claude, "Claude",
                         "It wrapped up what it was doing because the account ran out of usage.", true);
      } else {
        stop = StopWatcher::stop(agent, entry);
      }
      if (const std::string* cwd = textOf(entry, "cwd")) folder = *cwd;
    }
    if (!stop) continue;
    found.push_back(Found{agent, path, chat, std::move(folder), std::move(*stop)});
  }
}

std::optional<CreateRequest> StopWatcher::stop(Agent agent, const json::Value& entry) {
  if (agent == Agent::claude) {
    if (!textIs(entry, "type", "assistant") || !isTrue(entry, "isApiErrorMessage") || isTrue(entry, "isSidechain"))
      return std::nullopt;
    const json::Value* message = objectOf(entry, "message");
    if (!message) return std::nullopt;
    std::vector<std::string> pieces;
    if (const json::Value* content = member(*message, "content"); content && content->is_array()) {
      for (const auto& part : *content)
        if (const std::string* t = textOf(part, "text")) pieces.push_back(*t);
    }
    std::string text = text::join(pieces, " ");
    // Only a usage limit counts: a request too large for the context window is no reason to move
    // the chat to another account.
    const bool limit = textIs(entry, "error", "rate_limit") || textIs(entry, "apiError", "usage_limit_reached") ||
                       Accounts::isLimit(text) || containsFolded(text, {"usage limit", "rate limit"});
    if (text.empty()) text = "The model request failed.";
    return request(Agent::claude, "Claude", text, limit);
  }
  if (!textIs(entry, "type", "event_msg")) return std::nullopt;
  const json::Value* payload = objectOf(entry, "payload");
  if (!payload) return std::nullopt;
  const std::string* type = textOf(*payload, "type");
  if (!type) return std::nullopt;
  const json::Value* source = nullptr;
  if (*type == "task_complete")
    source = objectOf(*payload, "error");
  else if (*type == "error")
    source = payload;
  if (!source) return std::nullopt;
  const std::string* message = textOf(*source, "message");
  if (!message || message->empty()) return std::nullopt;
  return request(agent, "Codex", *message, containsFolded(*message, {"usage limit", "rate limit"}));
}

}  // namespace tarnwick
