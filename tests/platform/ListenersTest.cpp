// Who listens on a port, from the kernel's socket tables and the processes' descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Files.hpp"
#include "platform/Listeners.hpp"
#include "platform/OwnerAgent.hpp"

namespace tarnwick {
namespace {

using platform::Listeners;

constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1C95 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
    "   1: 00000000:1C95 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 0 100 0 0 10 0\n"
    "   2: 0100007F:1C95 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:1C96 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n";

TEST(Listeners, ReadsTheListeningSocketsOfOneUserOnOnePort) {
  EXPECT_EQ(Listeners::listening(kTable, 7317, 1000), (std::vector<std::string>{"111"}));
  EXPECT_EQ(Listeners::listening(kTable, 7317, 0), (std::vector<std::string>{"222"}));
  EXPECT_EQ(Listeners::listening(kTable, 7318, 1000), (std::vector<std::string>{"444"}));
  EXPECT_TRUE(Listeners::listening(kTable, 7319, 1000).empty());
  EXPECT_TRUE(Listeners::listening("", 7317, 1000).empty());
}

TEST(Listeners, StartTimeFromStat) {
  EXPECT_EQ(Listeners::startTime("42 (a b) c) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 98765 100 5"), "98765");
  EXPECT_EQ(Listeners::startTime("42 (short) S 1"), std::nullopt);
  EXPECT_EQ(Listeners::startTime("garbage"), std::nullopt);
}

TEST(Listeners, FindsTheProcessHoldingAListeningSocket) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  // Bound but not listening: nobody listens yet.
  EXPECT_EQ(Listeners::holder(port, ::getuid()), std::nullopt);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto found = Listeners::holder(port, ::getuid());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, ::getpid());
  EXPECT_EQ(found->startTime, Listeners::startTime(files::read("/proc/self/stat").value_or("")));
  // Another user's: none.
  EXPECT_EQ(Listeners::holder(port, ::getuid() + 4242), std::nullopt);
  ::close(fd);
  EXPECT_EQ(Listeners::holder(port, ::getuid()), std::nullopt);
}

// Standard input that is no terminal: no agent is started, whatever the program.
TEST(OwnerAgent, NoTerminalNoAgent) {
  int saved = ::dup(0);
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  ::dup2(null, 0);
  ::close(null);
  auto agent = platform::OwnerAgent::start("1,1", {"/bin/sleep", 1});
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(agent, nullptr);
}

}  // namespace
}  // namespace tarnwick
