// The run table (see RunTable.hpp): starting runs and keeping what they leave behind, on the Sessions
// strand. The output readers and watches that report back live with Sessions.
#include "chats/RunTable.hpp"

#include "accounts/Accounts.hpp"
#include "agents/AgentKind.hpp"
#include "base/Files.hpp"
#include "base/Uuid.hpp"
#include "chats/ChatMedia.hpp"
#include "chats/HeadlessRun.hpp"
#include "chats/RunFailures.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The preview table is trimmed once it holds this many entries.
constexpr size_t kPreviewTrim = 17;

void removeIfThere(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

RunTable::RunTable(const Actor& actor, Path home, std::shared_ptr<Clock> clock, std::shared_ptr<Accounts> accounts,
                   std::function<void(const Path&)> markStopped)
    : actor_(actor),
      home_(std::move(home)),
      clock_(std::move(clock)),
      accounts_(std::move(accounts)),
      markStopped_(std::move(markStopped)) {}

RunTable::~RunTable() = default;

std::string RunTable::agentPath(const Path& home) {
  const std::string h = home.string();
  return h + "/.npm-global/bin:" + h + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
}

// --- Claude Code and Codex runs --------------------------------------------------------------------

RunTable::Launched RunTable::launch(const Sessions::Launch& request, std::vector<ChatMedia::Resolved> images) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  const AgentKind& kind = AgentKind::of(request.agent);
  if (kind.sendRoad() != AgentKind::SendRoad::headlessRun) throw ServiceError::notFound();
  auto program = kind.program(home_);
  if (!program) throw ServiceError::startFailed(std::string(kind.notInstalled()));
  const std::string message = request.message.empty() ? std::string(ChatSending::kImagesOnly) : request.message;

  // The environment: ours, with the home, the phone-prompt mark, the fixed PATH and the account.
  const std::string agent(agentName(request.agent));
  auto environment = process::currentEnvironment();
  environment["HOME"] = home_.string();
  environment["MIRROW_PHONE_PROMPT"] = "1";
  environment["PATH"] = agentPath(home_);
  const std::string account = accounts_->account(agent, request.resume);
  for (const auto& variable : AgentKind::accountVariables()) environment.erase(variable);
  for (auto& [name, value] : accounts_->environment(agent, account)) environment[name] = value;

  std::vector<AgentKind::HeadlessImage> given;
  for (const auto& image : images) given.push_back({image.mime, image.data, image.url.value_or(Path())});
  AgentKind::HeadlessStart start = kind.headlessStart(request, message, given, home_, environment);
  std::optional<Path> inputFile;
  if (start.input) {
    if (!files::safeName("input-" + request.receipt + ".jsonl")) throw ServiceError::badRequest();
    inputFile = ChatMedia::directory(home_) / ("input-" + request.receipt + ".jsonl");
    // Created 0600 from the start: the message never lies readable by others, not even briefly.
    files::atomicWrite(*inputFile, *start.input, 0600);
  }

  std::shared_ptr<process::Child> child;
  try {
    files::ensureFolder(request.receiptURL.parent_path());
    files::atomicWrite(request.receiptURL, request.fingerprint, 0600);
  } catch (...) {
    if (inputFile) removeIfThere(*inputFile);
    throw;
  }
  try {
    process::Child::Spec spec;
    spec.program = program->string();
    spec.args = std::move(start.arguments);
    spec.environment = std::move(environment);
    spec.cwd = request.cwd;
    spec.input = inputFile ? std::optional<std::string>(inputFile->string()) : std::nullopt;
    spec.pipe = process::Child::Pipe::combined;
    // A group of its own, so a stop reaches whatever the agent started (a wrapper's real program,
    // its tools).
    spec.ownGroup = true;
    child = process::Child::start(actor_.strand().get_inner_executor(), spec);
  } catch (...) {
    removeIfThere(request.receiptURL);
    if (inputFile) removeIfThere(*inputFile);
    throw;
  }

  // Registered before anything else on the actor can look at the chat.
  const std::string run = uuid::make();
  failures_.erase(request.key);
  runs_[request.key] = std::make_shared<HeadlessRun>(request.agent, child);
  runAccounts_[request.key] = account;
  Preview preview;
  preview.run = run;
  preview.start = request.start;
  previews_[request.key] = std::move(preview);
  if (previews_.size() >= kPreviewTrim) {
    for (auto it = previews_.begin(); it != previews_.end(); ++it) {
      if (it->first != request.key && !runs_.contains(it->first)) {
        previews_.erase(it);
        break;
      }
    }
  }

  return Launched{child, run, inputFile, message};
}

