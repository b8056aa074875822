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
#include "base/Json.hpp"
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

  static SessionSummary fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
  bool operator==(const SessionSummary&) const = default;
};

struct FeedImage {
  std::string id;  // "<record offset>/<index>" for a transcript image, the upload's id otherwise
  std::string mimeType;

  static FeedImage fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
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

  static FeedEntry fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
  bool operator==(const FeedEntry&) const = default;
};

struct StreamedReply {
  std::string id;
  std::string text;

  static StreamedReply fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
  bool operator==(const StreamedReply&) const = default;
};

struct ChatCopy {
  std::string text;
  double at = 0;  // seconds since 1970, with fractions
  bool you = false;

  static ChatCopy fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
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

  static CommandTrace fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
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

  static SessionFeed fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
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
