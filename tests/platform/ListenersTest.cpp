// Who listens on a port, from the kernel's socket tables and the processes' descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/Files.hpp"
#include "platform/Listeners.hpp"
#include "platform/OwnerAgent.hpp"
#include "support/TempHome.hpp"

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

TEST(Listeners, AddressesReadAsLsofWritesThem) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      {"0100007F", "127.0.0.1"},
      {"0100A8C0", "192.168.0.1"},
      {"0A01400A", "10.64.1.10"},
      {"00000000", "*"},
      {"00000000000000000000000001000000", "[::1]"},
      {"00000000000000000000000000000000", "[::]"},
      {"0000000000000000FFFF00000100007F", "[::ffff:127.0.0.1]"},
      {"000080FE000000000000000001000000", "[fe80::1]"},
      {"0100007", ""},
      {"0100007G", ""},
      {"", ""},
      {"000000000000000000000000010000000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Listeners::addressText(c.hex), c.text) << c.hex;
}

TEST(Listeners, RowsAreTheListeningSocketsOfATable) {
  const std::string table =
      std::string(kTable) +
      "   4: junk\n"
      "   5: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 555\n";
  auto rows = Listeners::rows(table);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Listeners::Row{7317, "127.0.0.1", 1000, 111}));
  EXPECT_EQ(rows[1], (Listeners::Row{7317, "*", 0, 222}));
  EXPECT_EQ(rows[2], (Listeners::Row{7318, "127.0.0.1", 1000, 444}));
}

// A proc tree of our own: the socket tables and a few processes whose descriptors link to sockets.
class FakeProc {
 public:
  std::filesystem::path root;
  explicit FakeProc(const std::filesystem::path& at) : root(at) { std::filesystem::create_directories(root / "net"); }
  void table(const char* name, const std::string& rows) {
    files::atomicWrite(root / "net" / name, std::string(kHeader) + rows, 0644);
  }
  void process(int pid, const char* comm, std::vector<std::string> links) {
    auto folder = root / std::to_string(pid);
    std::filesystem::create_directories(folder / "fd");
    if (comm) files::atomicWrite(folder / "comm", std::string(comm) + "\n", 0644);
    int fd = 3;
    for (const auto& link : links) std::filesystem::create_symlink(link, folder / "fd" / std::to_string(fd++));
  }
  static std::string row(const char* address, uint16_t port, uid_t uid, uint64_t inode, const char* state = "0A") {
    char line[256];
    std::snprintf(line, sizeof line,
                  "   0: %s:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000 %5u 0 %llu 1\n", address, port,
                  state, uid, static_cast<unsigned long long>(inode));
    return line;
  }

 private:
  static constexpr const char* kHeader =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
};

TEST(Listeners, ScanNamesEachSocketByTheFirstOfTheUsersProcessesHoldingIt) {
  test::TempHome home;
  FakeProc proc(home.path() / "proc");
  const uid_t me = ::getuid();
  proc.table("tcp", FakeProc::row("0100007F", 5173, me, 101) + FakeProc::row("00000000", 3000, me, 102) +
                        FakeProc::row("00000000", 8080, me + 1, 103) +    // another user's
                        FakeProc::row("0100007F", 4000, me, 104) +        // nobody holds it
                        FakeProc::row("0100007F", 5000, me, 105, "01"));  // established, not listening
  proc.table("tcp6", FakeProc::row("00000000000000000000000001000000", 5173, me, 201) +
                         FakeProc::row("00000000000000000000000000000000", 9000, me, 202));
  proc.process(30, "node", {"/dev/null", "socket:[101]", "socket:[102]"});
  proc.process(7, "vite", {"socket:[102]", "pipe:[9]"});  // a lower id: it names 102
  proc.process(12, "python3", {"socket:[201]", "socket:[105]", "socket:[103]"});
  proc.process(40, nullptr, {"socket:[202]"});  // no name to read
  std::filesystem::create_directories(proc.root / "self");
  auto found = Listeners::scan(me, proc.root);
  EXPECT_EQ(found,
            (std::vector<Listeners::Socket>{
                {5173, "127.0.0.1", "node"}, {3000, "*", "vite"}, {5173, "[::1]", "python3"}, {9000, "[::]", "?"}}));
}

TEST(Listeners, ScanWithoutAnIpv4TableFailsAndWithoutIpv6ReadsIpv4Alone) {
  test::TempHome home;
  FakeProc proc(home.path() / "proc");
  const uid_t me = ::getuid();
  proc.table("tcp6", FakeProc::row("00000000000000000000000001000000", 5173, me, 201));
  proc.process(12, "node", {"socket:[201]"});
  EXPECT_THROW(Listeners::scan(me, proc.root), std::system_error);
  std::filesystem::remove(proc.root / "net" / "tcp6");
  proc.table("tcp", FakeProc::row("0100007F", 5173, me, 201));
  EXPECT_EQ(Listeners::scan(me, proc.root), (std::vector<Listeners::Socket>{{5173, "127.0.0.1", "node"}}));
  // A table that is a folder does not read: the scan fails rather than answering nothing.
  std::filesystem::remove(proc.root / "net" / "tcp");
  std::filesystem::create_directories(proc.root / "net" / "tcp");
  EXPECT_THROW(Listeners::scan(me, proc.root), std::system_error);
}

TEST(Listeners, ScanFindsThisProcessListeningOnBothFamilies) {
  auto listen = [](int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      size = sizeof *a;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), size), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
    uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return std::pair{fd, port};
  };
  auto [v4, v4Port] = listen(AF_INET);
  auto [v6, v6Port] = listen(AF_INET6);
  auto comm = files::read("/proc/self/comm").value_or("");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  auto found = Listeners::scan(::getuid());
  auto has = [&](const Listeners::Socket& s) { return std::find(found.begin(), found.end(), s) != found.end(); };
  EXPECT_TRUE(has({v4Port, "127.0.0.1", comm})) << v4Port;
  EXPECT_TRUE(has({v6Port, "[::]", comm})) << v6Port;
  ::close(v4);
  ::close(v6);
  found = Listeners::scan(::getuid());
  EXPECT_FALSE(has({v4Port, "127.0.0.1", comm}));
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
