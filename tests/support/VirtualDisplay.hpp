#pragma once
// A virtual X display of the test's own: Xvfb picks a free display number itself (-displayfd) and
// says it once it accepts connections, so tests running side by side never share or race for one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::test {

class VirtualDisplay {
 public:
  struct Options {
    int width = 64;
    int height = 64;
    // More of Xvfb's arguments, e.g. {"-extension", "MIT-SHM"}; "-noreset" keeps what a client painted
    // or set after the last client left (else the server resets to its bare root and saver).
    std::vector<std::string> arguments;
    // ":N" to take that display (to bring a killed server back); empty: Xvfb picks a free one.
    std::string name;
    double seconds = 30;
  };

  // Starts Xvfb with one small screen; `name()` is empty when it did not come up within `seconds`.
  explicit VirtualDisplay(double seconds = 30) : VirtualDisplay(Options{.seconds = seconds}) {}
  explicit VirtualDisplay(const Options& options) {
    if (!std::filesystem::exists(kXvfb)) return;
    const double seconds = options.seconds;
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    // Everything the child needs is built before the fork: a child of a threaded process only execs.
    constexpr int kReadyFd = 100;
    std::vector<std::string> args{"Xvfb"};
    if (!options.name.empty()) args.push_back(options.name);
    for (const char* a : {"-displayfd", "100", "-nolisten", "tcp", "-screen", "0"}) args.emplace_back(a);
    args.push_back(screen);
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      // The write end survives the exec at a number of its own (dup2 clears close-on-exec); the read
      // end does not.
      ::dup2(fds[1], kReadyFd);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(kXvfb, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const int ms = static_cast<int>(seconds * 1000);
    while (::poll(&p, 1, ms) == 1) {
      char buf[16];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    if (auto end = number.find('\n'); end != std::string::npos && end > 0) name_ = ":" + number.substr(0, end);
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Ends the server at once, as a crash would (its display number is free again afterwards).
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }
  static bool installed() { return std::filesystem::exists(kXvfb); }

 private:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace tarnwick::test
