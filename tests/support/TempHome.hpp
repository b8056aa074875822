#pragma once
// A private HOME for one test: created fresh, exported as HOME (and XDG_DATA_HOME inside it), removed
// at the end.
#include <filesystem>
#include <string>

#include "base/Date.hpp"
#include "base/UniqueFd.hpp"

namespace tarnwick::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // ~/.tarnwick inside this home.
  std::filesystem::path state() const { return path_ / ".tarnwick"; }
  void writeFile(const std::filesystem::path& relative, const std::string& bytes) const;
  std::string readFile(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
  std::string oldHome_, oldXdg_;
  bool hadHome_ = false, hadXdg_ = false;
};

// Sets a file's modification (and access) time to an exact instant; fails the test when it cannot.
void touchAt(const std::filesystem::path& file, Date when);

// A TCP port on 127.0.0.1 that was free a moment ago: another test can take it before it is used.
int freePort();

// A TCP port on 127.0.0.1 where nothing listens for as long as this lives: the port stays bound (never
// listening), so a connection to it is refused and no other test's server can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

}  // namespace tarnwick::test
