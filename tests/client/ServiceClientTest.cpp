#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.hpp"
#include "client/ServiceClient.hpp"
#include "support/FakeService.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

using test::FakeService;
using test::Seen;

Config configFor(uint16_t port) {
  Config c;
  c.port = port;
  c.token = std::string(64, 'a');
  return c;
}

Item itemWith(Item::Status status, const std::string& id = "A1") {
  Item i;
  i.id = id;
  i.kind = Item::Kind::ask;
  i.title = "Ship it?";
  i.from.agent = Agent::claude;
  i.from.name = "Claude";
  i.from.project = "demo";
  i.status = status;
  i.createdAt = *Date::parseIso("2026-01-02T03:04:05Z");
  if (status == Item::Status::answered) i.answer = "Yes";
  return i;
}

template <class F>
ClientError clientErrorOf(F&& f) {
  try {
    f();
  } catch (const ClientError& e) {
    return e;
  }
  ADD_FAILURE() << "no ClientError thrown";
  return ClientError::invalidResponse();
}

TEST(ServiceClientTest, StatusesAndTheirTexts) {
  struct Case {
    int status;
    std::string extra, body;
    std::optional<std::string> text;  // nullopt: success with `body`
  } cases[] = {
      {200, "", R"({"ok":true})", std::nullopt},
      {204, "", "", std::nullopt},
      {401, "", R"({"error":"unauthorized"})",
       "The Tarnwick service rejected the saved credentials. Check ~/.tarnwick/config.json."},
      {404, "", R"({"error":"not_found"})", "The Tarnwick service could not complete the request (HTTP 404)."},
      {302, "Location: /v1/stats\r\n", "", "The Tarnwick service could not complete the request (HTTP 302)."},
      {500, "", R"({"error":"internal_error"})", "The Tarnwick service could not complete the request (HTTP 500)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeService svc([&](const Seen&) { return FakeService::answer(c.status, c.body, c.extra); });
    ServiceClient client(configFor(svc.port()));
    if (!c.text) {
      EXPECT_EQ(client.request("GET", "/v1/health", std::nullopt, 5), c.body);
    } else {
      ClientError e = clientErrorOf([&] { client.request("GET", "/v1/health", std::nullopt, 5); });
      EXPECT_EQ(e.kind(), ClientError::Kind::response);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), *c.text);
    }
    // A redirect is never followed: exactly one request reached the service.
    EXPECT_EQ(svc.seen().size(), 1u);
  }
}

TEST(ServiceClientTest, SendsBearerAndJSONHeadersWithMethodTargetAndBody) {
  FakeService svc([](const Seen&) { return FakeService::answer(200, "{}"); });
  ServiceClient client(configFor(svc.port()));
  std::string big(5000, 'x');  // large enough that a client would normally ask for "100 Continue"
  client.request("GET", "/v1/items?limit=5", std::nullopt, 5);
  client.request("POST", "/v1/presence", "{\"mode\":\"" + big + "\"}", 5);
  client.request("DELETE", "/v1/devices/x", std::nullopt, 5);
  client.request("POST", "/v1/pair/code", std::nullopt, 5);
  auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/items?limit=5");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{\"mode\":\"" + big + "\"}");
  EXPECT_EQ(seen[1].headers.count("expect"), 0u);
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].target, "/v1/devices/x");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, "");
  for (const auto& s : seen) {
    EXPECT_EQ(s.headers.at("authorization"), "Bearer " + std::string(64, 'a'));
    EXPECT_EQ(s.headers.at("content-type"), "application/json");  // also without a body
    EXPECT_EQ(s.headers.count("cookie"), 0u);
  }
}

TEST(ServiceClientTest, TargetGoesOutUnfolded) {
  FakeService svc([](const Seen&) { return FakeService::answer(200, "{}"); });
  ServiceClient client(configFor(svc.port()));
  client.request("GET", "/v1/items/../stats", std::nullopt, 5);
  ASSERT_EQ(svc.seen().size(), 1u);
  EXPECT_EQ(svc.seen()[0].target, "/v1/items/../stats");
}

