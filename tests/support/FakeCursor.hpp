#pragma once
// A stand-in for the Cursor usage service: node serving HTTPS on a free loopback port with a
// certificate from a test authority made by openssl. It records every request and answers as told.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {

namespace fs = std::filesystem;

class FakeCursor {
 public:
  explicit FakeCursor(const TempHome& home) : folder_(home.path() / "fake-cursor") {
    fs::create_directories(folder_);
    for (const char* tool : {"/usr/bin/openssl", "/usr/bin/node"})
      EXPECT_TRUE(fs::exists(tool)) << tool << " is needed (scripts/setup installs it)";
    auto at = [&](const char* name) { return (folder_ / name).string(); };
    std::string san = at("san.cnf");
    std::ofstream(san) << "subjectAltName=IP:127.0.0.1\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days",
              "2", "-subj", "/CN=Test CA"},
             {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("server.key"), "-out", at("server.csr"), "-subj",
              "/CN=127.0.0.1"},
             {"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial",
              "-out", at("server.pem"), "-days", "2", "-extfile", san}}) {
      auto r = process::run("/usr/bin/openssl", args, {.timeout = 60});
      EXPECT_EQ(r.status, 0) << r.output;
    }
    mode("ok");
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string script = std::string(TARNWICK_TEST_DATA) + "/support/fake-cursor.js";
      ::execl("/usr/bin/node", "node", script.c_str(), at("server.key").c_str(), at("server.pem").c_str(),
              folder_.c_str(), nullptr);
      ::_exit(127);
    }
    eventually([&] { return fs::exists(folder_ / "port"); }, std::chrono::seconds(10), std::chrono::milliseconds(20));
    std::ifstream in(folder_ / "port");
    in >> port_;
    EXPECT_GT(port_, 0) << "the fake Cursor service did not start";
  }
  ~FakeCursor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void mode(const std::string& m, int delay = 0) {
    std::ofstream(folder_ / "delay") << delay;
    std::ofstream(folder_ / "mode") << m;
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca() const { return (folder_ / "ca.pem").string(); }
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    std::ifstream in(folder_ / "requests");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tarnwick::test
