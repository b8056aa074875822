// The signaling client against the Node stand-in, which checks every signature on its own and
// records what it received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "client/Outbound.hpp"
#include "connect/ConnectError.hpp"
#include "connect/SignalingClient.hpp"
#include "connect/SignalingTestSupport.hpp"
#include "support/Await.hpp"
#include "support/ConnectStandin.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using connect::ConnectError;
using connect::Envelope;
using connect::ListenStream;
using connect::SignalingClient;
using test::ConnectStandin;
using namespace test::connect;

constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Signaling : StandinFixture {
  std::shared_ptr<const connect::DeviceIdentity> me = newIdentity();

  SignalingClient client(SignalingClient::Options options = {}, std::string base = "") {
    return SignalingClient(base.empty() ? standin.base() : base, me, pool.executor(), std::move(options));
  }
  json::Value last() {
    auto all = standin.requests();
    return all.empty() ? json::Value() : all.back();
  }
  std::vector<std::string> lines(const json::Value& record) {
    std::vector<std::string> out;
    std::string text = record["signedText"].get<std::string>();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    out.push_back(text.substr(start));
    return out;
  }
};

outbound::Response exchange(const outbound::Request& r) { return outbound::perform(r); }

TEST_F(Signaling, RequestsAreSignedAsTheServiceChecksThem) {
  // An empty body: the hash of zero bytes, no body and no content type.
  auto before = wallMillis();
  auto r = client().request("POST", "/v1/send", "");
  exchange(r);
  auto record = last();
  EXPECT_TRUE(record["verified"].get<bool>()) << record.dump();
  EXPECT_EQ(record["bodyLength"], 0);
  EXPECT_FALSE(record["headers"].contains("content-type"));
  auto text = lines(record);
  ASSERT_EQ(text.size(), 5u);
  EXPECT_EQ(text[0], "mirrow-signal-v1");
  EXPECT_EQ(text[1], "POST");
  EXPECT_EQ(text[2], "/v1/send");
  EXPECT_EQ(text[4], kEmptyHash);
  auto millis = std::stoll(record["headers"]["x-mirrow-time"].get<std::string>());
  EXPECT_GE(millis, before - 1);
  EXPECT_LE(millis, wallMillis() + 1);
  EXPECT_EQ(record["headers"]["x-mirrow-key"], base64::encode(me->publicKey()));
  EXPECT_EQ(record["device"], me->id());

  // A JSON body: its hash, and the content type.
  const std::string body = R"({"envelope":"e30=","to":"x"})";
  exchange(client().request("POST", "/v1/send", body));
  record = last();
  EXPECT_TRUE(record["verified"].get<bool>());
  EXPECT_EQ(record["body"], body);
  EXPECT_EQ(record["headers"]["content-type"], "application/json");
  EXPECT_EQ(lines(record)[4], crypto::sha256Hex(body));

  // Bases ending in "/" or with a path: the signed path is the caller's alone.
  exchange(client({}, standin.base() + "//").request("GET", "/v1/me", ""));
  record = last();
  EXPECT_EQ(record["url"], "/v1/me");
  EXPECT_EQ(lines(record)[2], "/v1/me");
  EXPECT_TRUE(record["verified"].get<bool>());
  standin.config({{"basePath", "/relay/eu"}});
  exchange(client({}, standin.base() + "/relay/eu/").request("POST", "/v1/send", body));
  record = last();
  EXPECT_EQ(record["url"], "/relay/eu/v1/send");
  EXPECT_EQ(lines(record)[2], "/v1/send");
  EXPECT_TRUE(record["verified"].get<bool>()) << record.dump();
}

TEST_F(Signaling, ARequestSentTwiceIsRefusedAsReplayed) {
  auto r = client().request("GET", "/v1/me", "");
  exchange(r);
  auto second = exchange(r);
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.body, R"({"error":"replayed"})");
  EXPECT_EQ(last()["refusal"], "replayed");
}

