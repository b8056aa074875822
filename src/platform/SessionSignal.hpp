#pragma once
// The desktop's stand-in for a distributed notification: a signal on the user's session bus,
// dev.mirrow.Notification.Posted with the notification's name, nobody's reply awaited. libsystemd's
// sd-bus is loaded on first use; without a session bus nothing is sent.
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

  // Sends the signal carrying `name`; false when it could not be sent. Any thread.
  bool post(const std::string& name);

 private:
  struct Bus;
  std::mutex mu_;
  // The bus connection, opened on the first signal.
  Bus* bus_ = nullptr;
};

}  // namespace tarnwick::platform
