#pragma once
// The real service for end-to-end tests: `tarnwick serve` started as a child process in a test's
// temporary HOME, on a free port written into that home's config.json, stopped at the end. Also a
// small blocking HTTP client (libcurl) for talking to it or to a service composed in-process.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {

struct Reply {
  int status = 0;  // 0 when the request did not complete (refused, timed out)
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  double seconds = 0;                          // wall time of the exchange

  json::Value json() const;
};

// One request per call, a fresh connection each time, like every caller of the API.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  int port() const { return port_; }

  // `bearer` absent sends no authorization header. `body` absent sends none.
  Reply request(const std::string& method, const std::string& target, const std::optional<std::string>& body,
                const std::optional<std::string>& bearer, double timeoutSeconds = 10) const;
  Reply get(const std::string& target, const std::optional<std::string>& bearer) const {
    return request("GET", target, std::nullopt, bearer);
  }
  Reply post(const std::string& target, const std::string& body, const std::optional<std::string>& bearer) const {
    return request("POST", target, body, bearer);
  }

 private:
  int port_;
};

class Service {
 public:
  // The home's config.json gets a fixed master key and a free port (kept across restarts).
  explicit Service(const TempHome& home);
  // Stops the process when it still runs.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts `tarnwick serve` and waits for its banner; throws with the captured output when the
  // process ends or prints no banner in time.
  void start(std::chrono::seconds limit = std::chrono::seconds(30));
  // Starts the process without waiting for anything.
  void launch();
  // What later starts run instead of `tarnwick serve` (argv[0] is the program's path), and variables
  // they get beside this process's environment.
  void useCommand(std::vector<std::string> argv) { command_ = std::move(argv); }
  void setEnv(const std::string& name, const std::string& value) { extraEnv_[name] = value; }
  // From the next start on, no file the process writes may grow past `bytes` (a write past it fails
  // as on a full disk, its signal ignored); nothing for no limit.
  void limitFileSize(std::optional<size_t> bytes) { fileSizeLimit_ = bytes; }
  // Waits for the process to end on its own; its exit status, or nothing after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL when it lingers; waits for the end.
  void stop();
  // SIGKILL at once, as a crash or a power cut would end it.
  void kill9();
  bool running() const { return pid_ > 0; }
  // The running process, for signals of a test's own.
  pid_t pid() const { return pid_; }

  int port() const { return port_; }
  const std::string& masterKey() const { return master_; }
  const TempHome& home() const { return home_; }
  Client client() const { return Client(port_); }
  // Standard output and error of the latest start.
  std::string out() const;
  std::string err() const;

  // Pairs a phone the way the store remembers one (phones.json, sealed) while the service is not
  // running; returns the phone's bearer key. The phone id is written to `id` when given.
  std::string seedPhone(const std::string& name, std::string* id = nullptr);

  // Shorthands with the master key, or with another key.
  Reply get(const std::string& target) const { return client().get(target, master_); }
  Reply post(const std::string& target, const std::string& body) const { return client().post(target, body, master_); }
  Reply get(const std::string& target, const std::string& key) const { return client().get(target, key); }
  Reply post(const std::string& target, const std::string& body, const std::string& key) const {
    return client().post(target, body, key);
  }

  static constexpr const char* kBanner = "Tarnwick is running on http://127.0.0.1:";

 private:
  void reap(std::chrono::milliseconds limit);
  const TempHome& home_;
  int port_;
  std::string master_;
  pid_t pid_ = -1;
  std::vector<std::string> command_;
  std::map<std::string, std::string> extraEnv_;
  std::optional<size_t> fileSizeLimit_;
};

// The service stops within a second; under the sanitizers every allocation and lock costs several
// times as much, so there it gets two (a service that hangs on a waiting request still fails).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::seconds kServiceStopLimit{2};
#else
inline constexpr std::chrono::seconds kServiceStopLimit{1};
#endif

}  // namespace tarnwick::test
