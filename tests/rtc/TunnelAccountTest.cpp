// The tunnel's account side in this program's private network namespace: the composed service on
// webrtcbin at the signaling and account stand-in, signed in to an account; our dialling phone on
// webrtcbin, a phone of the same account. It pairs without a code, passes through the relay servers
// the account hands out (a real coturn behind the stand-in's TURN answer), and reaches only the site
// ports the site watcher allows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Actor.hpp"
#include "base/Json.hpp"
#include "connect/AccountClient.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "connect/GstRtc.hpp"
#include "connect/PeerStore.hpp"
#include "connect/PhoneConnection.hpp"
#include "connect/PhoneEndpoint.hpp"
#include "connect/RtcContext.hpp"
#include "connect/SignalingClient.hpp"
#include "projects/Sites.hpp"
#include "support/Await.hpp"
#include "support/Children.hpp"
#include "support/ConnectService.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct PhoneLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  ~PhoneLoop() {
    work.reset();
    io.stop();
    runner.join();
  }
};

bool listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A phone of the account "dev@example.com", dialling the composed service's tunnel.
struct AccountPhone {
  explicit AccountPhone(test::ConnectService& s, const std::string& email = "dev@example.com") {
    const std::string file = "phone-identity-" + email;
    std::string why;
    auto rtc = makeGstRtc(&why);
    if (!rtc) throw std::runtime_error(why);
    context = std::make_shared<RtcContext>(std::move(rtc));
    identity = std::make_shared<const DeviceIdentity>(DeviceIdentity::load(s.home().path() / file));
    client = std::make_shared<const SignalingClient>(s.standin().base(), identity, pool.executor());
    AccountClient account(s.standin().base(), identity, pool.executor());
    test::await(loop.io.get_executor(), account.requestCode(email));
    auto code = s.standin().control("GET", "codes").at(email).get<std::string>();
    test::await(loop.io.get_executor(), account.verify(email, code, "iphone", "Anna's iPhone"));
    relays = test::await(loop.io.get_executor(), account.turn());
    auto direct = s.direct();
    mac = PhoneEndpoint::Mac{direct->identity().id(), direct->identity().publicKey()};
  }
  std::shared_ptr<PhoneConnection> dial(PhoneEndpoint::Dial d, std::vector<std::string> ice = {}) {
    PhoneEndpoint endpoint(context, identity, PhoneEndpoint::Signaling::of(client), mac, std::move(ice),
                           loop.io.get_executor());
    return test::await(loop.io.get_executor(), endpoint.connect(d));
  }

  BlockingPool pool{2};
  PhoneLoop loop;
  std::shared_ptr<RtcContext> context;
  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<const SignalingClient> client;
  std::vector<std::string> relays;
  PhoneEndpoint::Mac mac;
};

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

PhoneEndpoint::Dial introduce(bool relayOnly = false) {
  PhoneEndpoint::Dial d;
  d.introduce = true;
  d.timeout = 20s;
  d.relayOnly = relayOnly;
  return d;
}

}  // namespace

TEST(TunnelAccount, APhoneOfTheAccountIsPairedWithoutACode) {
  test::ConnectService s(
      test::ConnectService::Options{.ice = {}, .webrtcbin = true, .accountEmail = "dev@example.com"});
  AccountPhone phone(s);
  auto connection = phone.dial(introduce());
  ASSERT_NE(connection, nullptr);
  auto pinned = s.direct()->peers()->all();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].id, phone.identity->id());
  EXPECT_TRUE(anyLineHas(s.direct()->status().recent, "paired " + phone.identity->id().substr(0, 8)));
  connection->close();

  // A phone of another account is not let in.
  AccountPhone stranger(s, "else@example.com");
  PhoneEndpoint::Dial quick = introduce();
  quick.timeout = 5s;
  EXPECT_THROW(stranger.dial(quick), std::exception);
  EXPECT_TRUE(anyLineHas(s.direct()->status().recent, "rejected " + stranger.identity->id().substr(0, 8)));
  EXPECT_EQ(s.direct()->peers()->all().size(), 1u);
}

TEST(TunnelAccount, TheAccountsRelayServersCarryARelayOnlyPhone) {
  test::TempHome scratch;
  const int turnPort = test::freePort();
  test::Child coturn(
      "/usr/bin/turnserver",
      {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
       "--listening-port=" + std::to_string(turnPort), "--use-auth-secret", "--static-auth-secret=turn-secret",
       "--realm=tarnwick.test", "--allow-loopback-peers", "--no-tls", "--no-dtls", "--no-cli", "--min-port=40000",
       "--max-port=40100", "--pidfile=" + (scratch.path() / "turn.pid").string(),
       "--log-file=" + (scratch.path() / "turn.log").string(), "--simple-log"},
      scratch.path());
  ASSERT_TRUE(test::eventually([&] { return listening(turnPort); }, 10s)) << "turnserver did not start";
  json::Value turn{{"secret", "turn-secret"},
                   {"ttl", 3600},
                   {"user", "tarnwick"},
                   {"urls", {"turn:127.0.0.1:" + std::to_string(turnPort) + "?transport=udp"}}};
  test::ConnectService s(test::ConnectService::Options{
      .ice = {}, .webrtcbin = true, .standinConfig = json::Value{{"turn", turn}}, .accountEmail = "dev@example.com"});
  auto direct = s.direct();
  ASSERT_TRUE(
      test::eventually([&] { return anyLineHas(direct->status().recent, "relay ready (1 relay addresses)"); }, 10s));
  auto ice = direct->iceServers();
  ASSERT_EQ(ice.size(), 1u);
  EXPECT_TRUE(ice[0].starts_with("turn:") &&
              ice[0].ends_with("@127.0.0.1:" + std::to_string(turnPort) + "?transport=udp"))
      << ice[0];

  AccountPhone phone(s);
  ASSERT_EQ(phone.relays.size(), 1u);
  auto connection = phone.dial(introduce(true), phone.relays);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(test::eventually(
      [&] { return anyLineHas(direct->status().recent, "relay \u00B7 phone seen at relay IPv4 127.0.x.x"); }, 10s))
      << json::encode(json::Value(direct->status().recent));
  connection->close();
}

