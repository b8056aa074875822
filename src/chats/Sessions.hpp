#pragma once
// The chat service: one actor per service process that owns all chat state. Its reading side finds
// the agents' transcripts (Claude Code, Codex, Antigravity), reads them in bounded slices of records
// tagged with their byte offsets, and turns each record into the short lines the phone shows. Its
// sending side (headless runs, previews, deliveries) keeps its state in the same table.
//
// The static operations keep no state and may run on any thread; the others run on the actor's
// strand, one caller at a time, on the service pool (never on a network thread): a file read or a
// folder walk inside them holds the actor, as the caches they fill expect.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/Json.hpp"
#include "chats/ChatRecords.hpp"
#include "core/Models.hpp"

namespace tarnwick {

class Accounts;
class HeadlessRun;

class Sessions : public Actor {
 public:
  using Path = std::filesystem::path;

  // One transcript record: the byte offset of its line in the file and the object it holds.
  struct Record {
    int64_t offset = 0;
    json::Value value;
  };
  // One transcript found by a walk.
  struct LogFile {
    Agent agent = Agent::claude;
    Path file;
    bool operator==(const LogFile&) const = default;
  };
  // Bytes read from a transcript and the offset they start at.
  struct Slice {
    std::string data;
    int64_t offset = 0;
  };
  // One tool call phrased for the phone: a line and the longer text shown when it is opened.
  struct Phrasing {
    std::string text;
    std::optional<std::string> detail;
    bool operator==(const Phrasing&) const = default;
  };
  // The reply previews of one headless run (written by the run, read and acknowledged by the feed).
  struct Preview {
    std::string run;    // UUID
    int64_t start = 0;  // transcript offset at which the run began
    int64_t revision = 0;
    std::vector<StreamedReply> replies;
    std::vector<std::string> persisted;
    std::set<std::string> acknowledged;
  };

  // `listCacheSeconds` 0 or less turns the list and walk caches off. The clock is the one the caches
  // compare against; tests pass a manual one.
  Sessions(Executor executor, Path home, double listCacheSeconds, std::shared_ptr<Clock> clock = Clock::system());
  ~Sessions() override;

  const Path& home() const { return home_; }

  // --- transcript files ----------------------------------------------------------------------------

  // The transcript of one chat, or nothing (an id that is no chat id finds nothing and walks nothing).
  // A chat found once stays found, even after 30 days, for as long as its file exists.
  asio::awaitable<std::optional<Path>> file(Agent agent, std::string id);
  // The transcripts changed within `within` seconds before `now`, in walk order; from the 3-second
  // walk cache when the list cache is on and `now` is the clock's time (within a second).
  asio::awaitable<std::vector<LogFile>> logFiles(double within, Date now);

  // The program of an agent in the fixed folders (~/.npm-global/bin, ~/.local/bin, ~/.claude/local,
  // /opt/homebrew/bin, /usr/local/bin, /usr/bin); the search path is not consulted.
  static std::optional<Path> locate(std::string_view name, const Path& home);
  // The chat id a transcript's path gives, by its agent's rule.
  static std::string sessionID(Agent agent, const Path& file);
  // The path with the home folder written as "~".
  static std::string tilde(std::string_view path, const Path& home);
  // At most `max` bytes from offset `from` (empty when the file cannot be read there).
  static Slice read(const Path& file, int64_t from, int64_t max);
  // The records of the complete lines of `data` (read at file offset `base`), in file order. Empty
  // lines, lines that are not one JSON object (invalid UTF-8, nesting deeper than 512) and the
  // unterminated last line are passed over.
  static std::vector<Record> lines(std::string_view data, int64_t base);
  // A record's time: its "timestamp" text, else its "created_at" text, as an ISO 8601 time.
  static std::optional<Date> date(const json::Value& record);
  // 8 to 80 ASCII letters, digits or "-".
  static bool isChatID(std::string_view id);

  // --- records to feed lines -----------------------------------------------------------------------

  // The lines one transcript record stands for (none for noise); `n` is its offset.
  static std::vector<FeedEntry> entries(Agent agent, const json::Value& record, int64_t n);
  // Whether a user turn's text is something the developer typed.
  static bool isPrompt(std::string_view text);
  // The text of a queued prompt, image placeholders removed.
  static std::optional<std::string> queuedText(const json::Value& value);
  // The lines of a local slash-command record; nothing when the record is not one.
  static std::optional<std::vector<FeedEntry>> commandEntries(const json::Value& record, int64_t n,
                                                              std::optional<Date> t);

  // Tool calls: the line and detail, the icon category, and the files the call names.
  static Phrasing describe(std::string_view tool, const json::Value& input);
  static std::string category(std::string_view tool, std::string_view line);
  static std::vector<std::string> editedFiles(std::string_view tool, const json::Value& input);

