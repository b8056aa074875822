// Command traces: the tool call behind one feed line, found in its transcript, and what the records
// after it tell of the command's output, exit code and whether it still runs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "base/Errors.hpp"
#include "base/Numbers.hpp"
#include "base/Text.hpp"
#include "base/UniqueFd.hpp"
#include "core/ServiceError.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/CommandRecording.hpp"
#include "transcripts/RecordFields.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptLines.hpp"

namespace tarnwick {

namespace {

using namespace fields;
using json::Value;

constexpr std::string_view kTargetKeys[] = {"session_id", "cell_id", "task_id"};
// Result texts deeper than this are not read.
constexpr int kDeepestResult = 11;
// The first window the entry's record is looked for in, doubled until it holds a line feed.
constexpr int64_t kTraceRecordWindow = 8'192;

bool presentNotNull(const Value& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

bool isIDChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The first identifier ([A-Za-z0-9-]+) that directly follows `lead` in the text.
std::optional<std::string_view> idAfter(std::string_view text, std::string_view lead) {
  for (size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1)) {
    size_t start = at + lead.size();
    size_t end = start;
    while (end < text.size() && isIDChar(text[end])) ++end;
    if (end > start) return text.substr(start, end - start);
  }
  return std::nullopt;
}

// The first "Process exited with code " followed by an optional minus and decimal digits (of any
// script): the number, or none inside when it is no 64-bit integer. Nothing when there is no match.
std::optional<std::optional<int64_t>> exitCodeIn(std::string_view text) {
  static constexpr std::string_view kLead = "Process exited with code ";
  for (size_t at = text.find(kLead); at != std::string_view::npos; at = text.find(kLead, at + 1)) {
    size_t start = at + kLead.size();
    size_t digits = start < text.size() && text[start] == '-' ? start + 1 : start;
    size_t end = digits;
    while (end < text.size()) {
      size_t next = end;
      if (!text::isDecimalDigit(text::nextCodePoint(text, next))) break;
      end = next;
    }
    if (end == digits) continue;
    // Digits of other scripts match but are no number.
    return numbers::parseInt64(text.substr(start, end - start));
  }
  return std::nullopt;
}

bool startsJsonContainer(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[';
  }
  return false;
}

// Whether a line's bytes may hold a JSON string equal to `text`: such a string is written as the
// text's own bytes unless something in it is escaped. "\u" escapes are looked for separately; "\/" may
// stand for a slash; quotes, backslashes and control characters are always escaped.
bool mayHoldText(std::string_view line, std::string_view text) {
  for (char c : text)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  return text::contains(line, text) || (text.find('/') != std::string_view::npos && text::contains(line, "\\/"));
}

int64_t readSome(int fd, char* into, size_t size, const std::filesystem::path& file) {
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    if (n >= 0) return n;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read " + file.string());
  }
}

}  // namespace

// --- calls, results and targets --------------------------------------------------------------------

CommandRecording::Target CommandRecording::target(std::string_view key, const Value& value) {
  std::string out(key);
  if (value.is_string()) return out.append(":").append(value.get_ref<const std::string&>());
  if (value.is_number()) {
    if (value.is_number_unsigned()) return out.append(":").append(std::to_string(value.get<uint64_t>()));
    if (auto whole = json::lenient<int64_t>(value)) return out.append(":").append(std::to_string(*whole));
    return out.append(":").append(json::encode(value));
  }
  return out.append("=").append(json::encode(value));
}

std::vector<CommandRecording::Call> CommandRecording::calls(Agent agent, const Value& record) {
  std::vector<Call> out;
  if (!record.is_object()) return out;
  if (agent == Agent::claude) {
    if (!textIs(record, "type", "assistant")) return out;
    const Value* message = objectOf(record, "message");
    if (!message) return out;
    for (const Value* block : objectsOf(member(*message, "content"))) {
      const std::string* id = textOf(*block, "id");
      if (!textIs(*block, "type", "tool_use") || !id) continue;
      const Value* input = objectOf(*block, "input");
      out.push_back(Call{*id, std::string(textOr(*block, "name")), input ? *input : Value::object()});
    }
    return out;
  }
  const Value* payload = objectOf(record, "payload");
  if (!textIs(record, "type", "response_item") || !payload) return out;
  const std::string* id = textOf(*payload, "call_id");
  if (!id || !(textIs(*payload, "type", "function_call") || textIs(*payload, "type", "custom_tool_call"))) return out;
  Value input = Value::object();
  if (const std::string* arguments = textOf(*payload, "arguments")) {
    auto parsed = json::tryParse(*arguments);
    if (parsed && parsed->is_object()) input = std::move(*parsed);
  }
  if (const std::string* code = textOf(*payload, "input")) input["patch"] = *code;
  out.push_back(Call{*id, std::string(textOr(*payload, "name")), std::move(input)});
  return out;
}

