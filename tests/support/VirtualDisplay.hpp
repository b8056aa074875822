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

namespace tarnwick::test {

class VirtualDisplay {
 public:
  // Starts Xvfb with one small screen; `name()` is empty when it did not come up within `seconds`.
  explicit VirtualDisplay(double seconds = 30) {
    if (!std::filesystem::exists(kXvfb)) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      // The write end survives the exec at a number of its own; the read end does not.
      int out = ::fcntl(fds[1], F_DUPFD, 10);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(out);
      ::execl(kXvfb, "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "64x64x24",
              static_cast<char*>(nullptr));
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