TEST(ServiceClientTest, AFragmentStaysOnThisSide) {
  FakeService svc([](const Seen&) { return FakeService::answer(200, "{}"); });
  ServiceClient client(configFor(svc.port()));
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"/v1/items?limit=5#top", "/v1/items?limit=5"}, {"/v1/stats#", "/v1/stats"}, {"/v1/a#b#c", "/v1/a"}};
  for (const auto& [path, target] : sent) client.request("GET", path, std::nullopt, 5);
  auto seen = svc.seen();
  ASSERT_EQ(seen.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(seen[i].target, sent[i].second);
}

TEST(ServiceClientTest, PathsThatAreNotAPIPathsOrNoAddressNeverLeave) {
  int transportCalls = 0;
  ServiceClient viaTransport(configFor(1), [&](const HTTPRequest&) {
    ++transportCalls;
    return HTTPResponse();
  });
  FakeService svc([](const Seen&) { return FakeService::answer(200, "{}"); });
  ServiceClient overNetwork(configFor(svc.port()));
  for (std::string path : {"/health", "v1/items", "/v1", "", "/v2/items", "/v1/a b", "/v1/\n", "/v1/{x}"}) {
    SCOPED_TRACE(path);
    for (ServiceClient* client : {&viaTransport, &overNetwork}) {
      ClientError e = clientErrorOf([&] { client->request("GET", path, std::nullopt, 5); });
      EXPECT_EQ(e.kind(), ClientError::Kind::invalidResponse);
      EXPECT_EQ(std::string(e.what()), "The Tarnwick service sent an invalid response.");
    }
  }
  EXPECT_EQ(transportCalls, 0);
  EXPECT_TRUE(svc.seen().empty());
}

TEST(ServiceClientTest, StoppedServiceIsUnavailable) {
  test::ClosedPort nothing;
  ServiceClient client(configFor(static_cast<uint16_t>(nothing.port())));
  ClientError e = clientErrorOf([&] { client.request("GET", "/v1/health", std::nullopt, 5); });
  EXPECT_EQ(e.kind(), ClientError::Kind::unavailable);
  EXPECT_EQ(std::string(e.what()), "The Tarnwick service isn't running. Start it with: tarnwick install-service");
}

TEST(ServiceClientTest, TimeOutIsUnavailable) {
  FakeService svc([](const Seen&) { return std::nullopt; });
  ServiceClient client(configFor(svc.port()));
  auto start = std::chrono::steady_clock::now();
  ClientError e = clientErrorOf([&] { client.request("GET", "/v1/health", std::nullopt, 0.3); });
  EXPECT_EQ(e.kind(), ClientError::Kind::unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ServiceClientTest, ReplyThatIsNotHTTPIsInvalid) {
  FakeService svc([](const Seen&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); });
  ServiceClient client(configFor(svc.port()));
  ClientError e = clientErrorOf([&] { client.request("GET", "/v1/health", std::nullopt, 5); });
  EXPECT_EQ(e.kind(), ClientError::Kind::invalidResponse);
}

TEST(ServiceClientTest, ProxyVariablesAreIgnored) {
  FakeService svc([](const Seen&) { return FakeService::answer(200, "{}"); });
  test::ClosedPort nothing;
  int dead = nothing.port();
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) setenv(name, proxy.c_str(), 1);
  ServiceClient client(configFor(svc.port()));
  std::string body;
  EXPECT_NO_THROW(body = client.request("GET", "/v1/health", std::nullopt, 5));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  EXPECT_EQ(body, "{}");
  EXPECT_EQ(svc.seen().size(), 1u);
}

