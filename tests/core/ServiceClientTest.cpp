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
#include "core/ServiceClient.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A loopback listener that records each request and answers with raw bytes from `reply`; a reply of
// nullopt holds the connection open without answering until the server is destroyed.
class FakeService {
 public:
  using Reply = std::function<std::optional<std::string>(const Seen&)>;

  explicit FakeService(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }

  uint16_t port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  static std::string answer(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::optional<Seen> s = readRequest(c);
      if (!s) {
        ::close(c);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(*s);
      }
      std::optional<std::string> bytes = reply_(*s);
      if (!bytes) {
        held_.push_back(c);
        continue;
      }
      size_t off = 0;
      while (off < bytes->size()) {
        ssize_t n = ::send(c, bytes->data() + off, bytes->size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
      ::shutdown(c, SHUT_WR);
      char sink[256];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
      ::close(c);
    }
  }

  static std::optional<Seen> readRequest(int c) {
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, n);
    }
    Seen s;
    std::string head = data.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    s.method = first.substr(0, first.find(' '));
    s.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      s.headers[name] = value;
      pos = e + 2;
    }
    size_t length = s.headers.count("content-length") ? std::stoul(s.headers["content-length"]) : 0;
    s.body = data.substr(end + 4);
    while (s.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      s.body.append(buf, n);
    }
    return s;
  }

  Reply reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<int> held_;
};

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
  ServiceClient client(configFor(static_cast<uint16_t>(test::freePort())));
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
  int dead = test::freePort();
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
  EXPECT_EQ(seen[0].body,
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
