#include "transcripts/TranscriptFormats.hpp"

#include <array>

#include "transcripts/RecordFields.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptLines.hpp"

namespace tarnwick {

namespace {

// The last component of `path`, and where it starts.
std::string_view lastComponentAt(std::string_view path, size_t& start) {
  size_t slash = path.rfind('/');
  start = slash == std::string_view::npos ? 0 : slash + 1;
  return path.substr(start);
}

// The name of the folder `up` levels above the last component (0: the last component itself).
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

std::string_view fileNameOf(std::string_view path) {
  size_t at;
  return lastComponentAt(path, at);
}

// Claude Code: <root>/<project>/<chat id>.jsonl, the working folder on every record.
bool isClaudeTranscript(std::string_view path) {
  return hasJsonlExtension(fileNameOf(path)) && folderName(path, 2) == "projects";
}
std::string claudeChatID(const std::filesystem::path& file) { return file.stem().string(); }
bool claudePromptLine(const LineScan& scan) { return scan.typeIs({"user", "attachment"}); }
std::optional<std::string> claudeFolder(const json::Value& record) {
  const std::string* folder = fields::textOf(record, "cwd");
  if (!folder || folder->empty()) return std::nullopt;
  return *folder;
}

// Codex: <root>/<year>/<month>/<day>/rollout-<time>-<thread id>.jsonl, the thread id being the last five
// dash-separated pieces; the working folder on its "session_meta" and "turn_context" records.
bool isCodexTranscript(std::string_view path) {
  std::string_view name = fileNameOf(path);
  return hasJsonlExtension(name) && name.starts_with("rollout-");
}
std::string codexChatID(const std::filesystem::path& file) {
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
std::optional<std::string> payloadFolder(const json::Value& record) {
  const std::string* folder = nullptr;
  if (fields::textIs(record, "type", "session_meta") || fields::textIs(record, "type", "turn_context")) {
    if (const json::Value* payload = fields::objectOf(record, "payload")) folder = fields::textOf(*payload, "cwd");
  }
  if (!folder || folder->empty()) return std::nullopt;
  return *folder;
}
bool codexPromptLine(const LineScan& scan) {
  return scan.typeIs({"response_item"}) && scan.payloadType.text == "message" && scan.payloadRole.text == "user";
}
std::vector<FeedEntry> codexFormatLines(const json::Value& record, int64_t n) {
  return transcriptLines::codexEntries(Agent::codex, record, n);
}

// Antigravity: <root>/<conversation id>/.system_generated/logs/transcript.jsonl.
bool isAntigravityTranscript(std::string_view path) {
  return fileNameOf(path) == "transcript.jsonl" && folderName(path, 1) == "logs" &&
         folderName(path, 2) == ".system_generated";
}
std::string antigravityChatID(const std::filesystem::path& file) { return std::string(folderName(file.string(), 3)); }
bool antigravityPromptLine(const LineScan& scan) { return scan.typeIs({"USER_INPUT"}); }

// In walk order.
const std::array<TranscriptFormat, 3> kFormats{{
    {Agent::claude, ".claude/projects", isClaudeTranscript, claudeChatID, transcriptLines::claudeEntries,
     turnMarks::claudeState, claudeFolder, claudePromptLine, nullptr},
    {Agent::codex, ".codex/sessions", isCodexTranscript, codexChatID, codexFormatLines, turnMarks::codexState,
     payloadFolder, codexPromptLine, transcriptFiles::codexForkedFrom},
    {Agent::gemini, ".gemini/antigravity-cli/brain", isAntigravityTranscript, antigravityChatID,
     transcriptLines::agyEntries, turnMarks::antigravityState, payloadFolder, antigravityPromptLine, nullptr},
}};

}  // namespace

std::span<const TranscriptFormat> transcriptFormats() { return kFormats; }

const TranscriptFormat* transcriptFormat(Agent agent) {
  for (const auto& format : kFormats)
    if (format.agent == agent) return &format;
  return nullptr;
}

}  // namespace tarnwick