std::vector<CommandRecording::Output> CommandRecording::results(Agent agent, const Value& record) {
  std::vector<Output> out;
  if (!record.is_object()) return out;
  if (agent == Agent::claude) {
    if (!textIs(record, "type", "user")) return out;
    const Value* message = objectOf(record, "message");
    if (!message) return out;
    for (const Value* block : objectsOf(member(*message, "content"))) {
      const std::string* id = textOf(*block, "tool_use_id");
      if (!textIs(*block, "type", "tool_result") || !id) continue;
      const Value* content = member(*block, "content");
      out.push_back(Output{*id, content ? *content : Value("")});
    }
    return out;
  }
  const Value* payload = objectOf(record, "payload");
  if (!textIs(record, "type", "response_item") || !payload) return out;
  const std::string* id = textOf(*payload, "call_id");
  if (!id || !(textIs(*payload, "type", "function_call_output") || textIs(*payload, "type", "custom_tool_call_output")))
    return out;
  const Value* output = member(*payload, "output");
  out.push_back(Output{*id, output ? *output : Value("")});
  return out;
}

std::set<CommandRecording::Target> CommandRecording::targets(std::string_view tool, const Value& input) {
  std::set<Target> out;
  if (!input.is_object()) return out;
  const std::string* code = tool == "exec" ? textOf(input, "patch") : nullptr;
  for (auto key : kTargetKeys) {
    if (const Value* value = member(input, key)) out.insert(target(key, *value));
    if (!code) continue;
    for (auto& literal : literals(key, *code)) out.insert(target(key, Value(std::move(literal))));
    for (auto& digits : digitValues(key, *code)) out.insert(std::string(key) + ":" + digits);
  }
  return out;
}

// --- one result ------------------------------------------------------------------------------------

void CommandRecording::Result::read(const Value& value, int depth) {
  if (depth > kDeepestResult) return;
  if (value.is_string()) {
    readText(value.get_ref<const std::string&>(), depth);
    return;
  }
  if (value.is_array()) {
    for (const auto& element : value) read(element, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  if (json::member(value, "value") && textIs(value, "status", "fulfilled")) {
    read(*value.find("value"), depth + 1);
    return;
  }
  if (auto content = value.find("content"); content != value.end()) {
    read(*content, depth + 1);
    return;
  }
  if (const std::string* text = textOf(value, "text")) {
    readText(*text, depth + 1);
    return;
  }
  if (auto code = value.find("exit_code"); code != value.end())
    if (auto whole = json::lenient<int64_t>(*code)) exitCode = whole;
  bool ended = presentNotNull(value, "exit_code");
  for (auto key : kTargetKeys) {
    if (!presentNotNull(value, key)) continue;
    Target t = target(key, *value.find(key));
    announced.insert(t);
    if (!ended) pending.insert(std::move(t));
  }
  if (const std::string* output = textOf(value, "output")) {
    if (!output->empty()) paragraphs.push_back(*output);
    return;
  }
  if (const std::string* out = textOf(value, "stdout")) paragraphs.push_back(*out);
  if (const std::string* err = textOf(value, "stderr"); err && !err->empty()) paragraphs.push_back(*err);
}

void CommandRecording::Result::readText(std::string_view text, int depth) {
  if (depth > kDeepestResult || text.empty()) return;
  // A bare scalar never qualifies, so only text that opens an object or a list is parsed.
  if (startsJsonContainer(text)) {
    if (auto parsed = json::tryParse(text)) {
      static constexpr std::string_view kResultKeys[] = {
          "value", "content", "text", "chunk_id", "wall_time_seconds", "exit_code", "session_id", "stdout", "stderr"};
      bool result = false;
      if (parsed->is_object()) {
        for (auto key : kResultKeys) result = result || json::member(*parsed, key);
      } else if (parsed->is_array()) {
        result = true;
        for (const auto& element : *parsed)
          result = result && element.is_object() && (json::member(element, "type") || json::member(element, "status"));
      }
      if (result) {
        read(*parsed, depth + 1);
        return;
      }
    }
  }
  if (text.starts_with("[{")) {
    auto texts = literals("text", text);
    if (!texts.empty()) {
      for (const auto& t : texts) readText(t, depth + 1);
      return;
    }
  }
  if (auto cell = idAfter(text, "Script running with cell ID ")) {
    Target t = std::string("cell_id:").append(*cell);
    announced.insert(t);
    pending.insert(std::move(t));
  }
  if (auto session = idAfter(text, "Process running with session ID ")) {
    Target t = std::string("session_id:").append(*session);
    announced.insert(t);
    pending.insert(std::move(t));
  }
  if (auto code = exitCodeIn(text)) exitCode = *code;
  static constexpr std::string_view kOutput = "Output:\n";
  if (size_t at = text.find(kOutput); at != std::string_view::npos) {
    std::string_view after = text.substr(at + kOutput.size());
    if (!after.empty()) readText(after, depth + 1);
    return;
  }
  if (text.starts_with("Script completed\n") || text.starts_with("Script running with cell ID ")) return;
  paragraphs.emplace_back(text);
}

std::string CommandRecording::withoutEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t at = text.find('\x1B'); at != std::string_view::npos; at = text.find('\x1B', at + 1)) {
    if (at + 1 >= text.size() || text[at + 1] != '[') continue;
    size_t i = at + 2;
    while (i < text.size() && text[i] >= 0x30 && text[i] <= 0x3F) ++i;   // parameter bytes
    while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F) ++i;   // intermediate bytes
    if (i >= text.size() || text[i] < 0x40 || text[i] > 0x7E) continue;  // no final byte: no sequence here
    out.append(text.substr(copied, at - copied));
    copied = i + 1;
    at = i;
  }
  out.append(text.substr(copied));
  return out;
}

