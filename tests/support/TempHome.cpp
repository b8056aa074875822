#include "support/TempHome.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/UniqueFd.hpp"

namespace tarnwick::test {

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-home-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (const char* h = std::getenv("HOME")) hadHome_ = true, oldHome_ = h;
  if (const char* x = std::getenv("XDG_DATA_HOME")) hadXdg_ = true, oldXdg_ = x;
  setenv("HOME", path_.c_str(), 1);
  setenv("XDG_DATA_HOME", (path_ / ".local/share").c_str(), 1);
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (hadHome_)
    setenv("HOME", oldHome_.c_str(), 1);
  else
    unsetenv("HOME");
  if (hadXdg_)
    setenv("XDG_DATA_HOME", oldXdg_.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

void TempHome::writeFile(const std::filesystem::path& relative, const std::string& bytes) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string TempHome::readFile(const std::filesystem::path& relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void touchAt(const std::filesystem::path& file, Date when) {
  struct timespec times[2];
  times[0].tv_sec = when.floorSeconds();
  times[0].tv_nsec = (when.micros() - when.floorSeconds() * 1000000) * 1000;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

namespace {

// A socket bound to a port of 127.0.0.1 the system picked, not listening; `port` gets the port.
UniqueFd boundLoopback(int& port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int freePort() {
  int port = 0;
  boundLoopback(port);
  return port;
}

// Bound without SO_REUSEADDR: no other socket can bind the port, whatever options it sets, and a
// connection attempt finds no listener and is refused.
ClosedPort::ClosedPort() { fd_ = boundLoopback(port_); }

}  // namespace tarnwick::test
