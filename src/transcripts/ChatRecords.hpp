#pragma once
// The records every view of an agent chat is built from: a chat's row in a list, one line of a chat
// as the phone shows it, one page of a chat, and the version key of a transcript file. Strict codecs:
// required fields (lists included) are always written and must be present; optional ones are left
// out when empty and read a missing key or null as empty.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/Models.hpp"
#include "terminal/ScreenPrompt.hpp"

namespace tarnwick {

// "<agent wire name>|<chat id>": how every set, map and file of the service names one chat.
std::string chatKey(Agent agent, std::string_view id);

struct SessionSummary {
  std::string id;
  Agent agent = Agent::claude;
  std::string project;
  std::string path;  // the working folder, the home folder written as "~"
  std::string title;
  Date updatedAt;
  bool working = false;
  std::optional<bool> live;
  std::optional<bool> startedByMirrow;
  std::optional<std::string> app;

  static constexpr auto jsonFields = json::fields(
      json::field("id", &SessionSummary::id), json::field("agent", &SessionSummary::agent),
      json::field("project", &SessionSummary::project), json::field("path", &SessionSummary::path),
      json::field("title", &SessionSummary::title), json::field("updatedAt", &SessionSummary::updatedAt),
      json::field("working", &SessionSummary::working), json::field("live", &SessionSummary::live),
      json::field("startedByMirrow", &SessionSummary::startedByMirrow), json::field("app", &SessionSummary::app));
  bool operator==(const SessionSummary&) const = default;
};

struct FeedImage {
  std::string id;  // "<record offset>/<index>" for a transcript image, the upload's id otherwise
  std::string mimeType;

  static constexpr auto jsonFields =
      json::fields(json::field("id", &FeedImage::id), json::field("mimeType", &FeedImage::mimeType));
  bool operator==(const FeedImage&) const = default;
};

struct FeedEntry {
  enum class Kind { you, said, did, command };

  int64_t n = 0;  // byte offset of the record's line in the transcript (other sources: their position)
  Kind kind = Kind::said;
  std::string text;
  std::optional<std::string> detail;
  std::optional<Date> t;
  std::optional<std::string> tool;
  int64_t part = 0;
  std::vector<FeedImage> images;
  std::vector<std::string> files;
  std::optional<std::string> command;
  std::optional<std::string> callID;

  static constexpr auto jsonFields = json::fields(
      json::field("n", &FeedEntry::n), json::field("kind", &FeedEntry::kind), json::field("text", &FeedEntry::text),
      json::field("detail", &FeedEntry::detail), json::field("t", &FeedEntry::t), json::field("tool", &FeedEntry::tool),
      json::field("part", &FeedEntry::part), json::field("images", &FeedEntry::images),
      json::field("files", &FeedEntry::files), json::field("command", &FeedEntry::command),
      json::field("callID", &FeedEntry::callID));
  bool operator==(const FeedEntry&) const = default;
};

struct StreamedReply {
  std::string id;
  std::string text;

  static constexpr auto jsonFields =
      json::fields(json::field("id", &StreamedReply::id), json::field("text", &StreamedReply::text));
  bool operator==(const StreamedReply&) const = default;
};

struct ChatCopy {
  std::string text;
  double at = 0;  // seconds since 1970, with fractions
  bool you = false;

  static constexpr auto jsonFields = json::fields(json::field("text", &ChatCopy::text),
                                                  json::field("at", &ChatCopy::at), json::field("you", &ChatCopy::you));
  bool operator==(const ChatCopy&) const = default;
};

// One shell command an agent ran, as the phone opens it from a tool-call line: the command text, what
// it printed (terminal escape sequences removed), whether it still runs, the last exit code reported,
// and whether a transcript record too long to read had to be skipped, so the trace may be incomplete.
struct CommandTrace {
  std::optional<std::string> command;
  std::optional<std::string> output;
  bool running = false;
  std::optional<int64_t> exitCode;
  bool limited = false;

  static constexpr auto jsonFields =
      json::fields(json::field("command", &CommandTrace::command), json::field("output", &CommandTrace::output),
                   json::field("running", &CommandTrace::running), json::field("exitCode", &CommandTrace::exitCode),
                   json::field("limited", &CommandTrace::limited));
  bool operator==(const CommandTrace&) const = default;
};

struct SessionFeed {
  SessionSummary session;
  std::vector<FeedEntry> entries;
  bool sending = false;
  std::optional<int64_t> earlierCursor;
  std::optional<int64_t> nextCursor;
  std::optional<std::string> sendError;
  std::optional<std::vector<StreamedReply>> streaming;
  std::optional<ScreenPrompt> prompt;
  std::optional<std::string> movedTo;
  std::optional<bool> twoCopies;
  std::optional<std::vector<ChatCopy>> copies;

  static constexpr auto jsonFields = json::fields(
      json::field("session", &SessionFeed::session), json::field("entries", &SessionFeed::entries),
      json::field("sending", &SessionFeed::sending), json::field("earlierCursor", &SessionFeed::earlierCursor),
      json::field("nextCursor", &SessionFeed::nextCursor), json::field("sendError", &SessionFeed::sendError),
      json::field("streaming", &SessionFeed::streaming), json::field("prompt", &SessionFeed::prompt),
      json::field("movedTo", &SessionFeed::movedTo), json::field("twoCopies", &SessionFeed::twoCopies),
      json::field("copies", &SessionFeed::copies));
  bool operator==(const SessionFeed&) const = default;
};

// One image found in a transcript record: inline data or the path of a local file.
struct SessionImage {
  std::string mime = "image/png";
  std::optional<std::string> base64;
  std::optional<std::string> path;
  bool operator==(const SessionImage&) const = default;
};

// The version key of a file: its size and modification time. Every per-file cache keeps the version
// it computed its value at and serves the value only while the file's version is unchanged.
struct LogVersion {
  int64_t size = 0;
  std::optional<Date> modifiedAt;

  // The file's current version; (0, none) when its attributes cannot be read.
  static LogVersion of(const std::filesystem::path& file);

  // The stop receipt form: {"modifiedAt": seconds since 2001 (when known), "size": bytes}. The time
  // comes back to the same microsecond. Nothing when the text is no such object.
  std::string receipt() const;
  static std::optional<LogVersion> fromReceipt(std::string_view text);

  bool operator==(const LogVersion&) const = default;
};

template <>
struct json::EnumNames<FeedEntry::Kind> {
  static constexpr std::array names{
      std::pair{FeedEntry::Kind::you, std::string_view("you")},
      std::pair{FeedEntry::Kind::said, std::string_view("said")},
      std::pair{FeedEntry::Kind::did, std::string_view("did")},
      std::pair{FeedEntry::Kind::command, std::string_view("command")},
  };
};

}  // namespace tarnwick
