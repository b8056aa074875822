#pragma once
// A phone-side WebRTC peer from npm (node-datachannel or @roamhq/wrtc) run as a child process that
// speaks one JSON object a line (tests/connect/rtc-peers/phone.js). Events are kept in arrival order;
// the test waits for the one it needs.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test {

class NodePhone {
 public:
  // `library`: "ndc" or "wrtc"; `options` as phone.js takes them (ICE servers, relay only). Throws
  // when node or the packages are missing.
  explicit NodePhone(const std::string& library, const nlohmann::json& options = nlohmann::json::object());
  // Another script of the kit (tests/connect/rtc-peers), given its arguments: the Mac end, mac.js.
  NodePhone(const std::string& script, const std::vector<std::string>& arguments);
  ~NodePhone();
  NodePhone(const NodePhone&) = delete;
  NodePhone& operator=(const NodePhone&) = delete;

  void send(const nlohmann::json& command);
  // The first event not yet taken that matches, within `limit`; it is taken.
  std::optional<nlohmann::json> wait(const std::function<bool(const nlohmann::json&)>& match,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::optional<nlohmann::json> waitEvent(const std::string& ev, const std::string& label = "",
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every event seen so far, as text (for failure messages).
  std::string log();

 private:
  void start(std::vector<std::string> argv);
  void readLoop();

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<nlohmann::json> events_;
  std::string log_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace tarnwick::test
