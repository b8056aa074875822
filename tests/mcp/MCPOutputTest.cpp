#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include "mcp/MCPOutput.hpp"

namespace tarnwick {
namespace {

// Everything written to the pipe until every writer is done, read in small pieces.
class Pipe {
 public:
  Pipe() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    reader_ = std::thread([this] {
      char chunk[4096];
      for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;) bytes_.append(chunk, static_cast<size_t>(n));
    });
  }
  ~Pipe() {
    closeWriter();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int writer() const { return fds_[1]; }
  void closeWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  std::string finish() {
    closeWriter();
    reader_.join();
    return bytes_;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::string bytes_;
};

std::vector<std::string> lines(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t from = 0, at; (at = bytes.find('\n', from)) != std::string::npos; from = at + 1)
    out.push_back(bytes.substr(from, at - from));
  return out;
}

TEST(MCPOutput, ConcurrentRepliesLeaveAsWholeLinesOnBlockingAndNonBlockingPipes) {
  for (bool nonBlocking : {false, true}) {
    Pipe pipe;
    // A parent may hand over a non-blocking descriptor; partial writes and EAGAIN must not cut lines.
    if (nonBlocking) ::fcntl(pipe.writer(), F_SETFL, ::fcntl(pipe.writer(), F_GETFL) | O_NONBLOCK);
    MCPOutput out(pipe.writer());
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w)
      writers.emplace_back([&out, w] {
        for (int i = 0; i < 4; ++i) out.write(std::string(100'000 + i, static_cast<char>('a' + w)));
      });
    out.write(std::string(1 << 20, 'z'));
    for (auto& t : writers) t.join();

    std::map<char, int> seen;
    for (const auto& line : lines(pipe.finish())) {
      ASSERT_FALSE(line.empty());
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "a line was interleaved";
      ++seen[line[0]];
    }
    for (int w = 0; w < 6; ++w) EXPECT_EQ(seen[static_cast<char>('a' + w)], 4) << nonBlocking;
    EXPECT_EQ(seen['z'], 1);
  }
}

TEST(MCPOutput, AddsOneLineFeedAndDropsLinesNobodyReads) {
  {
    Pipe pipe;
    MCPOutput out(pipe.writer());
    out.write("{}\n");
    out.write("");
    EXPECT_EQ(pipe.finish(), "{}\n\n\n");
  }
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  MCPOutput gone(fds[1]);
  gone.write(std::string(1 << 20, 'x'));  // EPIPE: returns quietly
  gone.write("again");
  ::close(fds[1]);
}

}  // namespace
}  // namespace tarnwick