TEST_F(Signaling, OnlyA202AcceptsAMessage) {
  auto peer = newIdentity();
  auto c = client();
  auto e = offer(*me, peer->id());
  run(c.send(e));
  auto record = last();
  EXPECT_EQ(record["status"], 202);
  EXPECT_TRUE(record["verified"].get<bool>());
  auto sent = json::parse(record["body"].get<std::string>());
  EXPECT_EQ(sent["to"], peer->id());
  EXPECT_EQ(Envelope::fromJson(*base64::decode(sent["envelope"].get<std::string>())), e);

  for (int status : {200, 401, 500}) {
    SCOPED_TRACE(status);
    standin.script({{"path", "/v1/send"}, {"status", status}, {"body", "{}"}});
    try {
      run(c.send(e));
      ADD_FAILURE() << "accepted";
    } catch (const ConnectError& failure) {
      EXPECT_EQ(failure, ConnectError::peerFailed("signaling refused the message (" + std::to_string(status) + ")"));
    }
    EXPECT_EQ(last()["status"], status);
  }

  test::ClosedPort nothing;
  auto closed = SignalingClient("http://127.0.0.1:" + std::to_string(nothing.port()), me, pool.executor());
  EXPECT_THROW(run(closed.send(e)), outbound::Error);
}

TEST_F(Signaling, AListenStreamOpensWithTheMarkerAndCarriesRelayedMessages) {
  auto peer = newIdentity();
  auto theirs = SignalingClient(standin.base(), peer, pool.executor());
  // One queued before the stream opens, one sent while it is open.
  auto early = offer(*peer, me->id(), "early");
  auto late = offer(*peer, me->id(), "late");
  run(theirs.send(early));
  auto stream = client().listen(io.get_executor());
  auto marker = run(stream.next());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->first, "");
  EXPECT_TRUE(marker->second.isReady());
  auto first = run(stream.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, peer->id());
  EXPECT_EQ(first->second, early);
  run(theirs.send(late));
  auto second = run(stream.next());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second, late);
  stream.cancel();
}

TEST_F(Signaling, OnlyWellFormedDataLinesBecomePairs) {
  auto peer = newIdentity();
  auto good = [&](const std::string& sdp) {
    json::Value m = {{"from", peer->id()}, {"envelope", base64::encode(offer(*peer, me->id(), sdp).toJson())}};
    return "data: " + json::encode(m);
  };
  json::Value numberMember = {
      {"from", peer->id()}, {"envelope", base64::encode(offer(*peer, me->id()).toJson())}, {"n", 1}};
  json::Value badBase64 = {{"from", peer->id()}, {"envelope", "e30"}};
  json::Value notEnvelope = {{"from", peer->id()}, {"envelope", base64::encode(R"({"kind":"offer"})")}};
  std::vector<std::string> script = {good("one"),
                                     "data:" + good("no space").substr(6),
                                     "event: envelope",
                                     "id: 4",
                                     "retry: 100",
                                     ": keep-alive",
                                     "",
                                     "DATA: x",
                                     "data: " + json::encode(numberMember),
                                     "data: " + json::encode(badBase64),
                                     "data: " + json::encode(notEnvelope),
                                     "data: [1,2]",
                                     "data: {",
                                     good("two")};
  for (const char* ending : {"LF", "CR", "CRLF"}) {
    SCOPED_TRACE(ending);
    standin.script({{"path", "/v1/listen"}, {"lines", script}, {"ending", ending}});
    auto drained = run(drain(client().listen(io.get_executor())));
    EXPECT_FALSE(drained.error) << streamFailure(drained.error);  // the body's end ends it without error
    ASSERT_EQ(drained.pairs.size(), 3u);
    EXPECT_TRUE(drained.pairs[0].second.isReady());
    EXPECT_EQ(drained.pairs[1].second.sdp, "one");
    EXPECT_EQ(drained.pairs[1].first, peer->id());
    EXPECT_EQ(drained.pairs[2].second.sdp, "two");
    EXPECT_TRUE(last()["verified"].get<bool>());
  }
}

