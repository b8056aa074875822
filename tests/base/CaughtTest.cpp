#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "base/Caught.hpp"

using namespace tarnwick;

namespace {

// Runs `body` with standard error sent into a pipe; answers what was written.
std::string stderrOf(const std::function<void()>& body) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  ::close(pipeFds[1]);
  try {
    body();
  } catch (...) {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipeFds[0]);
    throw;
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  return out;
}

struct NotAnException {};

}  // namespace

TEST(Caught, OneLineWithTheContextAndTheFailure) {
  struct Case {
    std::function<void()> thrower;
    std::string line;
  };
  std::vector<Case> cases = {
      {[] { throw std::runtime_error("disk full"); }, "tarnwick: saving: disk full\n"},
      {[] { throw std::runtime_error("two\nlines\r\n"); }, "tarnwick: saving: two lines  \n"},
      {[] { throw NotAnException{}; }, "tarnwick: saving: unknown failure\n"},
      {[] { throw 7; }, "tarnwick: saving: unknown failure\n"},
  };
  for (const auto& c : cases) {
    std::string written = stderrOf([&] {
      try {
        c.thrower();
      } catch (...) {
        logCaught("saving");
      }
    });
    EXPECT_EQ(written, c.line);
  }
}

TEST(Caught, ALongFailureIsCutToOneBoundedLine) {
  std::string written = stderrOf([] {
    try {
      throw std::runtime_error(std::string(5000, 'x'));
    } catch (...) {
      logCaught("reading");
    }
  });
  ASSERT_EQ(written.size(), 1024u);
  EXPECT_EQ(written.rfind("tarnwick: reading: xxx", 0), 0u);
  EXPECT_EQ(written.find('\n'), written.size() - 1);
}

TEST(Caught, RunningOutOfMemoryIsReportedAndPassedOn) {
  bool rethrown = false;
  std::string written = stderrOf([&] {
    try {
      try {
        throw std::bad_alloc();
      } catch (...) {
        logCaught("loading");
      }
    } catch (const std::bad_alloc&) {
      rethrown = true;
    }
  });
  EXPECT_TRUE(rethrown);
  EXPECT_EQ(written, "tarnwick: loading: out of memory\n");
}
