#pragma once
// Live terminals: agents running under the live-terminal wrapper. Here, what their screens say: a
// question with choices, the reply so far, a permission prompt, whether the keys just typed answer a
// question, and the squashed form in which a transcript snippet is found on a screen. Pure functions
// on text; they never fail (a screen that does not match gives nothing or false).
//
// From the outside, each wrapper is a record file ~/.tarnwick/live/<pid>.json and a control socket
// that takes one JSON request and gives one JSON answer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "chats/ChatRecords.hpp"

namespace tarnwick {

// One running wrapper, as its record file holds it.
struct LiveRecord {
  int32_t pid = 0;    // the wrapper's own process (not the agent's); names the record file and socket
  std::string agent;  // the name the wrapper was started with: "claude", "codex", "agy", "agent", ...
  std::string cwd;
  Date startedAt;
  std::optional<std::string> sessionID;  // the chat the agent runs, when known
  std::string socket;                    // path of the control socket
  std::optional<std::string> account;

  static LiveRecord fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
  bool operator==(const LiveRecord&) const = default;
};

struct LiveTerminals {
  // One choice line of a numbered question.
  struct Choice {
    bool marked = false;  // the agent's cursor is on it
    int n = 0;
    std::string label;
    bool operator==(const Choice&) const = default;
  };

  // A screen line with the frame characters and then spaces and tabs trimmed from both ends.
  static std::string clean(std::string_view line);
  // The numbered reading, else the unnumbered one, of the visible screen lines.
  static std::optional<ScreenPrompt> prompt(const std::vector<std::string>& lines);
  static std::optional<ScreenPrompt> numberedPrompt(const std::vector<std::string>& lines);
  // One cleaned line read as a choice.
  static std::optional<Choice> option(std::string_view cleaned);
  // The unnumbered reading (a trust or confirmation dialog) of the cleaned lines; `raw` are the
  // screen lines they were cleaned from.
  static std::optional<ScreenPrompt> unnumbered(const std::vector<std::string>& cleaned,
                                                const std::vector<std::string>& raw);
  // The agent's reply so far from the scrollback followed by the visible lines, the terminal's
  // wrapping undone for a screen `cols` wide.
  static std::optional<std::string> liveReply(const std::vector<std::string>& lines, int cols);
  // Whether the visible lines (joined with line feeds) show a permission prompt.
  static bool showsPermissionPrompt(std::string_view text);
  // Whether the bytes of one keyboard read answer a question (Enter, a lone Escape, a digit 1-9).
  static bool answersQuestion(std::string_view bytes);
  // Lower-cased letters, marks and digits only: the first 40, or all of them.
  static std::string squash(std::string_view text);
  static std::string squashAll(std::string_view text);

  // Wrappers and their control sockets. Blocking calls that never throw.

  // The running wrappers' records in ~/.tarnwick/live, in listing order. A record whose process is
  // gone, or a file that cannot be read or decoded, is passed over and left where it is.
  static std::vector<LiveRecord> records(const std::filesystem::path& home);
  // One request on the record's control socket: the answer when it is one JSON object; nothing when
  // the socket cannot be reached (a path over 103 bytes is not tried), the answer is not a JSON
  // object, or it runs past 256 KiB. The exchange ends after `waitSeconds`.
  static std::optional<json::Value> exchange(const json::Value& request, const LiveRecord& with, double waitSeconds);
  // Whether the terminal shows text of a chat: each text is squashed and those keeping at least 12
  // letters, marks and digits are asked about together (joined by U+001F). Nothing when none is
  // long enough (no connection then), the terminal does not answer, or the answer has no boolean.
  static std::optional<bool> shows(const std::vector<std::string>& texts, const LiveRecord& in);
  // The agent's reply so far as the terminal reads it from its screen, and the numbered prompt the
  // screen shows: nothing when the terminal does not answer within 5 seconds or shows none.
  static std::optional<std::string> reply(const LiveRecord& of);
  static std::optional<ScreenPrompt> prompt(const LiveRecord& of);

  // Whether the transcript `copy` begins with a copy of `of`: at least half of the first 12 record ids
  // in its first 2 MiB occur somewhere in `of`. A file that cannot be read, or a copy without ids, is
  // no copy.
  static bool isFork(const std::filesystem::path& copy, const std::filesystem::path& of);
  // The same for two Claude chats by id: `id` is a copy of `of`, both in the first project folder
  // under ~/.claude/projects that holds `id`.
  static bool isFork(std::string_view of, std::string_view id, const std::filesystem::path& home);
};

}  // namespace tarnwick
