// The transcript index's summaries: one transcript to its list row (id, folder, project, title and
// time of last activity), reading as little of the file as possible.
#include <algorithm>
#include <cstring>

#include "agents/AgentKind.hpp"
#include "base/Files.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/ProjectName.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/RecordFields.hpp"
#include "transcripts/RecordScan.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptFormats.hpp"
#include "transcripts/TranscriptLines.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick {

namespace {

// The first read of a transcript, and the read when no line ends within that (a first record
// carrying a large pasted prompt or image).
constexpr int64_t kHeadBytes = 512 * 1024;
constexpr int64_t kLongHeadBytes = 32 * 1024 * 1024;
// How much of a changed Claude transcript's end is read for titles and the last record time.
constexpr int64_t kTailBytes = 2 * 1024 * 1024;
// The Codex prompt test reads this much from each end of a rollout; the unattended-run test looks at
// the first record that ends within the first 64 KiB.
constexpr int64_t kPromptWindow = 4 << 20;
constexpr int64_t kFirstRecordWindow = 64 << 10;

// The text of the first line of kind `you`.
std::optional<std::string> firstPrompt(const std::vector<FeedEntry>& entries) {
  for (const auto& e : entries)
    if (e.kind == FeedEntry::Kind::you) return e.text;
  return std::nullopt;
}

// The complete lines of `data`, in order (empty ones included; they are no records).
template <class Visit>
void eachLine(std::string_view data, Visit visit) {
  size_t at = 0;
  while (at < data.size()) {
    const void* nl = std::memchr(data.data() + at, '\n', data.size() - at);
    if (!nl) return;
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
    visit(data.substr(at, end - at));
    at = end + 1;
  }
}

// The bytes of the complete lines in at most `max` bytes from `from` (they are read into `slice`). A
// first line that began before `from` is cut, so it is no record.
std::string_view tailData(platform::FileBytes& slice, const std::filesystem::path& file, int64_t from, int64_t max) {
  if (from == 0) {
    platform::readBytesAt(file, 0, max, slice);
    return slice.view();
  }
  // One byte more in front tells whether `from` starts a line.
  platform::readBytesAt(file, from - 1, max + 1, slice);
  std::string_view data = slice.view();
  if (data.empty()) return {};
  size_t skip = 1;
  if (data[0] != '\n') {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) return {};
    skip = nl + 1;
  }
  return data.substr(skip);
}

// A parsed line that is a record (a JSON object), or nothing.
std::optional<json::Value> record(std::string_view line) {
  auto value = json::tryParse(line);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The time a record's date text gives (as transcriptRecords::date reads it).
std::optional<Date> dateOf(std::string_view text) {
  if (auto d = Date::parseInternet(text, Date::Fractions::required)) return d;
  return Date::parseInternet(text, Date::Fractions::refused);
}

// The latest record time among lines, with few of them parsed: a line's time is taken from a byte
// scan, and only the line whose scanned time would win is parsed, to be sure it is a record.
class LatestTime {
 public:
  // A line that was parsed anyway (its record, or nothing when it is none).
  void addRecord(const std::optional<json::Value>& value) {
    if (!value) return;
    if (auto t = transcriptRecords::date(*value); t && (!exact_ || *t > *exact_)) exact_ = t;
  }
  // A line that was not parsed; `line` stays readable until result().
  void addScanned(std::string_view line, const LineScan& scan) {
    if (!scan.sure) {
      addRecord(record(line));
      return;
    }
    if (scan.notObject) return;
    auto text = scan.dateText();
    if (!text) return;
    if (auto t = dateOf(*text)) scanned_.emplace_back(*t, line);
  }
  std::optional<Date> result() {
    std::sort(scanned_.begin(), scanned_.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [t, line] : scanned_) {
      if (exact_ && t <= *exact_) break;
      // A line that is no valid record has no time at all.
      if (record(line)) return t;
    }
    return exact_;
  }

 private:
  std::optional<Date> exact_;
  std::vector<std::pair<Date, std::string_view>> scanned_;
};

// Whether a line can hold a record whose feed entries include a developer prompt.
bool mayHoldPrompt(const TranscriptFormat& format, const LineScan& scan) {
  if (!scan.sure) return true;
  if (scan.notObject) return false;
  return format.mayHoldPrompt(scan);
}

bool isTitleLine(const LineScan& scan) {
  return !scan.sure || (!scan.notObject && scan.typeIs({"custom-title", "ai-title", "summary"}));
}

// The first bytes of a file, read in pieces that grow, so a reader that stops early reads little.
class GrowingHead {
 public:
  // The bytes are read into `storage`, whose earlier contents go.
  GrowingHead(const std::filesystem::path& file, platform::FileBytes& storage) : file_(file), data_(storage) {
    data_.size = 0;
  }
  std::string_view data() const { return data_.view(); }
  bool atEnd() const { return atEnd_; }
  // Reads on to at least twice what is there (and at least the first piece), up to `limit` bytes.
  void grow(int64_t limit) {
    int64_t have = static_cast<int64_t>(data_.size);
    int64_t want = std::min(limit, std::max(kFirstPiece, 2 * have)) - have;
    if (want <= 0 || atEnd_) return;
    if (static_cast<int64_t>(platform::appendBytesAt(file_, have, want, data_)) < want) atEnd_ = true;
  }

 private:
  static constexpr int64_t kFirstPiece = 16 * 1024;
  const std::filesystem::path& file_;
  platform::FileBytes& data_;
  bool atEnd_ = false;
};

}  // namespace

