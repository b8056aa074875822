#pragma once
// The chat list's own state: the lists answered lately, the chats the developer hid, the chats the
// service started without a terminal, the recorded moves between chats, the pairs already tested as
// copies and the Claude desktop app's records. A room of Sessions: no strand of its own, only ever
// called on the Sessions strand (its state changes assert that). It reads transcripts through the
// transcript index and asks the rest of the service what only Sessions knows through `Others`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/Actor.hpp"
#include "base/BoundedMap.hpp"
#include "base/Date.hpp"
#include "chats/CursorChats.hpp"
#include "chats/ListPass.hpp"
#include "chats/LiveTerminals.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/Models.hpp"
#include "usage/ClaudeDesktop.hpp"

namespace tarnwick {

class ChatListing {
 public:
  // Chat pairs remembered as tested for copies; the oldest go first.
  static constexpr size_t kForkPairsKept = 20000;

  using Path = std::filesystem::path;

  // What a list asks of the rest of the service: whether a headless run of a chat key goes on, a
  // Cursor chat's row, whether a running live terminal (of those given) runs a chat, and the
  // developer-defined agents' rows.
  struct Others {
    std::function<bool(const std::string& key)> running;
    std::function<SessionSummary(const CursorChats::Chat& chat, Date now)> cursorRow;
    std::function<bool(const SessionSummary& chat, const std::vector<LiveRecord>& running)> live;
    std::function<std::vector<SessionSummary>(double within, Date now)> custom;
  };

  ChatListing(const Actor& actor, Path home, std::shared_ptr<Clock> clock, TranscriptIndex& index, Others others);

  // --- the list ------------------------------------------------------------------------------------

  // The rows of Sessions::list, from the list cache when it answers. `pass` is the listing
  // operation's; none: the list makes its own, reading the moved-chats file for each row.
  std::vector<SessionSummary> list(double within, Date now, size_t limit, bool everything, ListPass* pass);
  // Whether the list cache answers this list.
  bool cached(double within, Date now, size_t limit, bool everything) const;
  // The reads an uncached list needs, planned from the walk and the caches (the pass keeps the
  // listed transcripts' versions); the reads run in parallel on the pool and their results are
  // stored on the strand before the list is built.
  std::vector<TranscriptIndex::ReadPlan> plans(double within, Date now, bool everything, ListPass& pass);
  void applyReads(const std::vector<TranscriptIndex::ReadPlan>& plans,
                  std::vector<std::optional<TranscriptIndex::ReadResult>>& results, ListPass& pass);
  // Drops the lists answered lately; with a list's arguments, only that list (built before its
  // terminals' answers were in).
  void forget();
  void forget(double within, size_t limit, bool everything);
  // A row being built and where it was read (defined where the list is built).
  struct Row;

  // --- hidden and background chats -----------------------------------------------------------------

  // Whether the developer hid the chat from the list (Sessions::isHidden, setHidden).
  bool isHidden(Agent agent, const std::string& id);
  void setHidden(Agent agent, const std::string& id, bool hidden);
  // Chats the service itself started without a terminal (Sessions::startedInBackground,
  // rememberBackground).
  bool startedInBackground(Agent agent, const std::string& id);
  void rememberBackground(Agent agent, const std::string& id);
  // Removes what saves of the two files killed before their end left behind (last modified before
  // `before`).
  static void removeLeftoverTemporaries(const Path& home, std::chrono::system_clock::time_point before);

  // --- moves ---------------------------------------------------------------------------------------

  // The id under which a chat continues after moves (the head of its family), or nothing when it did
  // not move (Sessions::movedTo). Reads the moved-chats file again only when its modification time
  // changed; `pass` is the listing's, if any.
  std::optional<std::string> movedTo(Agent agent, const std::string& id, ListPass* pass);
  // Records that chat `from` continues as `to` (Sessions::setMoved, which drops the listing caches).
  void setMoved(Agent agent, const std::string& from, const std::string& to);
  // Records moves between Claude chats of the rows (row, transcript) that are copies of each other
  // without a recorded move (Sessions::linkUnrecordedCopies; the listing does it itself before it
  // hides moved chats).
  void linkUnrecordedCopies(const std::vector<std::pair<SessionSummary, Path>>& list);

