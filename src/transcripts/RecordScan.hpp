#pragma once
// A byte scan of one transcript line that tells, without parsing it, what its top-level members
// "type", "timestamp", "created_at" and "cwd" hold, and the "type" and "role" of its "payload". The chat list reads
// hundreds of megabytes of transcripts; parsing every line as JSON costs seconds, while only a few lines can change a
// row. The scan lets a reader parse just those.
//
// The scan never validates: for a line that is a valid JSON object, a sure scan gives exactly what
// parsing would; for an invalid line it may give anything, so a caller that takes a value from a
// scanned line (rather than just skipping the line) checks that the line parses.
#include <optional>
#include <string_view>

namespace tarnwick {

struct LineScan {
  // False when the scan cannot tell without decoding: a top-level key or a looked-at text holds an
  // escape, a looked-at key repeats, or the bytes do not have the shape of one object. Parse the line.
  bool sure = false;
  // The line does not start with "{" (after white space): it holds no record.
  bool notObject = false;
  // Each looked-at member: present, and its text when the value is a text (raw bytes, no escapes).
  struct Member {
    bool present = false;
    std::optional<std::string_view> text;
  };
  Member type;
  Member timestamp;
  Member createdAt;
  Member cwd;
  // The "type" and "role" of the top-level "payload" object (Codex records).
  Member payloadType;
  Member payloadRole;

  // Whether the top-level "type" is one of `types` (false for a missing or non-text type).
  bool typeIs(std::initializer_list<std::string_view> types) const;
  // The record time's text as the record gives it: "timestamp" when a text, else "created_at" when
  // a text, else none.
  std::optional<std::string_view> dateText() const;
};

LineScan scanLine(std::string_view line);

}  // namespace tarnwick