// --- titles and summaries --------------------------------------------------------------------------

void TranscriptIndex::refreshCodexTitles() {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  auto versions = SessionTitles::codexVersions(home_);
  if (versions == titleVersions_) return;
  titleVersions_ = std::move(versions);
  // Codex writes its database for much more than titles: only other titles change the rows.
  auto titles = SessionTitles::codex(home_);
  if (titles == codexTitles_) return;
  codexTitles_ = std::move(titles);
  codexRowTitles_.clear();
  ++changes_;
}

LogVersion TranscriptIndex::versionOf(const Path& file, const ListPass* pass) {
  if (pass) {
    if (auto version = pass->versionOf(file)) return *version;
  }
  return LogVersion::of(file);
}

std::optional<TranscriptIndex::ReadPlan> TranscriptIndex::summaryPlan(Agent agent, const Path& file,
                                                                      const LogVersion& version) const {
  auto known = heads_.find(file);
  if (known != heads_.end() && known->second.version == version) return std::nullopt;
  ReadPlan plan;
  plan.agent = agent;
  plan.file = file;
  plan.id = transcriptFiles::sessionID(agent, file);
  plan.version = version;
  plan.summary = true;
  plan.readHead = known == heads_.end();
  if (!plan.readHead) plan.knownHead = known->second.version;
  return plan;
}

std::optional<SessionSummary> TranscriptIndex::summary(Agent agent, const Path& file, const ListPass* pass) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (!AgentKind::of(agent).transcripts()) return std::nullopt;
  const LogVersion version = versionOf(file, pass);
  const std::string id = transcriptFiles::sessionID(agent, file);
  if (agent == Agent::codex && !(pass && pass->titlesFresh)) refreshCodexTitles();

  if (auto plan = summaryPlan(agent, file, version)) {
    ReadResult result = readTranscript(*plan, home_);
    if (!applySummary(*plan, result)) return std::nullopt;
  }
  auto known = heads_.find(file);
  if (known == heads_.end()) return std::nullopt;

  Head& head = known->second;
  if (!version.modifiedAt || !head.cwd) return std::nullopt;
  SessionSummary row;
  row.id = id;
  row.agent = agent;
  // Cutting a title to its first characters is the costly part of a row; a head keeps its cuts.
  const std::string* named = nullptr;
  if (agent == Agent::codex) {
    if (auto it = codexTitles_.find(id); it != codexTitles_.end()) named = &it->second;
  }
  if (named) {
    auto [cut, added] = codexRowTitles_.try_emplace(*named);
    if (added) cut->second = SessionTitles::cut(*named);
    row.title = cut->second;
  } else {
    if (!head.rowTitle)
      head.rowTitle =
          SessionTitles::cut((agent == Agent::codex ? std::nullopt : head.title)
                                 .value_or(head.firstPrompt.value_or(std::string(SessionTitles::kUntitled))));
    row.title = *head.rowTitle;
  }
  if (!head.project) head.project = ProjectName::of(*head.cwd);
  if (!head.path) head.path = files::tilde(*head.cwd, home_);
  row.project = *head.project;
  row.path = *head.path;
  row.updatedAt = *version.modifiedAt;
  if (agent == Agent::claude) {
    if (auto spoke = claudeSpoke_.find(file); spoke != claudeSpoke_.end())
      row.updatedAt = std::min(spoke->second, *version.modifiedAt);
  }
  return row;
}

