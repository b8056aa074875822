#pragma once
// The signaling and account stand-in (tests/support/connect-standin, Node), run for one test on a
// free port of 127.0.0.1 and stopped at the end of its scope. A missing node fails the test.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/Json.hpp"

namespace tarnwick::test {

class ConnectStandin {
 public:
  struct Options {
    int keepAliveMs = 15000;
    std::optional<std::filesystem::path> dir;  // where uploaded builds are stored
  };
  ConnectStandin() : ConnectStandin(Options{}) {}
  explicit ConnectStandin(Options options);
  ~ConnectStandin();
  ConnectStandin(const ConnectStandin&) = delete;
  ConnectStandin& operator=(const ConnectStandin&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The control path: GET or POST of /_control/<what>, the answer's JSON.
  json::Value control(const std::string& method, const std::string& what, const json::Value& body = {}) const;
  json::Value requests() const { return control("GET", "requests"); }
  void script(const json::Value& s) const { control("POST", "script", s); }
  void config(const json::Value& c) const { control("POST", "config", c); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tarnwick::test
