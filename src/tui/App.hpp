#pragma once
// The terminal client: one object owned by the thread that runs its loop. The loop waits for input,
// decodes and applies keys, starts refreshes on timers and redraws; the requests run as Tasks that
// share only the State with it.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "client/ServiceClient.hpp"
#include "tui/Grid.hpp"
#include "tui/Key.hpp"
#include "tui/KeyDecoder.hpp"
#include "tui/State.hpp"
#include "tui/Tasks.hpp"
#include "tui/Terminal.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {

// How far a git run's output is read: at most `lines` line ends of `lineEnd`.
struct GitCap {
  std::optional<size_t> lines;
  char lineEnd = '\n';
};

class App {
 public:
  // The user-defaults suite that keeps the open tabs, and its key.
  static constexpr const char* kDefaultsSuite = "dev.mirrow.vesk";
  static constexpr const char* kTabsKey = "tabs";

  // The loop's waits and intervals, in seconds.
  static constexpr double kInputWait = 0.12;
  static constexpr double kRefreshEvery = 3.0;
  static constexpr double kBusyFeedEvery = 1.5;
  static constexpr double kQuietFeedEvery = 4.0;
  static constexpr double kRenderEvery = 0.25;
  // The most one turn reads before it draws.
  static constexpr size_t kLargestTurnRead = 4u << 20;
  static constexpr size_t kMostTabs = 8;

  // `in` and `out` are the terminal's descriptors (0 and 1 outside tests).
  // git is `gitProgram`, run at that path (never looked up).
  static constexpr const char* kGit = "/usr/bin/git";
  App(ServiceClient client, std::filesystem::path home, std::shared_ptr<Clock> clock = Clock::system(), int in = 0,
      int out = 1, std::string gitProgram = kGit);
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the client until it ends; the terminal is given back however it ends. Returns 0.
  int loop();

  void enterTerminal();
  void readSize();
  // Whether `here` is a project: neither the home folder nor "/".
  bool inProject() const;
  // The active tab's key, when `active` is a valid index of `tabs`.
  std::optional<std::string> currentKey() const;

  // Drawing on the grid (clipped) and the terminal output.
  void put(int x, int y, std::string_view text, std::optional<RGB> fg = std::nullopt,
           std::optional<RGB> bg = std::nullopt, bool bold = false, std::optional<int> max = std::nullopt);
  void fill(int x, int y, int w, int h, RGB bg);
  std::pair<int, int> box(std::string_view title, int w, int h);
  void flush();
  // All of `bytes` to the terminal; on failure the frame is forgotten so the next flush redraws all,
  // and a terminal that is gone ends the loop.
  void write(std::string_view bytes);

  // Reads what standard input has (while it stays readable) and decodes it.
  std::vector<Key> readKeys();

  // One refresh pass of the lists on the refresh lane (with the extras when more than 30 s have passed
  // since the last pass that had them); returns at once. Callers start it only while `polling` is false.
  void poll();
  // The open tab's content on the refresh lane: a team run for "team|<id>", a feed for "<agent>|<id>",
  // nothing for any other key. Callers decide by `fetching`.
  void fetchFeed(const std::string& key);
  void fetchTeam(const std::string& runId);
  static TeamRun teamRun(const json::Value& object);
  // Background tasks still running.
  size_t running() const;

  // The frame: from a blank grid and one copy of the state, ending with flush.
  void render();
  void drawSidebar(int w, const std::vector<Chat>& chats, const std::vector<Ask>& asks, const std::vector<Team>& teams,
                   const std::vector<Meter>& meters, Mood mood, bool online);
  void tinyVesk(int x, int y, Mood mood, RGB bg);
  void drawMain(int x, const std::vector<Chat>& chats, double t);
  // Rows from the composer's top edge to its hint row, for a box `boxW` wide.
  int composerHeight(int boxW);
  void drawComposer(int x, int w, int boxW, int cy, const std::string& name, bool working, const std::string& right,
                    double t);
  // The team run of tab `key` ("team|" and its id) in the pane from column x: goal, state, progress,
  // task chips, the run's log and the composer.
  void drawTeam(int x, const std::string& key, double t);