std::unique_ptr<TranscriptIndex::ReadBuffers::Pair> TranscriptIndex::ReadBuffers::take() {
  std::lock_guard hold(lock_);
  if (free_.empty()) return std::make_unique<Pair>();
  auto pair = std::move(free_.back());
  free_.pop_back();
  return pair;
}

void TranscriptIndex::ReadBuffers::give(std::unique_ptr<Pair> pair) {
  std::lock_guard hold(lock_);
  free_.push_back(std::move(pair));
}

TranscriptIndex::ReadResult TranscriptIndex::readTranscript(const ReadPlan& plan, const Path& home,
                                                            ReadBuffers* buffers) {
  // The pair goes back to the shared buffers however this read ends.
  std::unique_ptr<ReadBuffers::Pair> pair = buffers ? buffers->take() : std::make_unique<ReadBuffers::Pair>();
  struct GiveBack {
    ReadBuffers* buffers;
    std::unique_ptr<ReadBuffers::Pair>& pair;
    ~GiveBack() {
      if (buffers) buffers->give(std::move(pair));
    }
  } giveBack{buffers, pair};
  ReadResult out;
  const Agent agent = plan.agent;
  const TranscriptFormat* format = transcriptFormat(agent);
  if (!format) return out;
  if (agent == Agent::claude) {
    if (!plan.summary) return out;
    LatestTime latest;
    platform::FileBytes& head = pair->head;
    if (plan.readHead) {
      platform::readBytesAt(plan.file, 0, kHeadBytes, head);
      if (head.view().find('\n') == std::string_view::npos) platform::readBytesAt(plan.file, 0, kLongHeadBytes, head);
      out.headRead = static_cast<int64_t>(head.size);
      // Only lines that can name the folder, hold the first prompt or set a title are parsed.
      eachLine(head.view(), [&](std::string_view line) {
        LineScan scan = scanLine(line);
        bool open = !(out.cwd && out.firstPrompt);
        bool folder = open && !out.cwd && (!scan.sure || (!scan.notObject && scan.cwd.present));
        bool prompt = open && !out.firstPrompt && mayHoldPrompt(*format, scan);
        bool title = isTitleLine(scan);
        if (!(folder || prompt || title)) {
          latest.addScanned(line, scan);
          return;
        }
        auto value = record(line);
        latest.addRecord(value);
        if (!value) return;
        if (open) {
          if (!out.cwd) out.cwd = transcriptRecords::cwd(agent, *value);
          if (!out.firstPrompt) out.firstPrompt = firstPrompt(transcriptLines::entries(agent, *value, 0));
        }
        if (title) out.titleRecords.push_back(std::move(*value));
      });
    }
    const int64_t size = plan.version.size;
    int64_t appended = plan.readHead ? out.headRead : (plan.knownHead->size < size ? plan.knownHead->size : 0);
    int64_t tailStart = std::max(size - kTailBytes, appended);
    platform::FileBytes& tail = pair->tail;
    if (tailStart < size) {
      eachLine(tailData(tail, plan.file, tailStart, kTailBytes), [&](std::string_view line) {
        LineScan scan = scanLine(line);
        if (!isTitleLine(scan)) {
          latest.addScanned(line, scan);
          return;
        }
        auto value = record(line);
        latest.addRecord(value);
        if (value) out.titleRecords.push_back(std::move(*value));
      });
    }
    out.latest = latest.result();
    return out;
  }

  // Codex and Antigravity: the head is read only until the folder and the first prompt are known,
  // and the same pass answers the Codex prompt and unattended-run tests.
  const bool codex = agent == Agent::codex;
  bool head = plan.summary && plan.readHead;
  bool promptTest = codex && plan.promptTest;
  bool execTest = codex && plan.execTest;
  int64_t headLimit = kHeadBytes;
  const int64_t promptLimit = std::min(plan.version.size, kPromptWindow);
  const auto folderTypes = {std::string_view("session_meta"), std::string_view("turn_context")};
  bool found = false;
  GrowingHead bytes(plan.file, pair->head);
  size_t at = 0;
  bool firstLine = true;
  while (head || promptTest || execTest) {
    int64_t limit = std::max({head ? headLimit : 0, promptTest ? promptLimit : 0, execTest ? kFirstRecordWindow : 0});
    std::string_view data = bytes.data();
    const void* nl = at < data.size() ? std::memchr(data.data() + at, '\n', data.size() - at) : nullptr;
    if (!nl) {
      // The head read finds no line end in its first 512 KiB: it reads 32 MiB instead.
      if (head && firstLine && headLimit == kHeadBytes && static_cast<int64_t>(data.size()) >= kHeadBytes) {
        headLimit = kLongHeadBytes;
        continue;
      }
      if (bytes.atEnd() || static_cast<int64_t>(data.size()) >= limit) break;
      bytes.grow(limit);
      continue;
    }
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
    const auto lineEnd = static_cast<int64_t>(end + 1);
    if (firstLine && lineEnd > kHeadBytes && headLimit == kHeadBytes) headLimit = kLongHeadBytes;
    firstLine = false;
    head = head && lineEnd <= headLimit;
    promptTest = promptTest && lineEnd <= promptLimit;
    execTest = execTest && lineEnd <= kFirstRecordWindow;
    if (!(head || promptTest || execTest)) break;
    std::string_view line = data.substr(at, end - at);
    at = end + 1;
    LineScan scan = scanLine(line);
    if (scan.sure && scan.notObject) continue;
    bool folder = head && !out.cwd && (!scan.sure || scan.typeIs(folderTypes));
    bool prompt = (promptTest || (head && !out.firstPrompt)) && mayHoldPrompt(*format, scan);
    if (!(folder || prompt || execTest)) continue;
    auto value = record(line);
    if (!value) continue;
    if (execTest) {
      // The first record decides.
      const json::Value* payload = fields::objectOf(*value, "payload");
      out.exec = payload && fields::textIs(*payload, "originator", "codex_exec");
      execTest = false;
    }
    auto said = firstPrompt(transcriptLines::entries(agent, *value, 0));
    if (head) {
      if (!out.cwd) out.cwd = transcriptRecords::cwd(agent, *value);
      if (!out.firstPrompt) out.firstPrompt = said;
      if (out.cwd && out.firstPrompt) head = false;
    }
    if (promptTest && said) {
      found = true;
      promptTest = false;
    }
  }
  if (codex && plan.promptTest) {
    if (!found && plan.version.size > kPromptWindow) {
      platform::FileBytes& tail = pair->tail;
      std::string_view data = tailData(tail, plan.file, plan.version.size - kPromptWindow, kPromptWindow);
      eachLine(data, [&](std::string_view line) {
        if (found) return;
        if (!mayHoldPrompt(*format, scanLine(line))) return;
        auto value = record(line);
        if (value && firstPrompt(transcriptLines::entries(agent, *value, 0))) found = true;
      });
    }
    out.holdsPrompt = found;
  }
  if (codex && plan.execTest && !out.exec) out.exec = false;
  if (plan.summary && plan.readHead && !out.cwd && agent == Agent::gemini)
    out.cwd = transcriptFiles::agyWorkspace(plan.id, home).value_or(files::standardize(home.string()));
  return out;
}