void RunTable::adopt(const std::string& receipt, const std::string& from, const std::string& id) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  const std::string to = "codex|" + id;
  auto move = [&](auto& table) {
    auto it = table.find(from);
    if (it == table.end()) {
      table.erase(to);
      return;
    }
    auto value = std::move(it->second);
    table.erase(it);
    table[to] = std::move(value);
  };
  if (from != to) {
    move(runs_);
    move(previews_);
    // The account travels with the run, so its limit is noted against the account it ran on.
    move(runAccounts_);
    if (auto f = failures_.find(from); f != failures_.end()) {
      auto text = std::move(f->second);
      failures_.erase(f);
      failures_.put(to, std::move(text));
    }
  }
  adopted_.put(receipt, id);
}

void RunTable::updatePreview(const std::string& key, const std::string& run, int64_t revision,
                             std::vector<StreamedReply>&& replies) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  auto it = previews_.find(key);
  if (it == previews_.end() || it->second.run != run || it->second.revision >= revision) return;
  it->second.revision = revision;
  it->second.replies = std::move(replies);
}

void RunTable::finish(const RunFinish& f) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  auto preview = previews_.find(f.key);
  if (preview == previews_.end() || preview->second.run != f.run) return;
  std::string account = "main";
  if (auto a = runAccounts_.find(f.key); a != runAccounts_.end()) {
    account = a->second;
    runAccounts_.erase(a);
  }
  bool stopped = false;
  std::optional<Path> stoppedTranscript;
  if (auto s = stopped_.find(f.key); s != stopped_.end()) {
    stopped = true;
    stoppedTranscript = s->second;
    stopped_.erase(s);
  }
  if (!stopped) {
    auto failure = runFailures::ofRun(f.code, f.diagnostic, !f.rejectedBeforeStart);
    if (failure) {
      failures_.put(f.key, *failure);
    } else {
      failures_.erase(f.key);
    }
    if (f.code != 0 && f.rejectedBeforeStart) removeIfThere(f.receiptURL);
    size_t bar = f.key.find('|');
    if (f.limit && bar != std::string::npos && bar > 0 && bar + 1 < f.key.size() &&
        !std::string_view(f.key).substr(bar + 1).starts_with("new-")) {
      const std::string agent = f.key.substr(0, bar), chat = f.key.substr(bar + 1);
      const Date now = clock_->now();
      auto reset = f.reset ? f.reset : Accounts::resetTime(*f.limit, now, Accounts::currentTimeZone());
      Accounts::Decision decision;
      try {
        decision = accounts_->noteLimit(agent, chat, account, reset, now);
      } catch (const std::exception&) {
        // The accounts file could not be written (a full disk): the run's own failure stands.
      }
      if (decision.kind == Accounts::Decision::Kind::switched) {
        failures_.erase(f.key);
      } else if (decision.kind == Accounts::Decision::Kind::paused) {
        failures_.put(f.key, "Out of usage. Tarnwick carries on with this chat by itself at " +
                                 Accounts::clock(decision.until, now) + ". " + *f.limit);
      }
    }
  } else {
    failures_.erase(f.key);
    if (stoppedTranscript) markStopped_(*stoppedTranscript);
  }
  runs_.erase(f.key);
}

std::shared_ptr<process::Child> RunTable::stopping(const std::string& key, const std::optional<Path>& transcript) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  auto it = runs_.find(key);
  if (it == runs_.end() || !it->second->running()) return nullptr;
  auto child = it->second->child();
  stopped_[key] = transcript;
  return child;
}

