#pragma once
// The view state the loop and the background tasks share. Every field is read and written under
// `lock`, held only to copy fields out or results in: never across a request or while drawing.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tui/Art.hpp"
#include "tui/Records.hpp"

namespace tarnwick::tui {

enum class Overlay { none, help, search, answer, newChat, model, steps, viewer };
enum class Focus { sidebar, composer };

struct ModelChoice {
  std::optional<std::string> id;
  std::string name;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

struct Toast {
  std::string text;
  double at = 0;  // Clock::monotonic() when it was raised
};

struct ViewerText {
  std::string title;
  std::vector<std::pair<std::string, RGB>> lines;
};

struct State {
  std::mutex lock;
  std::vector<Chat> chats;
  std::vector<Ask> asks;
  std::vector<Team> teams;
  std::vector<Meter> meters;
  std::map<std::string, TeamRun> teamRuns;
  // Bumped with every run stored, so the team pane lays a log out again only then.
  unsigned long long teamVersion = 0;
  std::map<std::string, std::vector<Entry>> feeds;
  // Bumped whenever a key's feed changes, so the drawing lays a feed out again only then.
  std::map<std::string, unsigned long long> feedVersions;
  // shownHash of each entry of a key's feed, made by the task that stored it.
  std::map<std::string, std::vector<unsigned long long>> feedHashes;
  // A hash of each key's last feed body as the service sent it, and that feed's "sending": a body
  // that comes again unchanged is not read again.
  std::map<std::string, std::pair<size_t, bool>> feedBodies;
  std::map<std::string, ScreenPrompt> prompts;
  std::optional<ViewerText> viewer;
  // Bumped whenever the viewer is filled anew: a task that fills it later writes only while the
  // number it started with is still current.
  unsigned long long viewerGeneration = 0;
  std::map<std::string, std::string> streaming;
  // The keys being sent to, as the drawing reads them: always what the three marks below give.
  std::set<std::string> sending;
  // Why a key is busy with a message: the service's "sending" of its last successful feed, local
  // sends still in flight, and a start waiting for the chat's first successful feed.
  std::set<std::string> serviceSending;
  std::map<std::string, int> sendsInFlight;
  std::set<std::string> startMarks;
  std::string presence = "automatic";
  bool online = true;
  bool loaded = false;
  std::optional<Toast> toast;
  bool polling = false;
  bool fetching = false;
  std::optional<double> lastExtras;  // none: the distant past
  std::optional<std::string> pendingOpen;
  std::map<std::string, std::vector<ModelChoice>> models;

  // Stores a run the service sent, with `lock` held.
  void storeTeam(const std::string& id, TeamRun run) {
    teamRuns[id] = std::move(run);
    ++teamVersion;
  }

  // The marks of `sending`, each called with `lock` held.
  // A feed without "sending" true (false or none) says the service is not delivering anything.
  void feedSaid(const std::string& key, bool serviceFlag) {
    if (serviceFlag)
      serviceSending.insert(key);
    else
      serviceSending.erase(key);
    startMarks.erase(key);
    resend(key);
  }
  void sendBegan(const std::string& key) {
    ++sendsInFlight[key];
    resend(key);
  }
  void sendEnded(const std::string& key) {
    if (auto it = sendsInFlight.find(key); it != sendsInFlight.end() && --it->second <= 0) sendsInFlight.erase(it);
    resend(key);
  }
  void startBegan(const std::string& key) {
    startMarks.insert(key);
    resend(key);
  }
  void stopped(const std::string& key) {
    startMarks.erase(key);
    serviceSending.erase(key);
    resend(key);
  }

 private:
  void resend(const std::string& key) {
    if (serviceSending.count(key) || sendsInFlight.count(key) || startMarks.count(key))
      sending.insert(key);
    else
      sending.erase(key);
  }
};

}  // namespace tarnwick::tui
