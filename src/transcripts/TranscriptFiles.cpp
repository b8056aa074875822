#include "transcripts/TranscriptFiles.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/RecordFields.hpp"
#include "transcripts/TranscriptFormats.hpp"
#include "transcripts/TranscriptWalk.hpp"

namespace tarnwick {

namespace {

constexpr int64_t kForkHead = 524'288;
constexpr int64_t kLineEndLook = 65'536;

// 36 characters of lower-case hex digits and dashes.
bool isForkID(std::string_view id) {
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

// A message counts as recorded when its line's time is at most this much before it was sent (the
// clocks of the agent and of this service may differ a little).
constexpr double kRecordedSlack = 5;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The text of the first `"timestamp":"…"` in a line that has at least one character before its
// closing quote.
std::optional<std::string_view> timestampText(std::string_view line) {
  static constexpr std::string_view kKey = "\"timestamp\":\"";
  size_t at = 0;
  while ((at = line.find(kKey, at)) != std::string_view::npos) {
    size_t start = at + kKey.size();
    size_t end = line.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    if (end > start) return line.substr(start, end - start);
    ++at;
  }
  return std::nullopt;
}

}  // namespace

std::vector<TranscriptRoot> transcriptRoots(const std::filesystem::path& home) {
  using Path = std::filesystem::path;
  // Links inside a root are never followed, so a root whose own resolved path is where the resolved
  // home folder says it should be holds only files that resolve inside it. A linked root (a linked
  // ".claude") lists nothing; a home folder under a linked ancestor lists its transcripts.
  std::vector<TranscriptRoot> roots;
  auto resolvedHome = platform::resolvedPath(home);
  if (!resolvedHome) return roots;
  for (const TranscriptFormat& format : transcriptFormats()) {
    const std::string folder(format.root);
    Path rootPath = home / folder;
    auto resolvedRoot = platform::resolvedPath(rootPath);
    if (!resolvedRoot) continue;
    if (files::standardize(resolvedRoot->string()) != files::standardize((*resolvedHome / folder).string())) continue;
    roots.push_back(TranscriptRoot{format.agent, std::move(rootPath), format.isTranscript});
  }
  return roots;
}

void walkTranscripts(
    const std::filesystem::path& home, double within, Date now,
    const std::function<void(Agent, const std::filesystem::path&, const platform::FileAttributes&)>& visit) {
  for (const TranscriptRoot& root : transcriptRoots(home)) {
    const Agent agent = root.agent;
    auto isTranscript = root.isTranscript;
    platform::walkTree(
        root.path, [isTranscript](const std::string& path) { return isTranscript(path); },
        [&](const std::string& path, const std::optional<platform::FileAttributes>& a) {
          if (!a || !a->regular || a->symlink || !a->modifiedAt) return;
          if (now.secondsSince(*a->modifiedAt) >= within) return;
          visit(agent, std::filesystem::path(path), *a);
        });
  }
}

namespace transcriptFiles {

Slice read(const std::filesystem::path& file, int64_t from, int64_t max) {
  return Slice{platform::readAt(file, from, max), from};
}

std::string sessionID(Agent agent, const std::filesystem::path& file) {
  const TranscriptFormat* format = transcriptFormat(agent);
  return format ? format->chatID(file) : file.stem().string();
}

bool isChatID(std::string_view id) {
  if (id.size() < 8 || id.size() > 80) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> codexForkedFrom(const std::filesystem::path& url) {
  auto head = read(url, 0, kForkHead);
  // The first record: the first complete line that is a JSON object.
  std::optional<json::Value> first;
  std::string_view rest = head.data;
  for (size_t nl; !first && (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    auto value = json::tryParse(rest.substr(0, nl));
    if (value && value->is_object()) first = std::move(value);
  }
  if (!first) return std::nullopt;
  auto type = first->find("type");
  if (type == first->end() || !type->is_string() || *type != "session_meta") return std::nullopt;
  auto payload = first->find("payload");
  if (payload == first->end() || !payload->is_object()) return std::nullopt;
  auto id = payload->find("forked_from_id");
  if (id == payload->end() || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  if (!isForkID(text)) return std::nullopt;
  return text;
}

int64_t lastLineEnd(const std::filesystem::path& url, int64_t upTo) {
  int64_t from = std::max<int64_t>(0, upTo - kLineEndLook);
  auto slice = read(url, from, std::min(upTo, kLineEndLook));
  size_t nl = slice.data.rfind('\n');
  if (nl == std::string::npos) return from;
  return from + static_cast<int64_t>(nl) + 1;
}

bool holdsMarker(std::string_view tail, bool cut, std::string_view marker, Date since) {
  // A window that starts inside a character begins with at most three of its continuation bytes.
  if (cut)
    for (int i = 0; i < 3 && !tail.empty() && isContinuation(static_cast<unsigned char>(tail.front())); ++i)
      tail.remove_prefix(1);
  // The unterminated last line is still being written (or was torn); the next query sees it whole.
  size_t lastNewline = tail.rfind('\n');
  tail = lastNewline == std::string_view::npos ? std::string_view() : tail.substr(0, lastNewline + 1);
  Date earliest = since.addingSeconds(-kRecordedSlack);
  // From the last line to the first; `end` is just past the line feed of the line looked at.
  size_t end = tail.size();
  while (end > 0) {
    size_t feed = end - 1;
    size_t start = 0;
    if (feed > 0) {
      size_t previous = tail.rfind('\n', feed - 1);
      if (previous != std::string_view::npos) start = previous + 1;
    }
    std::string_view raw = tail.substr(start, feed - start);
    end = start;
    if (raw.empty()) continue;
    // Each line is decoded on its own, invalid bytes replaced, so binary tool output or a torn line
    // elsewhere never hides the message.
    std::string line = text::sanitizeUtf8(raw);
    if (line.find(marker) == std::string::npos) continue;
    auto stamp = timestampText(line);
    if (!stamp) continue;
    auto t = Date::parseInternet(*stamp, Date::Fractions::required);
    if (!t) t = Date::parseInternet(*stamp, Date::Fractions::refused);
    if (t && *t >= earliest) return true;
  }
  return false;
}

std::optional<std::string> agyWorkspace(std::string_view id, const std::filesystem::path& home) {
  std::optional<std::string> bytes;
  try {
    bytes = files::read(home / ".gemini/antigravity-cli/history.jsonl");
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!bytes || !text::isValidUtf8(*bytes)) return std::nullopt;

  std::optional<std::string> result;
  std::string_view all = *bytes;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? all.size() : nl + 1;
    // Only lines that mention the id are worth parsing.
    if (line.empty() || line.find(id) == std::string_view::npos) continue;
    auto value = json::tryParse(line);
    if (!value || !value->is_object()) continue;
    const std::string* conversation = fields::textOf(*value, "conversationId");
    const std::string* workspace = fields::textOf(*value, "workspace");
    if (!conversation || *conversation != id || !workspace) continue;
    if (workspace->empty()) continue;
    if (workspace->starts_with("file://"))
      result = fields::fileURLPath(*workspace);
    else
      result = *workspace;
  }
  return result;
}

}  // namespace transcriptFiles

}  // namespace tarnwick