  // Antigravity: one record to lines, and the workspace folder of a conversation.
  static std::vector<FeedEntry> agyEntries(const json::Value& record, int64_t n);
  static std::optional<std::string> agyWorkspace(std::string_view id, const Path& home);

  // The images one record holds, in the order found (at most 12).
  static std::vector<SessionImage> imageSources(Agent agent, const json::Value& record);
  // The types of the same images, for the feed lines, which carry no image data.
  static std::vector<std::string> imageTypes(Agent agent, const json::Value& record);

 private:
  asio::awaitable<std::optional<Path>> fileBody(Agent agent, std::string id);
  asio::awaitable<std::vector<LogFile>> logFilesBody(double within, Date now);

  // On the strand.
  std::optional<Path> fileHere(Agent agent, const std::string& id);
  std::vector<LogFile> logFilesHere(double within, Date now);
  std::vector<LogFile> walkLogFiles(double within, Date now) const;

  // What the feed keeps of a transcript it has opened: the bytes parsed so far and the last records.
  struct Opened {
    int64_t consumed = 0;
    std::vector<Record> last;
  };
  // What a summary reads once from the head of a transcript.
  struct Head {
    LogVersion version;
    std::optional<std::string> cwd;
    std::optional<std::string> firstPrompt;
    std::optional<std::string> title;
  };

  // The state of the chat service, all in memory, touched only on the strand; caches are keyed by
  // transcript path or chat key and guarded by the file's LogVersion where they hold file contents.
  // The caches of Claude titles, working state, command traces, developer-defined agents and the
  // desktop app's records join this table with the operations that fill them.
  const Path home_;
  const std::shared_ptr<Clock> clock_;
  // Sending side: chat key to the running headless process, the last delivery's failure, the reply
  // previews of a running turn.
  std::map<std::string, std::shared_ptr<HeadlessRun>> runs_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, Preview> previews_;
  // Feed: transcript path to what was parsed, and to each record offset's lines.
  std::map<Path, Opened> opened_;
  std::map<Path, std::map<int64_t, std::vector<FeedEntry>>> parsed_;
  // Summaries and titles: the head of each transcript, the latest record time of a Claude chat,
  // Codex thread titles and the versions of the title files they were read at.
  std::map<Path, Head> heads_;
  std::map<Path, Date> claudeSpoke_;
  std::map<std::string, std::string> codexTitles_;
  std::vector<LogVersion> titleVersions_;
  // Chat key to the chat's transcript.
  std::map<std::string, Path> located_;
  // Codex transcript to (version, whether it holds a developer prompt).
  std::map<Path, std::pair<LogVersion, bool>> codexPromptCache_;
  // Sending side: chat key to the transcript of a run the developer stopped, a started chat's
  // receipt to its id.
  std::map<std::string, Path> stopped_;
  std::map<std::string, std::string> adopted_;
  // The sign-in state object shared with other services; none until sign-ins exist.
  std::shared_ptr<Accounts> accounts_;
  // Sending side: chat key to the account a headless run used.
  std::map<std::string, std::string> runAccounts_;
  const double listCacheSeconds_;
  // Listing: list key to (time stored, rows); transcripts already examined as unrecorded copies.
  std::map<std::string, std::pair<Date, std::vector<SessionSummary>>> listCache_;
  std::set<Path> forkChecked_;
  // Live terminals: screen-check key to (time asked, answer); chat key to (updatedAt, snippets).
  std::map<std::string, std::pair<Date, std::optional<bool>>> screenChecks_;
  std::map<std::string, std::pair<Date, std::vector<std::string>>> snippetCache_;
  // Chat keys started without a terminal and hidden from the list; nothing until loaded.
  std::optional<std::set<std::string>> backgroundChats_;
  std::optional<std::set<std::string>> hiddenChats_;
  // Chat key of a moved chat to the id it continues under, and the moved-chats file's time then.
  std::map<std::string, std::string> movedChats_;
  std::optional<Date> movedStamp_;
  // Codex transcript to whether it is an unattended run.
  std::map<Path, bool> execRuns_;
  // Walk window in seconds to (time the walk finished, the transcripts found).
  std::map<double, std::pair<Date, std::vector<LogFile>>> walked_;
  // Transcript to (time of the test, the copies found or nothing).
  std::map<Path, std::pair<Date, std::optional<std::vector<ChatCopy>>>> copyChecks_;
  // (time, recent chat rows) for live-terminal look-ups.
  std::optional<std::pair<Date, std::vector<SessionSummary>>> liveListCache_;
};

}  // namespace tarnwick
