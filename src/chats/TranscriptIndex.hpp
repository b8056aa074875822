#pragma once
// What the chat service knows about the agents' transcript files: where each chat's transcript is,
// the recent walks of the transcript folders, each transcript's head and titles, the Codex filter's
// answers, the working state per transcript version and the live-copy checks. A room of Sessions: it
// has no strand of its own and is only ever called on the Sessions strand (its state changes assert
// that), so a file read inside it holds the actor, as the caches expect.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/Json.hpp"
#include "chats/KeptTranscripts.hpp"
#include "chats/ListPass.hpp"
#include "core/Models.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/ChatRecords.hpp"
#include "transcripts/SessionTitles.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TurnMarks.hpp"
#include "usage/TokenUsage.hpp"

namespace tarnwick {

class TranscriptIndex {
 public:
  using Path = std::filesystem::path;
  using Files = std::shared_ptr<const std::vector<transcriptFiles::LogFile>>;

  // What one transcript's summary (and, for a listed Codex rollout, the prompt and unattended-run
  // tests) still has to read, decided on the strand from the caches.
  struct ReadPlan {
    Agent agent = Agent::claude;
    Path file;
    std::string id;
    LogVersion version;
    bool readHead = false;                // no head entry yet
    std::optional<LogVersion> knownHead;  // the head entry's version when there is one
    bool summary = false;                 // the summary's head or tail is read
    bool promptTest = false;              // Codex: whether a typed prompt is there
    bool execTest = false;                // Codex: the first record's originator
  };
  // What the reads gave, small enough to carry back to the strand.
  struct ReadResult {
    std::optional<std::string> cwd;
    std::optional<std::string> firstPrompt;
    int64_t headRead = 0;
    std::vector<json::Value> titleRecords;  // Claude: the title records of the head, then the tail
    std::optional<Date> latest;             // Claude: the latest record time read
    std::optional<bool> holdsPrompt;
    std::optional<bool> exec;
  };

  // `actor` is the Sessions actor whose strand this runs on; `listCacheSeconds` 0 or less turns the
  // walk cache off; `tokenUsage` is the service's read positions in the chats' logs.
  TranscriptIndex(const Actor& actor, Path home, std::shared_ptr<Clock> clock, double listCacheSeconds,
                  TokenUsage& tokenUsage);

  // --- transcript files ----------------------------------------------------------------------------

  // The transcript of one chat (ChatLookups::file).
  std::optional<Path> file(Agent agent, const std::string& id);
  // The transcripts changed within `within` seconds before `now`, in walk order (Sessions::logFiles);
  // from the 3-second walk cache when the list cache is on and `now` is the clock's time (within a
  // second). Shared, not copied: a list walks thousands of paths, and copying a path copies its
  // components.
  Files logFiles(double within, Date now);
  // The transcripts a list shows and their versions, kept in the pass: from the walk itself when this
  // list walks (its enumeration fetched them), else read again for the files the cached walk found.
  Files listFiles(double within, Date now, ListPass& pass);
  // Whether the list and walk caches serve a caller asking about `now`: they are on and `now` is the
  // clock's time (within a second).
  bool cachesAt(Date now) const;
  double listCacheSeconds() const { return listCacheSeconds_; }
  // Drops the walks, so the next list walks again.
  void forgetWalks();
  // Counts the changes of what the index knows of the transcripts (heads, titles, the Codex filter's
  // answers): a list built from the same files at the same versions and the same count is the same.
  uint64_t changes() const { return changes_; }

  // --- titles and summaries ------------------------------------------------------------------------

  // The chat-list row of one transcript of Claude Code, Codex or Antigravity (Sessions::summary): its
  // id, folder, title and last activity (`working` false, the listing's marks absent). Nothing when
  // the file has no modification time, or when a Claude or Codex head names no working folder. The
  // head of a file is read once; afterwards only what a Claude transcript appended is read, and an
  // unchanged file costs one attribute read (four more for a Codex chat's title files). `pass` is the
  // listing's, if any.
  std::optional<SessionSummary> summary(Agent agent, const Path& file, const ListPass* pass);
  // The plan for a transcript at `version`, or nothing when the caches already answer.
  std::optional<ReadPlan> summaryPlan(Agent agent, const Path& file, const LogVersion& version) const;
  // Adds to `plan` the Codex prompt and unattended-run tests of a listed rollout that the caches do
  // not answer (making the plan when there is none).
  void planCodexTests(std::optional<ReadPlan>& plan, Agent agent, const Path& file, std::string id,
                      const LogVersion& version) const;
  // Buffers that the reads of one list share: each read takes a pair and gives it back, so a cold
  // list of thousands of transcripts fills a few buffers rather than fresh pages for every file.
  class ReadBuffers {
   public:
    struct Pair {
      platform::FileBytes head, tail;
    };
    std::unique_ptr<Pair> take();
    void give(std::unique_ptr<Pair> pair);