  // The chat list with the chats of `here` first (when it is a project), each group in stored order.
  std::vector<Chat> visibleChats() const;
  std::optional<Chat> currentChat() const;
  // Raises a short message for the developer.
  void toast(const std::string& text);
  // The waiting question of the open chat: same project, agent equal to the chat's name ignoring case.
  std::optional<Ask> askForCurrent() const;
  struct TeamQuestion {
    std::string id, text;
    std::vector<std::string> options;
  };
  // The newest unanswered question of the open team run.
  std::optional<TeamQuestion> teamQuestion() const;
  // The last 60 steps of the open chat, oldest first.
  std::vector<Entry> recentSteps() const;
  // The models offered for the open tab's agent.
  std::vector<ModelChoice> tabModels() const;

  // Applies keys in order: to the open overlay, else the global bindings, else the focused area.
  void handle(const std::vector<Key>& pressed);
  void handleOverlay(const Key& key);
  void handleSidebar(const Key& key);
  void handleComposer(const Key& key);
  // A click at a zero-based column and row, through the hit lists of the last frame.
  void click(int x, int y);
  // Opens a tab key in the open tab (or a new one, or where it already is); at most kMostTabs.
  void open(const std::string& key, bool newTab);
  void closeTab();
  // Opens the sidebar's selected chat or team run.
  void openSelected(bool newTab);
  // The visible chats whose title, project or agent name holds `query`, ignoring case.
  std::vector<Chat> searchHits() const;

  // Actions the keys start; virtual so tests can record them. Those not built yet do nothing.
  virtual void send();
  virtual void attach(const std::string& path);
  virtual void runSlash();
  virtual void cyclePresence();
  // Where questions reach the developer: "automatic", "desk" or "away"; shown at once, restored when
  // the service refuses it.
  virtual void setPresence(const std::string& mode);
  virtual void teamAct(const std::string& verb, std::map<std::string, std::string> fields);
  virtual void openSteps();
  virtual void openDiff();
  virtual void openStep(const Entry& step);
  virtual std::vector<std::string> mentionHits() const;
  virtual void completeMention();
  virtual void openRealCLI();
  // The viewer's wrap width: the terminal's width less 8, at least 20.
  int viewerWidth() const;
  // Answers a waiting question with `text` (an option's label or a reply).
  virtual void answer(const Ask& ask, const std::string& text);
  // Picks option `n` of the numbered choice on the screen of the chat with tab key `key`.
  virtual void choose(const std::string& key, int n, const std::string& label);
  // Opens the new-chat form with the service's folders and agents, waiting for them at most 5 s.
  virtual void openNewChat();
  // Starts the chat the new-chat form describes.
  virtual void startChat();
  // Stops the current turn of the chat with tab key `key`.
  virtual void stopAgent(const std::string& key);

  // git in `folder` ("-C"), paths unquoted ("core.quotePath=false"), standard error dropped, standard
  // input empty, killed after `gitLimit` seconds or once its output passes kMostGitBytes or `cap`'s
  // lines (the lines so far are then its output). Its output (invalid UTF-8 replaced), or none when it
  // could not start, failed or ran out of time.
  std::optional<std::string> git(const std::vector<std::string>& arguments, const std::string& folder,
                                 GitCap cap = {}) const;
  static constexpr size_t kMostGitBytes = 8u << 20;
  static constexpr size_t kMostNewFiles = 200;
  static constexpr size_t kMostProjectFiles = 20000;
  static constexpr size_t kMostNewFileLines = 3000;
  static constexpr size_t kMostNewFileBytes = 1u << 20;
  // The names of a "-z" listing, empty ones dropped, at most `most`.
  static std::vector<std::string> splitNames(std::string_view listed, size_t most);
  // A diff as coloured viewer lines; an empty diff of an `untracked` file shows its text as new ("New
  // file" and "+ " lines), or "No change to show." when it is no readable text.
  static std::vector<std::pair<std::string, RGB>> diffLines(std::string_view diff,
                                                            const std::optional<std::string>& untracked);
  // The uncommitted change of the file at absolute path `file` as viewer lines: its diff against the
  // last commit, its text when git does not track it, else "No change to show.". Runs git here.
  std::vector<std::pair<std::string, RGB>> fileChange(const std::string& file) const;
  // A chat's folder: its path with a leading "~" or "~/" read against the home folder.
  std::string chatFolder(const Chat& chat) const;
  // Fills the viewer (lines wrapped to the width less 8, at least 20) and opens it at its top; the
  // viewer's new generation (State::viewerGeneration).
  unsigned long long showViewer(std::string title, const std::vector<std::pair<std::string, RGB>>& lines);

