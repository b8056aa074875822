// The shared outbound HTTP helper against a loopback peer that answers with raw bytes. ServiceClient's
// and the push transports' tests cover it as their callers see it; these cover what only it promises.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/Errors.hpp"
#include "client/Outbound.hpp"
#include "support/FakeService.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::Seen;

outbound::Request to(const FakeService& peer, std::string path = "/x") {
  outbound::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + path;
  r.protocols = "http";
  r.timeout = 5s;
  return r;
}

outbound::Error::Kind failureOf(const outbound::Request& r) {
  try {
    outbound::perform(r);
  } catch (const outbound::Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no outbound::Error thrown";
  return outbound::Error::Kind::setup;
}

TEST(OutboundTest, AnswersCarryStatusHeadersAndBody) {
  FakeService peer([](const Seen&) {
    return std::string("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n") +
           FakeService::answer(409, "{\"reason\":\"BadDeviceToken\"}", "apns-id: 42\r\nX-Spaced:  a b \r\n");
  });
  outbound::Response a = outbound::perform(to(peer));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "{\"reason\":\"BadDeviceToken\"}");
  EXPECT_FALSE(a.http2);
  EXPECT_EQ(a.header("APNS-ID"), "42");
  EXPECT_EQ(a.header("x-spaced"), "a b");
  EXPECT_EQ(a.header("x-interim"), std::nullopt);  // only the final answer's headers
}

TEST(OutboundTest, MethodsBodiesAndHeadersGoOutAsGiven) {
  FakeService peer([](const Seen&) { return FakeService::answer(200, ""); });
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string sentBody;
    bool hasLength;
  } cases[] = {
      {"GET", std::nullopt, "", false},  {"POST", std::string(5000, 'b'), std::string(5000, 'b'), true},
      {"PUT", std::nullopt, "", true},   {"DELETE", std::nullopt, "", false},
      {"POST", std::string(), "", true},
  };
  for (const auto& c : cases) {
    outbound::Request r = to(peer, "/a/../b?q=1");
    r.method = c.method;
    r.body = c.body;
    r.headers = {{"Authorization", "Bearer t"}, {"apns-topic", "dev.app"}};
    r.pathAsIs = true;
    outbound::perform(r);
  }
  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].target, "/a/../b?q=1");
    EXPECT_EQ(seen[i].body, cases[i].sentBody);
    EXPECT_EQ(seen[i].headers.count("content-length") == 1, cases[i].hasLength);
    EXPECT_EQ(seen[i].headers.at("authorization"), "Bearer t");
    EXPECT_EQ(seen[i].headers.at("apns-topic"), "dev.app");
    EXPECT_EQ(seen[i].headers.count("expect"), 0u);
  }
}

TEST(OutboundTest, FailuresAreSortedByKind) {
  FakeService notHTTP([](const Seen&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); });
  FakeService silent([](const Seen&) { return std::nullopt; });
  FakeService fine([](const Seen&) { return FakeService::answer(200, "{}"); });

  test::ClosedPort nothing;
  outbound::Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(nothing.port()) + "/";
  refused.protocols = "http";
  outbound::Request slow = to(silent);
  slow.timeout = 300ms;
  outbound::Request wrongScheme = to(fine);
  wrongScheme.protocols = "https";

  struct Case {
    const char* name;
    outbound::Request request;
    outbound::Error::Kind kind;
  } cases[] = {
      {"nothing listens", refused, outbound::Error::Kind::unreachable},
      {"no answer in time", slow, outbound::Error::Kind::unreachable},
      {"not HTTP", to(notHTTP), outbound::Error::Kind::notHTTP},
      {"scheme not allowed", wrongScheme, outbound::Error::Kind::notHTTP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf(c.request), c.kind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_TRUE(fine.seen().empty());
}

TEST(OutboundTest, ProxyVariablesAreIgnored) {
  FakeService peer([](const Seen&) { return FakeService::answer(200, "{}"); });
  test::ClosedPort nothing;
  std::string proxy = "http://127.0.0.1:" + std::to_string(nothing.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    setenv(name, proxy.c_str(), 1);
  outbound::Response a;
  EXPECT_NO_THROW(a = outbound::perform(to(peer)));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(peer.seen().size(), 1u);
}

TEST(OutboundTest, SettingTheTokenStopsAnExchangeInFlight) {
  FakeService silent([](const Seen&) { return std::nullopt; });
  outbound::Request r = to(silent);
  r.timeout = 60s;
  CancelToken token;
  r.cancel = token;
  std::thread canceller([&] {
    while (silent.seen().empty()) std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(outbound::perform(r), Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
}

}  // namespace
}  // namespace tarnwick