   private:
    std::mutex lock_;
    std::vector<std::unique_ptr<Pair>> free_;
  };
  // Reads and reduces; touches no state, so it runs on any thread. `buffers`: where the bytes are
  // read into (none: buffers of this read's own).
  static ReadResult readTranscript(const ReadPlan& plan, const Path& home, ReadBuffers* buffers = nullptr);
  // Stores what a listing's read found: the summary's head and the Codex tests' answers.
  void applyRead(const ReadPlan& plan, ReadResult& result);
  // Re-reads the Codex thread titles when any of their files changed since the last read.
  void refreshCodexTitles();

  // --- the Codex filter ----------------------------------------------------------------------------

  // Whether a rollout holds a prompt the developer typed (Sessions::hasCodexPrompt); `pass` is the
  // listing's, if any.
  bool hasCodexPrompt(const Path& file, const ListPass* pass);
  // Whether a rollout is an unattended run, "codex exec" (Sessions::isExecRun).
  bool isExecRun(const Path& file);

  // --- working state -------------------------------------------------------------------------------

  // Whether the chat of this transcript is working at `now` (Sessions::working): cached per transcript
  // version until the answer expires; a turn the developer stopped counts as ended until the
  // transcript changes.
  bool working(Agent agent, const Path& url, Date now);
  // Decides from the transcript's tail, read in growing windows until one decides
  // (Sessions::turnProgress).
  turnMarks::TurnState turnProgress(Agent agent, const Path& url, Date now) const;
  // Where the receipt of a stopped turn of this transcript lies.
  static Path stopReceipt(const Path& home, const Path& url);
  // A turn the developer stopped: the transcript's version now counts as not working, here and in
  // its stop receipt (written quietly).
  void markStopped(const Path& transcript);

  // --- live copies ---------------------------------------------------------------------------------

  // The newest readable line of each of two live branches of a Claude transcript (two running copies
  // of the agent appending to one chat), from its last 3 MiB; answered again for 20 seconds
  // (Sessions::copies).
  std::optional<std::vector<ChatCopy>> copies(const Path& file, Date now);
  // A Claude transcript in the chat's folder, created no earlier than a minute before `since`, that is
  // a copy of the chat: the latest written one's id (Sessions::continuation). Nothing for other agents.
  std::optional<std::string> continuation(Agent agent, const std::string& of, Date since);

  // --- lookups (TranscriptIndexLookups.cpp; ChatLookups documents them) ---------------------------

  bool recorded(Agent agent, const std::string& id, const std::string& marker, Date since);
  std::optional<Date> lastActivity(Agent agent, const std::string& id);
  std::optional<std::string> summaryProject(Agent agent, const std::string& id);
  std::optional<int64_t> contextSize(Agent agent, const std::string& id);
  std::optional<TokenUse> tokenUse(Agent agent, const std::string& id);

 private:
  // What a summary reads once from the head of a transcript.
  struct Head {
    LogVersion version;
    std::optional<std::string> cwd;
    std::optional<std::string> firstPrompt;
    std::optional<std::string> title;
    // What a list row makes of the above, worked out on first use: the row's own title (unless a
    // Codex thread name replaces it), project and folder.
    std::optional<std::string> rowTitle, project, path;
  };

  // Stores a summary's result as the summary does; false when the head names no folder (the chat is
  // not listed). Nothing is stored when the cache changed since the plan was made.
  bool applySummary(const ReadPlan& plan, ReadResult& result);
  // The version of a file: the one the listing's pass took, else read now.
  static LogVersion versionOf(const Path& file, const ListPass* pass);
  // A walk that also gives each found transcript's version, from the folders the last walk kept.
  KeptTranscripts::Found walk(double within, Date now);

  const Actor& actor_;
  const Path home_;
  const std::shared_ptr<Clock> clock_;
  const double listCacheSeconds_;
  TokenUsage& tokenUsage_;
  // Chat key to the chat's transcript.
  std::map<std::string, Path> located_;
  // Walk window in seconds to (time the walk finished, the transcripts found).
  std::map<double, std::pair<Date, KeptTranscripts::Found>> walked_;
  KeptTranscripts kept_;
  uint64_t changes_ = 0;
  // Summaries and titles: the head of each transcript, the latest record time of a Claude chat, the
  // titles a Claude transcript's records set so far, Codex thread titles and the versions of the
  // title files they were read at.
  PathMap<Head> heads_;
  PathMap<Date> claudeSpoke_;
  PathMap<SessionTitles::Claude> claudeTitles_;
  std::map<std::string, std::string> codexTitles_;
  // Codex thread name to the row title cut from it, for the names in codexTitles_.
  std::map<std::string, std::string> codexRowTitles_;
  std::vector<LogVersion> titleVersions_;
  // Codex transcript to (version, whether it holds a developer prompt), and to whether it is an
  // unattended run.
  PathMap<std::pair<LogVersion, bool>> codexPromptCache_;
  PathMap<bool> execRuns_;
  // Transcript path to (its version, the state worked out at that version); never pruned.
  std::map<Path, std::pair<LogVersion, turnMarks::TurnState>> progress_;
  // Transcript to (time of the test, the copies found or nothing).
  std::map<Path, std::pair<Date, std::optional<std::vector<ChatCopy>>>> copyChecks_;
};

}  // namespace tarnwick
