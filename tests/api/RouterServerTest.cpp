// The request-entry table through the real HTTP server: the router as the handler of an HTTPServer on
// a free loopback port, each row sent as raw bytes on its own connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RouterCases.hpp"
#include "api/Router.hpp"
#include "core/Store.hpp"
#include "server/HTTPServer.hpp"
#include "server/IOPool.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

const std::string kServerMasterKey(64, 'c');

struct Answer {
  int status = 0;
  std::string body;
};

// One request, one connection: the bytes exactly as given, then everything until the server closes.
Answer roundTrip(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Answer out;
  if (reply.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(reply.substr(9, 3));
  if (size_t end = reply.find("\r\n\r\n"); end != std::string::npos) out.body = reply.substr(end + 4);
  return out;
}

class RouterServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clock = std::make_shared<ManualClock>();
    store = std::make_shared<Store>(pool.executor(), home.path(), StoreOptions{clock});
    {
      asio::io_context io;
      auto code = test::await(io, store->issuePairingCode(clock->now()));
      phoneKey = test::await(io, store->exchangePairingCode(code.code, "Phone", "Mac", clock->now())).key;
    }
    RouterParts parts;
    parts.downloads = [](std::string path) { return download(std::move(path)); };
    parts.terminalExists = [](std::string id) { return terminalExists(std::move(id)); };
    auto router = std::make_shared<Router>(store, kServerMasterKey, test::probeTable(), parts);
    // Port 0: the system picks one as the server binds, so no other test can take it first.
    server = std::make_unique<HTTPServer>(pool.executor(), router, nullptr, 0);
    port = server->start();
  }
  void TearDown() override {
    server->stop();
    server.reset();
    pool.stop();
    pool.join();
  }

  static asio::awaitable<HTTPResponse> download(std::string path) {
    co_return HTTPResponse("build " + path, "text/plain", 200);
  }
  static asio::awaitable<bool> terminalExists(std::string id) { co_return id == "t1"; }

  std::string wire(const test::RouterCase& c) const {
    std::string out = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.key == test::Key::master) out += "Authorization: Bearer " + kServerMasterKey + "\r\n";
    if (c.key == test::Key::phone) out += "Authorization: Bearer " + phoneKey + "\r\n";
    if (c.key == test::Key::wrong) out += "Authorization: Bearer " + std::string(64, 'd') + "\r\n";
    if (!c.requestBody.empty()) out += "Content-Length: " + std::to_string(c.requestBody.size()) + "\r\n";
    return out + "\r\n" + c.requestBody;
  }

  test::TempHome home;
  IOPool pool{4};
  std::shared_ptr<Store> store;
  std::unique_ptr<HTTPServer> server;
  std::string phoneKey;
  int port = 0;
};

TEST_F(RouterServerTest, EntryTable) {
  for (const auto& c : test::routerCases()) {
    Answer a = roundTrip(port, wire(c));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
}

// Upgrades are decided by the router: checked before anyone is authenticated, then authenticated,
// then (for a terminal) looked up; only then does the server switch protocols.
TEST_F(RouterServerTest, Upgrades) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string ws = "Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  auto request = [&](const std::string& target, const std::string& extra) {
    return "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
  };
  struct Row {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
  };
  std::vector<Row> rows = {
      {"terminal with a short key, before authentication",
       request("/v1/terminals/t1/live", ws + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n"), 400,
       R"({"error":"bad_request"})"},
      {"terminal with version 8, before authentication",
       request("/v1/terminals/t1/live",
               "Upgrade: websocket\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: " + key + "\r\n"),
       400, R"({"error":"bad_request"})"},
      {"terminal with an empty after",
       request("/v1/terminals/t1/live?after=", ws + "Sec-WebSocket-Key: " + key + "\r\n"), 400,
       R"({"error":"bad_request"})"},
      {"screen without a key is an ordinary request", request("/v1/screen/live", ws), 401,
       R"({"error":"unauthorized"})"},
      {"screen without authorization", request("/v1/screen/live", ws + "Sec-WebSocket-Key: " + key + "\r\n"), 401,
       R"({"error":"unauthorized"})"},
      {"screen with a wrong key",
       request("/v1/screen/live", "Authorization: Bearer nope\r\n" + ws + "Sec-WebSocket-Key: " + key + "\r\n"), 401,
       R"({"error":"unauthorized"})"},
      {"terminal that does not exist",
       request("/v1/terminals/t2/live",
               "Authorization: Bearer " + phoneKey + "\r\n" + ws + "Sec-WebSocket-Key: " + key + "\r\n"),
       404, R"({"error":"not_found"})"},
      // The live screen's input acts as the developer: only a paired phone opens it.
      {"screen with the master key",
       request("/v1/screen/live",
               "Authorization: Bearer " + kServerMasterKey + "\r\n" + ws + "Sec-WebSocket-Key: " + key + "\r\n"),
       401, R"({"error":"unauthorized"})"},
      {"screen with a phone's key",
       request("/v1/screen/live",
               "Authorization: Bearer " + phoneKey + "\r\n" + ws + "Sec-WebSocket-Key: " + key + "\r\n"),
       101, ""},
      // A shell's keys act as the developer too.
      {"terminal with the master key",
       request("/v1/terminals/t1/live",
               "Authorization: Bearer " + kServerMasterKey + "\r\n" + ws + "Sec-WebSocket-Key: " + key + "\r\n"),
       401, R"({"error":"unauthorized"})"},
      {"terminal with a phone's key",
       request("/v1/terminals/t1/live?after=00",
               "Authorization: Bearer " + phoneKey + "\r\n" + ws + "Sec-WebSocket-Key: " + key + "\r\n"),
       101, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = roundTrip(port, row.bytes);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.body, row.body);
  }
}

}  // namespace
}  // namespace tarnwick
