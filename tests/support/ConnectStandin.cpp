#include "support/ConnectStandin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "client/Outbound.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {

ConnectStandin::ConnectStandin(Options options) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string script = std::string(TARNWICK_TEST_DATA) + "/support/connect-standin/standin.js";
  std::vector<std::string> argv = {"node", script, "--port", "0", "--keepalive", std::to_string(options.keepAliveMs)};
  if (options.dir) {
    argv.push_back("--dir");
    argv.push_back(options.dir->string());
  }
  // Made before the fork: the child of a threaded process makes system calls only.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::execvp("node", args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // "ready <port>" once it listens on a port of the system's choosing; end of file means it could not
  // start (no node).
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[128];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
  }
  ::close(out[0]);
  if (!line.starts_with("ready ")) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the connect stand-in did not start (is node installed?): '" + line + "'");
  }
  port_ = std::stoi(line.substr(6));
}

ConnectStandin::~ConnectStandin() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

json::Value ConnectStandin::control(const std::string& method, const std::string& what, const json::Value& body) const {
  outbound::Request r;
  r.url = base() + "/_control/" + what;
  r.method = method;
  r.protocols = "http";
  r.timeout = std::chrono::seconds(30);
  if (method != "GET") r.body = body.is_null() ? std::string("{}") : json::encode(body);
  auto answer = outbound::perform(r);
  if (answer.status != 200) throw std::runtime_error("stand-in control " + what + ": " + std::to_string(answer.status));
  return json::parse(answer.body);
}

}  // namespace tarnwick::test