TEST_F(Signaling, ARefusedListenEndsWithoutAnElement) {
  for (int status : {401, 500, 204}) {
    SCOPED_TRACE(status);
    standin.script({{"path", "/v1/listen"}, {"status", status}, {"body", R"({"error":"stale"})"}});
    auto drained = run(drain(client().listen(io.get_executor())));
    EXPECT_TRUE(drained.pairs.empty());
    EXPECT_EQ(streamFailure(drained.error), "signaling refused to listen");
  }
}

TEST_F(Signaling, AStreamWithoutABytePastTheIdleLimitEndsWithATimeOut) {
  standin.script({{"path", "/v1/listen"}, {"end", false}, {"keepAlive", false}});
  auto drained = run(drain(client({.listenIdle = 400ms}).listen(io.get_executor())));
  ASSERT_EQ(drained.pairs.size(), 1u);  // the marker: the answer's head came
  EXPECT_TRUE(streamFailure(drained.error).starts_with("outbound idle")) << streamFailure(drained.error);

  // Keep-alive lines well inside the limit keep it open until a message comes.
  standin.config({{"keepAliveMs", 50}});
  auto peer = newIdentity();
  auto stream = client({.listenIdle = 1500ms}).listen(io.get_executor());
  auto marker = run(stream.next());
  ASSERT_TRUE(marker);
  std::this_thread::sleep_for(2s);
  run(SignalingClient(standin.base(), peer, pool.executor()).send(offer(*peer, me->id())));
  auto pair = run(stream.next());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, peer->id());
  stream.cancel();
}

asio::awaitable<bool> nextOrTimer(ListenStream& stream, std::chrono::milliseconds after) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  auto waitNext = stream.next();
  auto waitTimer = timer.async_wait(asio::use_awaitable);
  auto which = co_await (std::move(waitNext) || std::move(waitTimer));
  co_return which.index() == 0;
}

int64_t closedAt(ConnectStandin& standin, int64_t n) {
  for (int i = 0; i < 500; ++i) {
    auto record = standin.requests()[n];
    if (!record["closedAt"].is_null()) return record["closedAt"].get<int64_t>();
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST_F(Signaling, ACancelledConsumerClosesTheRequest) {
  // The consumer's wait cancelled (a timer wins the race), then a stream dropped.
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "cancelled");
    auto stream = client().listen(io.get_executor());
    auto marker = run(stream.next());
    ASSERT_TRUE(marker);
    auto n = static_cast<int64_t>(standin.requests().size()) - 1;
    int64_t cancelledAt = wallMillis();
    if (drop) {
      { auto gone = std::move(stream); }
    } else {
      auto gotOne = run(nextOrTimer(stream, 10ms));
      EXPECT_FALSE(gotOne);
      cancelledAt = wallMillis();
    }
    auto closed = closedAt(standin, n);
    ASSERT_GT(closed, 0);
    EXPECT_LT(closed - cancelledAt, 200);
  }
}

TEST_F(Signaling, AnOverlongLineIsDroppedAndTheNextStillComes) {
  auto peer = newIdentity();
  json::Value m = {{"from", peer->id()}, {"envelope", base64::encode(offer(*peer, me->id()).toJson())}};
  std::string line = "data: " + json::encode(m);
  std::string huge = "data: {\"from\":\"" + std::string((1 << 20) + 10, 'x') + "\"}";
  standin.script({{"path", "/v1/listen"}, {"lines", {line, huge, line}}});
  auto drained = run(drain(client().listen(io.get_executor())));
  EXPECT_FALSE(drained.error) << streamFailure(drained.error);
  EXPECT_EQ(drained.pairs.size(), 3u);
}

TEST_F(Signaling, AConsumerThatKeepsTakingGetsEveryPairOfAFlood) {
  // Far more than the queue holds, sent at once: the reader waits for the consumer, nothing is lost.
  auto peer = newIdentity();
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) {
    json::Value m = {{"from", std::to_string(100000 + i)},
                     {"envelope", base64::encode(offer(*peer, me->id(), std::to_string(i)).toJson())}};
    many.push_back("data: " + json::encode(m));
    many.push_back(": junk " + std::to_string(i));
  }
  standin.script({{"path", "/v1/listen"}, {"lines", many}});
  auto drained = run(drain(client().listen(io.get_executor())));
  EXPECT_FALSE(drained.error) << streamFailure(drained.error);
  ASSERT_EQ(drained.pairs.size(), 3001u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(drained.pairs[i + 1].first, std::to_string(100000 + i));
}