bool TranscriptIndex::applySummary(const ReadPlan& plan, ReadResult& result) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  auto known = heads_.find(plan.file);
  // Another caller stored a newer head meanwhile: this result is no longer the next step.
  if (plan.readHead ? known != heads_.end() : (known == heads_.end() || known->second.version != *plan.knownHead))
    return known != heads_.end();
  Head head;
  if (plan.readHead) {
    head.cwd = std::move(result.cwd);
    head.firstPrompt = std::move(result.firstPrompt);
  } else {
    // The head was read when the entry was made; only what follows it can have changed. The title
    // may have, so the row's cut is worked out again.
    head = known->second;
    head.rowTitle.reset();
  }
  // Claude and Codex chats without a folder are not listed; the head is read again next time.
  if (!head.cwd) return false;
  if (plan.agent == Agent::claude) {
    SessionTitles::Claude& titles = claudeTitles_[plan.file];
    for (const auto& record : result.titleRecords) titles.apply(record, plan.id);
    head.title = titles.title();
    if (result.latest) {
      auto [spoke, added] = claudeSpoke_.try_emplace(plan.file, *result.latest);
      if (!added && *result.latest > spoke->second) spoke->second = *result.latest;
    }
  }
  head.version = plan.version;
  heads_.insert_or_assign(plan.file, std::move(head));
  ++changes_;
  return true;
}

}  // namespace tarnwick