// --- Antigravity and Cursor runs -------------------------------------------------------------------

std::shared_ptr<SideRun> RunTable::startSideRun(Agent agent, const std::string& key, const Path& program,
                                                std::vector<std::string> arguments, const std::string& cwd) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  process::Child::Spec spec;
  spec.program = program.string();
  spec.args = std::move(arguments);
  spec.cwd = cwd;
  spec.pipe = process::Child::Pipe::error;
  spec.ownGroup = true;  // as a headless run: a stop reaches all it started
  failures_.erase(key);
  // The start's error passes on, with nothing registered.
  auto child = process::Child::start(actor_.strand().get_inner_executor(), spec);
  auto run = std::make_shared<SideRun>();
  run->agent = agent;
  run->key = key;
  run->child = child;
  run->handle = std::make_shared<HeadlessRun>(agent, child);
  runs_[key] = run->handle;
  return run;
}

void RunTable::sideRunEnded(const std::shared_ptr<SideRun>& run, int32_t code, const std::string& detail) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  // Only the run registered under its key leaves the table; a newer run of the chat keeps it.
  if (auto it = runs_.find(run->key); it != runs_.end() && it->second == run->handle) runs_.erase(it);
  sideRunEndedHere(run->agent, run->key, code, detail);
}

void RunTable::sideRunFinished(Agent agent, const std::string& key, int32_t code, const std::string& detail) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  runs_.erase(key);
  sideRunEndedHere(agent, key, code, detail);
}

void RunTable::sideRunEndedHere(Agent agent, const std::string& key, int32_t code, const std::string& detail) {
  // A run the developer stopped ended as asked: no failure to show, and an Antigravity transcript
  // left mid-turn counts as not working. (A Cursor chat's working state comes from its run and
  // store instead.)
  if (auto stopped = stopped_.find(key); stopped != stopped_.end()) {
    const std::optional<Path> transcript = stopped->second;
    stopped_.erase(stopped);
    failures_.erase(key);
    if (transcript && AgentKind::of(agent).transcripts()) markStopped_(*transcript);
    return;
  }
  if (code == 0) return;
  failures_.put(key, runFailures::ofSideRun(agentProductName(agent), detail));
}

void RunTable::moveSideRun(SideRun& run, const std::string& to) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (auto it = runs_.find(run.key); it != runs_.end() && it->second == run.handle) {
    runs_.erase(it);
    runs_[to] = run.handle;
  }
  run.key = to;
}

// --- what the table holds --------------------------------------------------------------------------

bool RunTable::running(const std::string& key) const { return runs_.contains(key); }

std::optional<std::string> RunTable::failure(const std::string& key) const {
  auto it = failures_.find(key);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void RunTable::setFailure(const std::string& key, std::optional<std::string> failure) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (failure)
    failures_.put(key, std::move(*failure));
  else
    failures_.erase(key);
}

std::optional<std::string> RunTable::takeStartFailure(const std::string& key) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (runs_.contains(key)) return std::nullopt;
  auto failed = failures_.find(key);
  if (failed == failures_.end()) return std::nullopt;
  std::string failure = std::move(failed->second);
  failures_.erase(failed);
  return failure;
}

std::optional<std::string> RunTable::adopted(const std::string& receipt) const {
  auto it = adopted_.find(receipt);
  if (it == adopted_.end()) return std::nullopt;
  return it->second;
}

RunTable::Preview* RunTable::previewOf(const std::string& key) {
  auto it = previews_.find(key);
  return it == previews_.end() ? nullptr : &it->second;
}

std::optional<RunTable::Preview> RunTable::preview(const std::string& key) const {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  auto it = previews_.find(key);
  if (it == previews_.end()) return std::nullopt;
  return it->second;
}

void RunTable::setPreview(const std::string& key, std::optional<Preview> preview) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (preview)
    previews_[key] = std::move(*preview);
  else
    previews_.erase(key);
}

}  // namespace tarnwick