// --- following the transcript ----------------------------------------------------------------------

bool CommandRecording::records(const std::filesystem::path& file, int64_t from, const Visit& visit,
                               const std::atomic<bool>& cancelled,
                               const std::function<bool(std::string_view line)>& worth) {
  auto opened = platform::openRegular(file);
  if (!opened) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  UniqueFd fd = std::move(opened->fd);
  if (::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0)
    throw std::system_error(errno, std::generic_category(), "seek " + file.string());

  auto handle = [&](std::string_view line, int64_t at) {
    if (line.empty() || (worth && !worth(line))) return;
    auto record = json::tryParse(line);
    if (record && record->is_object()) visit(at, *record);
  };

  std::string piece(static_cast<size_t>(kPiece), '\0');
  std::string partial;  // the unfinished line carried from earlier pieces
  int64_t partialAt = from;
  int64_t position = from;
  bool skipping = false;  // inside a line that was too long: everything up to its line feed goes
  bool skipped = false;
  for (;;) {
    if (cancelled.load(std::memory_order_relaxed)) throw Cancelled();
    int64_t n = readSome(fd.get(), piece.data(), piece.size(), file);
    if (n == 0) break;
    std::string_view data(piece.data(), static_cast<size_t>(n));
    int64_t dataAt = position;
    position += n;
    auto takeLine = [&]() -> std::optional<std::string_view> {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      if (!nl) return std::nullopt;
      size_t length = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
      std::string_view line = data.substr(0, length);
      data.remove_prefix(length + 1);
      dataAt += static_cast<int64_t>(length) + 1;
      return line;
    };
    if (skipping) {
      if (!takeLine()) continue;
      skipping = false;
      partialAt = dataAt;
    }
    if (!partial.empty()) {
      auto end = takeLine();
      if (!end) {
        partial.append(data);
        if (static_cast<int64_t>(partial.size()) > kLongestLine) {
          std::string().swap(partial);
          skipping = skipped = true;
        }
        continue;
      }
      partial.append(*end);
      handle(partial, partialAt);
      partial.clear();
    }
    int64_t lineAt = dataAt;
    while (auto line = takeLine()) {
      handle(*line, lineAt);
      lineAt = dataAt;
    }
    partial.assign(data);
    partialAt = dataAt;
    if (static_cast<int64_t>(partial.size()) > kLongestLine) {
      std::string().swap(partial);
      skipping = skipped = true;
    }
  }
  // A failure to close changes nothing that was read.
  fd.reset();
  return skipped;
}