  // The Claude desktop app's records, read again after 30 seconds.
  std::map<std::string, ClaudeDesktop::Record> desktopRecords(Date now);

 private:
  // A set of chat keys saved to a file that keeps the most recently added ones (oldest dropped past
  // the file's limit), written sorted.
  struct RecentKeys {
    std::vector<std::string> order;  // oldest first
    std::set<std::string> members;
  };
  RecentKeys& loadedKeys(std::optional<RecentKeys>& keys, const char* file);
  void saveKeys(const RecentKeys& keys, const char* file, size_t limit);
  std::vector<SessionSummary> walk(double within, Date now, size_t limit, bool everything, ListPass& pass);
  // The moved-chats file is read again on its next look.
  void movesChanged();
  // Reads the moved-chats file again when it changed (once per listing pass).
  void refreshMoves(ListPass* pass);
  // When a chat's transcript was last modified, as the moves' heads are decided.
  std::optional<Date> transcriptModified(Agent agent, const std::string& id);
  using MovedDates = std::vector<std::tuple<Agent, std::string, std::optional<Date>>>;
  // Whether every transcript time a list's moves were decided by is still the same.
  bool sameDates(const MovedDates& dates);

  // What a list with the same inputs gives again without building its rows: the inputs (the listed
  // files and their versions, the index's and the listing's change counts, the transcript times the
  // moves were decided by) and the transcript rows that can reach the list, in walk order, with
  // their places in the walk. Inputs that are the same give the same rows: every step from them to
  // those rows only reads them (the copies' linking tests each pair once per run, so it has nothing
  // left to do).
  struct Shown {
    std::string key;
    TranscriptIndex::Files files;
    KeptTranscripts::Versions versions;
    uint64_t indexChanges = 0, changes = 0;
    MovedDates dates;
    std::vector<std::pair<size_t, SessionSummary>> rows;
  };
  // The same for the reads a list plans.
  struct Planned {
    double within = 0;
    bool everything = false;
    TranscriptIndex::Files files;
    KeptTranscripts::Versions versions;
    uint64_t indexChanges = 0, changes = 0;
    MovedDates dates;
    std::vector<TranscriptIndex::ReadPlan> plans;
  };
  bool same(const TranscriptIndex::Files& files, const KeptTranscripts::Versions& versions, uint64_t indexChanges,
            uint64_t changes, const MovedDates& dates, ListPass& pass);
  // What a list still has to read of one listed transcript at `version`, or nothing.
  std::optional<TranscriptIndex::ReadPlan> planFor(const transcriptFiles::LogFile& f, const LogVersion& version,
                                                   bool everything, ListPass& pass);
  // Appends the rows of the listed transcripts that pass the list's filters, in walk order.
  void transcriptRows(const std::vector<transcriptFiles::LogFile>& files, bool everything, ListPass& pass,
                      std::vector<Row>& rows);

  const Actor& actor_;
  const Path home_;
  const std::shared_ptr<Clock> clock_;
  TranscriptIndex& index_;
  const Others others_;
  // List key to (time stored, rows).
  std::map<std::string, std::pair<Date, std::vector<SessionSummary>>> listCache_;
  // Chat keys hidden from the list and started without a terminal; nothing until loaded.
  std::optional<RecentKeys> hiddenChats_;
  std::optional<RecentKeys> backgroundChats_;
  // Chat key of a moved chat to the id it continues under, the moved-chats file's time then, and how
  // many times a move was recorded here (a listing's pass compares it with when it read the file).
  std::map<std::string, std::string> movedChats_;
  std::optional<Date> movedStamp_;
  uint64_t movesRecorded_ = 0;
  // Pairs of chat ids tested as copies, "<smaller>|<larger>"; a pair forgotten is only tested again.
  BoundedMap<std::string, bool> forkChecked_{kForkPairsKept};
  // Counts the changes of the hidden, background and moved chats as this room knows them.
  uint64_t changes_ = 0;
  std::vector<Shown> shown_;  // the lists built most recently last
  std::optional<Planned> planned_;
  // (time read, the Claude desktop app's records).
  std::optional<std::pair<Date, std::map<std::string, ClaudeDesktop::Record>>> desktopCache_;
};

}  // namespace tarnwick
