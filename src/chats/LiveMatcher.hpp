#pragma once
// The chat service's room that matches chats to the live terminals running them: the screen answers
// it got, the recent texts of each chat it looks for on screens and the recent chats it matches
// among. It runs on the Sessions strand and keeps no strand of its own; what it reads of the rest of
// the service (a chat's transcript, the recent chat list) it reaches through the sources it is given.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/BoundedMap.hpp"
#include "base/Date.hpp"
#include "chats/LiveTerminals.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

class Actor;

// The chat's working folder (or a record's), "~" expanded against the home folder, absolute and
// standardised: how live terminals, project files and opened windows compare folders.
std::string liveFolder(std::string_view path, const std::filesystem::path& home);

class LiveMatcher {
 public:
  // Chats whose last prompt and reply are kept for matching; the oldest go first.
  static constexpr size_t kSnippetsKept = 400;

  // What the matcher reads of the rest of the chat service, on the strand: a chat's transcript, and
  // the chat list (changed within `within` seconds before `now`, at most `limit` rows).
  struct Sources {
    std::function<std::optional<std::filesystem::path>(Agent, const std::string&)> transcript;
    std::function<std::vector<SessionSummary>(double within, Date now, size_t limit)> list;
  };
  LiveMatcher(const Actor& actor, std::filesystem::path home, std::shared_ptr<Clock> clock, Sources sources);

  // The running wrappers (indices into `running`) of the chat's agent that may run it: the one whose
  // record names the chat (the one in its folder first), and, in order, those to ask about their screen.
  struct Candidates {
    std::optional<size_t> named;
    bool askNamed = false;  // the named terminal keeps the chat unless it says it shows something else
    std::vector<size_t> screened;
  };
  Candidates candidates(const SessionSummary& chat, const std::vector<LiveRecord>& running) const;
  // The running wrapper that runs the chat, asking the terminals while holding the strand (the
  // listing's own pass); Sessions' liveRecord asks them on the blocking pool with the same choice.
  std::optional<LiveRecord> record(const SessionSummary& chat, const std::vector<LiveRecord>& running);
  // Whether the record's terminal shows the chat, asked while holding the strand; while questions
  // are deferred, a question without a held answer is noted there instead and has no answer yet.
  std::optional<bool> shows(const SessionSummary& chat, const LiveRecord& record,
                            const std::optional<std::vector<std::string>>& snippets);
  // A screen question put off, to be asked off the strand and its answer noted.
  struct Question {
    std::string key;
    std::vector<std::string> texts;
    LiveRecord record;
  };
  // From here on (until called with none) questions go to `into` rather than to the terminals.
  void deferQuestions(std::vector<Question>* into) { deferred_ = into; }
  // The screen answers: by terminal, chat and the chat's updatedAt; held for 3 seconds.
  static std::string screenCheckKey(const SessionSummary& chat, const LiveRecord& record);
  std::optional<std::optional<bool>> screenCheck(const std::string& key) const;
  void noteScreenCheck(const std::string& key, std::optional<bool> answer);
  // At most two texts of the chat's end (its last prompt, then its last reply), kept while the chat's
  // updatedAt stays.
  std::vector<std::string> recentSnippets(const SessionSummary& chat);
  // The chats of the last day (at most 40) that live terminals are matched among; listed again at
  // most every 10 seconds, or after forgetRecentChats (a new, hidden or moved chat).
  std::vector<SessionSummary> recentChats();
  void forgetRecentChats();

 private:
  const Actor& actor_;
  const std::filesystem::path home_;
  const std::shared_ptr<Clock> clock_;
  const Sources sources_;
  // Screen-check key to (time asked, answer); chat key to (updatedAt, snippets).
  std::map<std::string, std::pair<Date, std::optional<bool>>> screenChecks_;
  BoundedMap<std::string, std::pair<Date, std::vector<std::string>>> snippetCache_{kSnippetsKept};
  // (time, recent chat rows) for live-terminal look-ups.
  std::optional<std::pair<Date, std::vector<SessionSummary>>> liveListCache_;
  std::vector<Question>* deferred_ = nullptr;
};

}  // namespace tarnwick
