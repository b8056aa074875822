#pragma once
// The desktop's stand-in for a distributed notification: a signal on the user's session bus,
// dev.mirrow.Notification.Posted with the notification's name, nobody's reply awaited. libsystemd's
// sd-bus is loaded on first use; without a session bus nothing is sent, and a bus that does not take
// the signal within kSendLimit (a stopped or hung daemon) does not get it.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace tarnwick::platform {

class SessionSignal {
 public:
  // The object path and interface the signal is sent from.
  static constexpr const char* kPath = "/dev/mirrow/Notification";
  static constexpr const char* kInterface = "dev.mirrow.Notification";
  static constexpr const char* kMember = "Posted";

  SessionSignal() = default;
  ~SessionSignal();
  SessionSignal(const SessionSignal&) = delete;
  SessionSignal& operator=(const SessionSignal&) = delete;

  // How long one signal may take to go out, the connection's greeting included.
  static constexpr std::chrono::milliseconds kSendLimit{1000};

  // Sends the signal carrying `name`; false when it could not be sent in time. Any thread.
  bool post(const std::string& name);
  // From now on nothing is sent, and a signal still going out gives up within kStopCheck.
  void stop();

 private:
  static constexpr std::chrono::milliseconds kStopCheck{20};
  struct Bus;
  bool flushWithin(std::chrono::milliseconds limit);
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  // The bus connection, opened on the first signal.
  Bus* bus_ = nullptr;
};

}  // namespace tarnwick::platform
