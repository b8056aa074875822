// The end of the real service: TERM while many long polls wait and a notification is still on its way
// to the relay. The service must end at once with status 0, close every waiting connection without
// an answer, and find everything where it left it when it starts again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "base/UniqueFd.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"
#include "support/SilentServer.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

UniqueFd openPoll(int port, const std::string& id, const std::string& key) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  std::string request = "GET /v1/items/" + id +
                        "/wait?timeout=60 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key + "\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return UniqueFd();
  return fd;
}

// What the server sent before it closed, or nullopt when it is still open after `limit`.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(Shutdown, TermWhileLongPollsWaitAndAPushIsInFlight) {
  SilentServer relay;
  const std::string origin = "https://127.0.0.1:" + std::to_string(relay.port());
  ScopedEnv relayOrigin("TARNWICK_PUSH_RELAY_ORIGIN", origin);
  TempHome home;
  Service service(home);
  service.start();

  json::Value registration = {{"url", origin},
                              {"deviceID", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                              {"sendToken", std::string(64, '7')},
                              {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + 86400},
                              {"encryptionKeyID", "9b2b2c3d-1111-4222-8333-944455556666"},
                              {"encryptionKey", base64::encode(std::string(32, '\x33'))}};
  json::Value device = {
      {"apnsToken", std::string(64, 'c')}, {"name", "Relay phone"}, {"sandbox", false}, {"relay", registration}};
  ASSERT_EQ(service.post("/v1/devices", json::encode(device)).status, 200);

  auto created = service.post("/v1/ask", R"({"title":"Ship it?","options":["Yes","No"],)"
                                         R"("from":{"agent":"claude","name":"Claude","project":"web"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"];
  ASSERT_TRUE(relay.acceptOne(10s)) << "the notification never left for the relay";

  std::vector<UniqueFd> polls;
  for (int i = 0; i < 100; ++i) {
    polls.push_back(openPoll(service.port(), id, service.masterKey()));
    ASSERT_GE(polls.back().get(), 0);
  }
  // Every poll has been read and is waiting: none has an answer yet.
  std::this_thread::sleep_for(300ms);
  for (auto& fd : polls) ASSERT_EQ(readToEnd(fd.get(), 1ms), std::nullopt);

  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.running());
  ::kill(service.pid(), SIGTERM);
  auto status = service.waitExit(10s);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(status.has_value()) << "still running 10 s after TERM";
  EXPECT_EQ(*status, 0) << service.err();
  EXPECT_LT(took, kServiceStopLimit) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(service.err().find("Sanitizer"), std::string::npos) << service.err();

  // Closed without an answer: the caller learns the service went away, never a made-up reply.
  for (auto& fd : polls) EXPECT_EQ(readToEnd(fd.get(), 2s), std::string());

  service.start();
  auto item = service.get("/v1/items/" + id);
  ASSERT_EQ(item.status, 200) << item.body;
  EXPECT_EQ(item.json()["status"], "waiting");
  EXPECT_EQ(item.json()["title"], "Ship it?");
  auto devices = service.get("/v1/devices");
  EXPECT_NE(devices.body.find("Relay phone"), std::string::npos) << devices.body;
}

}  // namespace
}  // namespace tarnwick::test
