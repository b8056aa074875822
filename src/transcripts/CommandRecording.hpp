#pragma once
// The shell command a recorded tool call ran, and the quoted values code text gives a field. Agents
// record a command as a "command" or "cmd" text, as a list of words, or, for a script tool, as the
// quoted value of a field in the script. Nothing here keeps state; only the trace scan throws.
//
// Command traces: what a command printed and whether it still runs, read from the transcript after
// its call. The call's results are followed, and so are later calls that address a background
// process, an interpreter cell or a task one of those results reported as started (a Codex
// write_stdin to session 7 polls the process an exec_command started as session 7).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Json.hpp"
#include "core/Models.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

struct CommandRecording {
  // The command text of one tool call, or nothing. "exec" scripts give the "cmd" values of their
  // code joined with a blank line; the shell tools give "command", else "cmd", else the "command"
  // word list joined with spaces (words holding white space single-quoted); other tools nothing.
  static std::optional<std::string> command(std::string_view tool, const json::Value& input);

  // The string literals that stand as the value of `field` in code or JSON-like text, in order: the
  // field name after a word boundary or between two quotes (each " or '), optional white space, a
  // colon, optional white space, then a literal. A scan, not a regex: scripts can be megabytes.
  static std::vector<std::string> literals(std::string_view field, std::string_view in);

  // The quoted literal (", ' or `) that opens at `at`, decoded, and the offset just past its closing
  // quote; nothing when no well-formed literal starts there.
  static std::optional<std::pair<std::string, size_t>> quoted(std::string_view text, size_t at);

  // The digits written as the value of `field` in code text, in order: the field name after a word
  // boundary, optional white space, a colon, optional white space, then decimal digits (of any
  // script, as the regex engine's \d takes them), the whole run.
  static std::vector<std::string> digitValues(std::string_view field, std::string_view in);

  // --- command traces ------------------------------------------------------------------------------

  // A process, cell or task a call addresses or a result reports: "<key>:<value>", the key one of
  // "session_id", "cell_id", "task_id". A text value is written unchanged and a number in decimal, so
  // the JSON number 7 and the digits 7 found in text are one target; any other value is written as
  // JSON after "<key>=", so it only ever meets the same value.
  using Target = std::string;
  static Target target(std::string_view key, const json::Value& value);

  // One tool call of a record and one tool result.
  struct Call {
    std::string id;
    std::string tool;
    json::Value input;  // always an object
  };
  struct Output {
    std::string callID;
    json::Value value;
  };
  // Claude Code records (agent claude) are read in Claude's form, every other agent's in Codex's form;
  // a record of another shape has none.
  static std::vector<Call> calls(Agent agent, const json::Value& record);
  static std::vector<Output> results(Agent agent, const json::Value& record);
  // The targets a call addresses: its input's "session_id", "cell_id" and "task_id", and for an
  // "exec" script also each such field's quoted or numeric values in the code.
  static std::set<Target> targets(std::string_view tool, const json::Value& input);

  // What the results of a call reported: the paragraphs of output, the targets they started, those
  // of them still running, and the last exit code.
  struct Result {
    std::vector<std::string> paragraphs;
    std::set<Target> announced;
    std::set<Target> pending;
    std::optional<int64_t> exitCode;

    // Adds one result value found `depth` levels down (nothing below 11 levels).
    void read(const json::Value& value, int depth);
    // The same for a text value.
    void readText(std::string_view text, int depth);
  };

  // The text with every terminal control sequence (ESC "[", parameter bytes, intermediate bytes, a
  // final byte) removed.
  static std::string withoutEscapes(std::string_view text);

  // The transcript after an offset is read in pieces of this size; a line longer than the limit is
  // skipped unread (a complete line is never held beyond it).
  static constexpr int64_t kPiece = 1'048'576;
  static constexpr int64_t kLongestLine = 33'554'432;

  // Hands every record (a complete line that is a JSON object) from byte `from` to the end of the file
  // to `visit` with its offset, and answers whether a line had to be skipped for its length. `worth`,
  // when given, passes over lines it refuses without parsing them (it must refuse only lines that
  // cannot matter to `visit`). Throws Cancelled when `cancelled` is set before a piece is read, and
  // std::system_error when the file cannot be opened, positioned or read.
  using Visit = std::function<void(int64_t offset, const json::Value& record)>;
  static bool records(const std::filesystem::path& file, int64_t from, const Visit& visit,
                      const std::atomic<bool>& cancelled, const std::function<bool(std::string_view line)>& worth = {});

  // The trace of the tool-call line `part` of the record at byte `offset` of a transcript. `settled`
  // is false when the transcript does not tell whether the command still runs (no result and no
  // later call): the chat's working state decides then, and `trace.running` is false. Throws
  // ServiceError badRequest for a negative offset or part and notFound when there is no tool-call
  // line there, Cancelled and std::system_error as records() does.
  struct Scan {
    CommandTrace trace;
    bool settled = true;
  };
  static Scan scan(Agent agent, const std::filesystem::path& url, int64_t offset, int64_t part,
                   const std::atomic<bool>& cancelled);
};

}  // namespace tarnwick
