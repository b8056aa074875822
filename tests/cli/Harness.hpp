#pragma once
// What the command-line tests share: the real executable run as a child with separate standard
// output and error, and a loopback stand-in for the service that records requests and answers with
// canned bytes (or holds the connection without answering).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/FakeService.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {

struct Ran {
  int status = -1;  // exit status; 128 + signal when killed by one
  std::string out, err;
  double seconds = 0;
};

struct RunOptions {
  std::optional<std::string> input;        // written then closed; absent: /dev/null
  bool holdInput = false;                  // keep standard input open (never ends) until the child exits
  bool closedOutput = false;               // standard output is a pipe whose reader has gone
  std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
  std::vector<std::string> unset;
  std::optional<std::string> cwd;
  double limit = 20;  // SIGKILL after this many seconds
  // Seconds the child waits between fork and exec: a start-up this slow, as the kernel counts the
  // process's age.
  double startDelay = 0;
  // The executable run instead of the build's (a copy elsewhere, for instance).
  std::optional<std::string> program;
};

inline Ran runTarnwick(const std::vector<std::string>& args, const RunOptions& o = {}) {
  int in[2], out[2], err[2];
  // Close-on-exec: tests run several children at once from different threads, and a pipe end
  // inherited by a sibling would keep this child's input from ever ending while that sibling lives.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Everything the child needs is made before the fork: tests fork from several threads, and a child
  // of a threaded process that allocates can wait for ever on a lock another thread held at the fork
  // (the sanitizers' allocator does not release its locks in the child).
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const std::string name(kv.substr(0, kv.find('=')));
    if (o.env.count(name) || std::find(o.unset.begin(), o.unset.end(), name) != o.unset.end()) continue;
    environment.emplace_back(kv);
  }
  for (const auto& [k, v] : o.env)
    if (std::find(o.unset.begin(), o.unset.end(), k) == o.unset.end()) environment.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& kv : environment) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string bin = o.program.value_or(TARNWICK_BIN);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* cwd = o.cwd ? o.cwd->c_str() : nullptr;
  timespec delay{static_cast<time_t>(o.startDelay),
                 static_cast<long>((o.startDelay - static_cast<double>(static_cast<time_t>(o.startDelay))) * 1e9)};
  const bool startDelay = o.startDelay > 0, closedOutput = o.closedOutput;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    if (closedOutput) {
      int p[2];
      if (::pipe(p) == 0) {
        ::dup2(p[1], 1);
        ::close(p[0]);
        ::close(p[1]);
      }
    }
    if (cwd && ::chdir(cwd) != 0) ::_exit(126);
    while (startDelay && ::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(126);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (o.input) {
    size_t off = 0;
    while (off < o.input->size()) {
      ssize_t n = ::write(in[1], o.input->data() + off, o.input->size() - off);
      if (n <= 0) break;
      off += n;
    }
  }
  if (!o.holdInput) ::close(in[1]);

  Ran r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  auto deadline = start + std::chrono::duration<double>(o.limit);
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, n);
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (o.holdInput) ::close(in[1]);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

inline const std::string kToken(64, 'a');

// A valid configuration in `home` that points the command line at `port`.
inline void writeConfig(const TempHome& home, int port) {
  home.writeFile(".tarnwick/config.json",
                 R"({"apns":{"keyId":"","keyPath":"~/.tarnwick/AuthKey.p8","teamId":"","topic":""},)"
                 R"("buildSecret":"0123456789abcdef0123456789abcdef","name":"Desk","port":)" +
                     std::to_string(port) + R"(,"token":")" + kToken + R"("})");
}

}  // namespace tarnwick::test
