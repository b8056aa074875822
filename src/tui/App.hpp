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
#include "client/ServiceClient.hpp"
#include "tui/Grid.hpp"
#include "tui/Key.hpp"
#include "tui/KeyDecoder.hpp"
#include "tui/State.hpp"
#include "tui/Tasks.hpp"
#include "tui/Terminal.hpp"

namespace tarnwick::tui {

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

  // `in` and `out` are the terminal's descriptors (0 and 1 outside tests).
  App(ServiceClient client, std::filesystem::path home, std::shared_ptr<Clock> clock = Clock::system(), int in = 0,
      int out = 1);
  ~App();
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

  // Parts other issues fill in; until then they do nothing (render draws a blank frame).
  void poll();
  void fetchFeed(const std::string& key);
  void render();
  void handle(const std::vector<Key>& pressed);
  void open(const std::string& key, bool newTab);
  void loadOptions();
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
  std::map<std::string, std::vector<std::string>> projectFiles;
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
  std::optional<double> stopArmed;
  int modelPick = 0;
  std::vector<std::pair<int, int>> teamHits, sidebarHits;
  std::vector<std::tuple<int, int, int>> tabHits;
  int sideWidth = 0;
  int composerTop = 0;
  bool renderOnly = false;
  bool terminalGone = false;
  Grid grid;

 private:
  void saveTabs();
  // Sleeps in steps of a tenth of a second until `seconds` have passed on the clock.
  void waitFor(double seconds);

  std::shared_ptr<Clock> clock_;
  int in_, out_;
  terminal::Session session_;
  KeyDecoder decoder_;
  Tasks tasks_;
  pid_t parent_;
  std::optional<double> lastRefresh_, lastFeed_, lastRender_;  // none: the distant past
};

}  // namespace tarnwick::tui