TEST_F(Signaling, TooManyPairsWaitingEndTheStreamWithAnError) {
  auto peer = newIdentity();
  json::Value m = {{"from", peer->id()}, {"envelope", base64::encode(offer(*peer, me->id()).toJson())}};
  std::vector<std::string> many(600, "data: " + json::encode(m));
  standin.script({{"path", "/v1/listen"}, {"lines", many}, {"end", false}});
  auto stream = client({.listenStall = 300ms}).listen(io.get_executor());
  // The consumer takes nothing until the reader gave up and closed the request.
  ASSERT_GT(closedAt(standin, 0), 0);
  auto drained = run(drain(std::move(stream)));
  EXPECT_EQ(drained.pairs.size(), ListenStream::kMaxWaiting);
  EXPECT_EQ(streamFailure(drained.error), "too many messages waiting for the listener");
}

TEST_F(Signaling, ABuildIsHashedSignedAndUploadedFromDisk) {
  const std::string bytes = crypto::randomBytes(3 * 1024 * 1024 + 5);
  home.writeFile("App.ipa", bytes);
  auto c = client();
  auto link = run(c.uploadBuild(home.path() / "App.ipa", "dev.app", "1.0 (7)", "My App"));
  EXPECT_TRUE(link.starts_with("itms-services://")) << link;
  auto record = last();
  EXPECT_TRUE(record["verified"].get<bool>()) << record.dump();
  EXPECT_EQ(record["url"], "/v1/builds?bundle=dev.app&version=1.0%20%287%29&title=My%20App");
  EXPECT_EQ(lines(record)[2], "/v1/builds?bundle=dev.app&version=1.0%20%287%29&title=My%20App");
  EXPECT_EQ(record["bodySha256"], crypto::sha256Hex(bytes));
  EXPECT_EQ(record["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(SignalingClient::buildPath("a/b", "é", "x&y=z~"),
            "/v1/builds?bundle=a%2Fb&version=%C3%A9&title=x%26y%3Dz~");
}

TEST_F(Signaling, AnUploadWithoutAnInstallLinkIsRefused) {
  home.writeFile("App.ipa", "ipa");
  auto c = client();
  struct Case {
    int status;
    std::string body;
  } cases[] = {{201, R"({"installUrl":"https://example.invalid/x"})"},
               {201, "not json"},
               {201, R"({"url":"x"})"},
               {413, R"({"error":"too_large"})"},
               {200, R"({"installUrl":"itms-services://x"})"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    standin.script({{"path", "/v1/builds"}, {"status", k.status}, {"body", k.body}});
    try {
      run(c.uploadBuild(home.path() / "App.ipa", "dev.app", "1", "t"));
      ADD_FAILURE() << "accepted";
    } catch (const ConnectError& e) {
      EXPECT_EQ(e, ConnectError::peerFailed("the build relay refused the upload (" + std::to_string(k.status) + ")"));
    }
  }
}

TEST_F(Signaling, AMissingBuildFailsWithTheFileSystemsErrorAndSendsNothing) {
  try {
    run(client().uploadBuild(home.path() / "none.ipa", "dev.app", "1", "t"));
    ADD_FAILURE() << "uploaded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(Signaling, ATwoGigabyteBuildIsHashedAsTheServiceHashesIt) {
  const auto file = home.path() / "big.ipa";
  {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{2} << 30), 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, (int64_t{2} << 30) - 3), 3);
    ::close(fd);
  }
  auto link = run(client().uploadBuild(file, "dev.app", "1", "big"));
  EXPECT_TRUE(link.starts_with("itms-services://"));
  auto record = last();
  EXPECT_EQ(record["bodyLength"], int64_t{2} << 30);
  // The service checked our signature over its own hash of what it received.
  EXPECT_TRUE(record["verified"].get<bool>());
  EXPECT_EQ(lines(record)[4], record["bodySha256"]);
}

}  // namespace
}  // namespace tarnwick