  // The file extensions (lower case) that attach as images.
  static const std::vector<std::string>& imageTypes();
  static bool isImagePath(const std::string& path);
  // The picture at `path` as JPEG for upload: upright, the longer side at most 1600 pixels, quality 82;
  // one over `limit` bytes is encoded again at lower qualities, then smaller, until it fits. None when
  // the file is no picture that can be read.
  static std::optional<std::string> jpeg(const std::string& path, size_t limit = kMostUploadBytes);
  static constexpr size_t kMostUploadBytes = 700000;
  static constexpr size_t kMostHistory = 50;

  // The models each agent offers, into State::models.
  void loadOptions();
  // Starts a chat of `agent` in `folder`; its tab opens once the chat is listed.
  void startChat(const std::string& agent, const std::string& folder, const std::string& text);
  int snapshot(const std::string& path);

  // Runs `work` as a task with a copy of the client and the shared state.
  using Work = std::function<void(const ServiceClient&, State&, const CancelToken&)>;
  void spawn(Tasks::Lane lane, Work work);

  // --- the fields, all the loop thread's but `state` ---
  const ServiceClient client;
  const std::filesystem::path home;
  const std::shared_ptr<State> state = std::make_shared<State>();
  int width = 100, height = 32;
  Focus focus = Focus::sidebar;
  Overlay overlay = Overlay::none;
  int selected = 0;
  std::vector<std::string> tabs;
  int active = 0;
  std::string draft;
  int cursor = 0;
  std::vector<std::pair<std::string, std::string>> attachments;
  int stepPick = 0;
  int viewerScroll = 0;
  // Each project folder's files for mentions, from one git run per folder and run of the client.
  mutable std::map<std::string, veskText::MentionFiles> projectFiles;
  double gitLimit = 15;  // seconds
  const std::string gitProgram;
  std::vector<std::string> history;
  std::optional<int> historyIndex;
  std::string query;
  int scroll = 0;
  bool sidebar = true;
  bool quit = false;
  double started;  // Clock::monotonic()
  std::vector<std::string> lastFrame;
  struct NewChat {
    std::vector<std::string> agents{"claude", "codex"};
    int agent = 0;
    std::vector<std::pair<std::string, std::string>> folders;
    int folder = 0;
    int step = 0;
  } newChat;
  std::string here;
  std::string startAgent = "claude";
  std::optional<std::string> startTask;
  std::map<std::string, ModelChoice> tabModel;
  std::map<std::string, std::string> tabMode;
  // The chat an Esc armed to stop, and when (Clock::monotonic()).
  std::optional<std::pair<std::string, double>> stopArmed;
  // The question the answer overlay opened on: the only one it shows and answers.
  std::optional<std::string> answerPinned;
  int modelPick = 0;
  std::vector<std::pair<int, int>> teamHits, sidebarHits;
  std::vector<std::tuple<int, int, int>> tabHits;
  int sideWidth = 0;
  int composerTop = 0;
  // The id of the question the chat pane's box shows (only that one is answered from it).
  std::optional<std::string> askShown;
  // The computer's name as the place line shows it (empty: none known).
  std::string hostName;
  // One laid-out row of the feed; a blank separator has no text.
  struct FeedLine {
    std::string text;
    RGB colour = colour::screen;
    bool bold = false;
    int indent = 0;
  };
  // The open chat's laid-out feed, rebuilt when the feed, the width or the streamed reply changes.
  // Entries are compared by a 64-bit hash each, so an edit anywhere shows; lines up to the last message
  // before the first changed entry are kept, so a new entry lays out only its own lines.
  struct LineCache {
    std::string key;
    unsigned long long version = 0;
    int width = 0;
    size_t streamHash = 0;
    std::vector<unsigned long long> hashes;
    // After each message: entries consumed, lines so far and the last step so far (steps before a
    // message are grouped into it).
    struct Mark {
      size_t consumed = 0, lines = 0;
      std::string lastStep;
    };
    std::vector<Mark> marks;
    std::string lastStep;  // the text of the feed's last step
    size_t feedLines = 0;  // the lines before the streamed reply's
    std::vector<FeedLine> lines;
  };
  std::optional<LineCache> lineCache;
  // The open team run's laid-out log: kept while the run's stored version and the width stay; when
  // they change, a message whose hash is unchanged keeps its lines.
  struct TeamLog {
    std::string runId;
    unsigned long long version = 0;
    int width = 0;
    std::vector<unsigned long long> hashes;
    std::vector<std::pair<size_t, size_t>> spans;  // each message's first line and count
    std::vector<FeedLine> lines;
  };
  std::optional<TeamLog> teamLog;
  bool renderOnly = false;
  // The program the agent's own CLI is started through (its live-terminal wrapper); empty: this
  // process's own executable.
  std::filesystem::path executable;
  bool terminalGone = false;
  Grid grid;