TEST(ServiceClientTest, CreatePostsToTheKindsPathWithSortedKeys) {
  Item made = itemWith(Item::Status::waiting);
  FakeService svc([&](const Seen&) { return FakeService::answer(201, json::encode(made)); });
  ServiceClient client(configFor(svc.port()));
  CreateRequest r;
  r.title = "Ship it?";
  r.detail = "v2";
  r.options = std::vector<std::string>{"Yes", "No"};
  r.from.agent = Agent::claude;
  r.from.name = "Claude";
  r.from.project = "demo";
  EXPECT_EQ(client.create(r, Item::Kind::ask), made);
  EXPECT_EQ(client.create(r, Item::Kind::notify), made);
  auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/ask");
  EXPECT_EQ(seen[1].target, "/v1/notify");
  EXPECT_EQ(
      seen[0].body,
      R"({"detail":"v2","from":{"agent":"claude","name":"Claude","project":"demo"},"options":["Yes","No"],"title":"Ship it?"})");
}

TEST(ServiceClientTest, CreateWithAnUnreadableReplyFailsReading) {
  FakeService svc([](const Seen&) { return FakeService::answer(201, R"({"id":"x"})"); });
  ServiceClient client(configFor(svc.port()));
  CreateRequest r;
  r.title = "t";
  EXPECT_THROW(client.create(r, Item::Kind::ask), DecodeError);
}

TEST(ServiceClientTest, WaitReturnsSettledItemsWithoutARequest) {
  int calls = 0;
  ServiceClient client(configFor(1), [&](const HTTPRequest&) {
    ++calls;
    return HTTPResponse();
  });
  for (auto status : {Item::Status::answered, Item::Status::expired, Item::Status::info}) {
    Item i = itemWith(status);
    EXPECT_EQ(client.wait(i), i);
  }
  EXPECT_EQ(calls, 0);
}

TEST(ServiceClientTest, WaitPollsWhileTheItemStillWaits) {
  std::vector<HTTPRequest> seen;
  ServiceClient client(configFor(1), [&](const HTTPRequest& r) {
    seen.push_back(r);
    HTTPResponse a;
    a.status = 200;
    a.body = json::encode(itemWith(seen.size() < 3 ? Item::Status::waiting : Item::Status::answered, "I-7"));
    return a;
  });
  Item got = client.wait(itemWith(Item::Status::waiting, "I-7"));
  EXPECT_EQ(got.status, Item::Status::answered);
  EXPECT_EQ(got.answer, "Yes");
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/items/I-7/wait?timeout=60");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"authorization", "Bearer " + std::string(64, 'a')},
                                                             {"content-type", "application/json"}}));
  }
}

TEST(ServiceClientTest, WaitStopsOnAFailedRequestWithoutRetry) {
  int calls = 0;
  ServiceClient client(configFor(1), [&](const HTTPRequest&) {
    ++calls;
    HTTPResponse a;
    a.status = 404;
    return a;
  });
  ClientError e = clientErrorOf([&] { client.wait(itemWith(Item::Status::waiting)); });
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(calls, 1);
}

TEST(ServiceClientTest, TransportFailurePassesThrough) {
  ServiceClient client(configFor(1), [](const HTTPRequest&) -> HTTPResponse { throw std::logic_error("wire cut"); });
  EXPECT_THROW(client.request("GET", "/v1/health", std::nullopt, 1), std::logic_error);
}

TEST(ServiceClientTest, CancellingStopsAWaitBeforeAndDuringItsRequest) {
  // Before: a cancelled token sends nothing.
  int calls = 0;
  ServiceClient counting(configFor(1), [&](const HTTPRequest&) {
    ++calls;
    return HTTPResponse();
  });
  CancelToken early;
  early.cancel();
  EXPECT_THROW(counting.wait(itemWith(Item::Status::waiting), early), Cancelled);
  EXPECT_EQ(calls, 0);

  // During: a service that holds the request; the cancel from another thread ends the transfer.
  FakeService svc([](const Seen&) { return std::nullopt; });
  ServiceClient client(configFor(svc.port()));
  CancelToken token;
  std::thread canceller([&] {
    while (svc.seen().empty()) std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.wait(itemWith(Item::Status::waiting), token), Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
  EXPECT_EQ(svc.seen().size(), 1u);
}

}  // namespace
}  // namespace tarnwick