CommandRecording::Scan CommandRecording::scan(Agent agent, const std::filesystem::path& url, int64_t offset,
                                              int64_t part, const std::atomic<bool>& cancelled) {
  if (offset < 0 || part < 0) throw ServiceError::badRequest();
  if (cancelled.load(std::memory_order_relaxed)) throw Cancelled();

  // The entry's record: the line that starts at `offset`, looked for in a growing window.
  std::string head;
  for (int64_t window = kTraceRecordWindow;; window *= 2) {
    auto slice = transcriptFiles::read(url, offset, window);
    if (slice.data.empty()) throw ServiceError::notFound();
    size_t nl = slice.data.find('\n');
    if (nl != std::string::npos) {
      slice.data.resize(nl);
      head = std::move(slice.data);
      break;
    }
    if (static_cast<int64_t>(slice.data.size()) < window || window >= kLongestLine) throw ServiceError::notFound();
  }
  auto record = json::tryParse(head);
  if (!record || !record->is_object()) throw ServiceError::notFound();
  auto entries = transcriptLines::entries(agent, *record, offset);
  if (part >= static_cast<int64_t>(entries.size())) throw ServiceError::notFound();
  FeedEntry entry = std::move(entries[static_cast<size_t>(part)]);
  if (entry.kind != FeedEntry::Kind::did) throw ServiceError::notFound();

  Scan out;
  if (!entry.callID) {
    out.trace.command = std::move(entry.command);
    return out;
  }

  std::set<std::string> followed{*entry.callID};
  std::set<Target> announced, pending;
  std::map<std::string, std::set<Target>> targetsOf;
  std::vector<std::string> paragraphs;
  bool resultFound = false, otherCall = false;
  std::optional<int64_t> exitCode;
  auto visit = [&](int64_t at, const Value& later) {
    if (at == offset) return;
    for (auto& call : calls(agent, later)) {
      if (!followed.contains(call.id)) otherCall = true;
      std::set<Target> common;
      for (const auto& t : targets(call.tool, call.input))
        if (announced.contains(t)) common.insert(t);
      if (common.empty()) continue;
      followed.insert(call.id);
      targetsOf[call.id] = std::move(common);
    }
    for (auto& result : results(agent, later)) {
      if (!followed.contains(result.callID)) continue;
      Result reported;
      reported.read(result.value, 0);
      for (auto& p : reported.paragraphs) paragraphs.push_back(std::move(p));
      announced.insert(reported.announced.begin(), reported.announced.end());
      if (auto it = targetsOf.find(result.callID); it != targetsOf.end())
        for (const auto& t : it->second) pending.erase(t);
      pending.insert(reported.pending.begin(), reported.pending.end());
      if (reported.exitCode) exitCode = reported.exitCode;
      resultFound = true;
    }
  };
  // Most of a long transcript cannot change the trace, and its bytes alone tell which lines: a line
  // matters when it may hold a call while calls still matter (before the first other call, or when a
  // call could address an announced target, which takes one of the target keys), or a string equal to
  // a followed call's id. A line with a "\u" escape may spell anything and is always parsed.
  const std::vector<std::string_view> callMarks =
      agent == Agent::claude ? std::vector<std::string_view>{"\"tool_use\""}
                             : std::vector<std::string_view>{"\"function_call\"", "\"custom_tool_call\""};
  auto worth = [&](std::string_view line) {
    if (!otherCall || !announced.empty()) {
      bool call = false;
      for (auto mark : callMarks) call = call || text::contains(line, mark);
      if (call && !otherCall) return true;
      if (call)
        for (auto key : kTargetKeys)
          if (text::contains(line, key)) return true;
    }
    for (const auto& id : followed)
      if (mayHoldText(line, id)) return true;
    return text::contains(line, "\\u");
  };
  bool skipped = records(url, offset, visit, cancelled, worth);

  out.trace.command = std::move(entry.command);
  if (!out.trace.command && entry.tool == "run") out.trace.command = std::move(entry.detail);
  if (resultFound) {
    std::string joined;
    for (size_t k = 0; k < paragraphs.size(); ++k) {
      if (k > 0) joined += "\n\n";
      joined += paragraphs[k];
    }
    out.trace.output = withoutEscapes(joined);
  }
  if (!pending.empty())
    out.trace.running = true;
  else if (!resultFound && !otherCall)
    out.settled = false;
  out.trace.exitCode = exitCode;
  out.trace.limited = skipped;
  return out;
}

}  // namespace tarnwick