 private:
  void saveTabs();
  // The files of `folder` for mentions, listed by git the first time.
  const veskText::MentionFiles& folderFiles(const std::string& folder) const;
  // mentionQuery of the draft at the cursor.
  std::optional<std::string> queryAtCursor() const;
  // The last mention's folder and scan.
  mutable std::optional<std::pair<std::string, veskText::MentionScan>> mentionScan_;
  void handleGlobal(const Key& key);
  // Esc: the two-press stop of a busy chat, else clears a slash command or leaves the composer.
  void escape();
  void openAnswer();
  // "/attach <path>": an absolute path, or one relative to the open chat's folder.
  void attachCommand(std::string_view rest);
  void previousTab();
  // Stores an edited draft with its cursor; history recall ends.
  void edited(std::string text, int at);
  void paste(const std::string& text);
  // A paste of nothing but existing files' paths attaches them; false (nothing done) otherwise.
  bool pastedPaths(const std::string& text);
  // Enter in the composer: the first of its rules that applies.
  void enter();
  // The draft's length in characters, from a segmentation kept while the draft only grows at its end.
  size_t draftLength();
  // A character or line break typed with the cursor at the end: appended without a pass over the
  // draft. False when the key is something else or the cursor is elsewhere.
  bool typeAtEnd(const Key& key);
  // Appends `typed` to the draft, segmenting only the draft's last character again.
  void appendToDraft(std::string_view typed);
  // The draft laid out at `width`, kept while the draft, the cursor and the width stay.
  const veskText::DraftLayout& draftLayout(int width);
  void drawWelcome(bool loaded);
  void drawFooter(const std::string& presence);
  void drawToast(const std::optional<Toast>& toast);
  void drawModelPicker();
  void drawStepsList();
  void drawViewer();
  void drawHelp();
  void drawSearch();
  void drawAnswer(const Ask& ask);
  void drawNewChat();
  // Brings lineCache up to the open chat's feed (taking the entries it needs under the state lock).
  void layoutFeed(const std::string& key, int cw, const std::string& streamed);
  // Sleeps in steps of a tenth of a second until `seconds` have passed on the clock.
  void waitFor(double seconds);

  std::shared_ptr<Clock> clock_;
  int in_, out_;
  terminal::Session session_;
  KeyDecoder decoder_;
  Tasks tasks_;
  pid_t parent_;
  std::optional<double> lastRefresh_, lastFeed_, lastRender_;  // none: the distant past
  std::string draftSeen_;                                      // the draft draftStarts_ describes
  std::vector<size_t> draftStarts_;                            // where each of its characters starts
  size_t draftEdit_ = 0;                                       // moves with every change of the draft
  struct DraftView {
    size_t edit;
    int cursor, width;
    veskText::DraftLayout layout;
  };
  std::optional<DraftView> draftView_;
};

// The colour of a diff line's kind.
RGB diffColour(veskText::DiffKind kind);

}  // namespace tarnwick::tui