namespace {

// The test program's own name as the process table shows it (the name of its first thread), put
// back at the end of the scope.
class ProcessName {
 public:
  explicit ProcessName(const std::string& name) {
    ::prctl(PR_GET_NAME, before_);
    ::prctl(PR_SET_NAME, name.c_str());
  }
  ~ProcessName() { ::prctl(PR_SET_NAME, before_); }

 private:
  char before_[17] = {};
};

// A GET of "/hello.txt" through a site channel of the phone's connection: the status, 0 when the
// channel was refused.
int siteStatus(PhoneConnection& connection, int port) {
  test::Client client(connection.localPort(static_cast<uint16_t>(port)));
  auto reply = client.request("GET", "/hello.txt", std::nullopt, std::nullopt, 5);
  return reply.status;
}

}  // namespace

// The service's own site listing decides which ports a phone reaches: a server found by discovery
// (once it has been seen, within a pass of the watch) and a saved link to this computer, not a saved
// link elsewhere, not a server that is no development server, not the service's own port, and not a
// server once it is gone.
TEST(TunnelAccount, ASiteChannelReachesTheServersTheServicesListingAllows) {
  // Named like a development server, this program (the service runs in it) would have its own port
  // discovered and probed like any other's: only the own-port rule keeps it out.
  ProcessName named("tunnel-server");
  test::TempHome sites;
  sites.writeFile("www/hello.txt", "hello from the site\n");
  // The same Python under a name that is no development server's: never discovered.
  fs::create_symlink("/usr/bin/python3", sites.path() / "gopher");
  auto python = [&](const std::string& name, int port) {
    const fs::path program = name == "gopher" ? sites.path() / "gopher" : fs::path("/usr/bin/python3");
    return std::make_unique<test::Child>(
        program, std::vector<std::string>{name, "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)},
        sites.path() / "www");
  };
  test::ConnectService s(
      test::ConnectService::Options{.ice = {}, .webrtcbin = true, .accountEmail = "dev@example.com"});
  auto direct = s.direct();
  const int own = s.port();
  auto candidates = sites::candidates(Sites::scanListeners(::getuid()));
  ASSERT_TRUE(std::any_of(candidates.begin(), candidates.end(), [&](const auto& l) { return l.port == own; }))
      << "the service's port is no candidate of discovery";
  // The first pass has run once the signaling stand-in (a Node server) is allowed.
  ASSERT_TRUE(test::eventually([&] { return direct->allowsSitePort(static_cast<uint16_t>(s.standin().port())); }, 15s));

  const int found = test::freePort(), savedHere = test::freePort(), savedElsewhere = test::freePort();
  auto save = [&](const std::string& id, const std::string& url) {
    auto r = s.api().post("/v1/sites", json::encode(json::Value{{"id", id}, {"name", id}, {"url", url}}), s.master());
    ASSERT_EQ(r.status, 201) << r.body;
  };
  save("here", "http://localhost:" + std::to_string(savedHere) + "/");
  save("elsewhere", "https://example.com:" + std::to_string(savedElsewhere) + "/");
  auto discovered = python("python3", found);
  auto here = python("gopher", savedHere);
  auto elsewhere = python("gopher", savedElsewhere);
  ASSERT_TRUE(
      test::eventually([&] { return listening(found) && listening(savedHere) && listening(savedElsewhere); }, 10s));
  auto ready = std::chrono::steady_clock::now();
  // One pass of the watch (10 s) and a scan later at the most.
  ASSERT_TRUE(test::eventually(
      [&] {
        return direct->allowsSitePort(static_cast<uint16_t>(found)) &&
               direct->allowsSitePort(static_cast<uint16_t>(savedHere));
      },
      15s))
      << "not allowed after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - ready).count()
      << " s";

  AccountPhone phone(s);
  auto connection = phone.dial(introduce());
  ASSERT_NE(connection, nullptr);
  test::Client reached(connection->localPort(static_cast<uint16_t>(found)));
  auto page = reached.get("/hello.txt", std::nullopt);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "hello from the site\n");
  struct Case {
    const char* what;
    int port;
    int status;
  };
  const Case cases[] = {
      {"a saved link to this computer", savedHere, 200},
      {"a saved link elsewhere", savedElsewhere, 0},
      {"the service's own port", own, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direct->allowsSitePort(static_cast<uint16_t>(c.port)), c.status == 200) << c.what;
    EXPECT_EQ(siteStatus(*connection, c.port), c.status) << c.what;
  }

  // The discovered server stops and a program that is no development server takes its port: within a
  // pass the port is closed to the phone again.
  discovered.reset();
  auto successor = python("gopher", found);
  ASSERT_TRUE(test::eventually([&] { return listening(found); }, 10s));
  EXPECT_TRUE(test::eventually([&] { return !direct->allowsSitePort(static_cast<uint16_t>(found)); }, 15s));
  EXPECT_EQ(siteStatus(*connection, found), 0);
  EXPECT_FALSE(direct->allowsSitePort(static_cast<uint16_t>(own)));
  connection->close();
}
