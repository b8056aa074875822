// Pairing over Tailscale: the Serve settings read, the pairing link, the Tailscale search, and
// preparePair with a recording fake `tailscale` against a loopback stand-in of POST /v1/pair/code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"
#include "setup/SystemIntegration.hpp"
#include "support/FakeService.hpp"
#include "support/FakeTailscale.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using SI = SystemIntegration;

constexpr uint16_t kPort = 7317;

// The message of the IntegrationError `f` throws; "" when it throws none, the type when another.
template <class F>
std::string pairRefusal(F&& f) {
  try {
    f();
  } catch (const IntegrationError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

std::string nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(depth, ']'); }

TEST(InspectServe, ReadsWhoHoldsPort8443) {
  const std::string ours =
      R"({"TCP":{"8443":{"HTTPS":true}},"Web":{"desk.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:7317"}}}}})";
  struct Case {
    const char* name;
    std::string settings;
    std::optional<bool> expected;
  };
  std::vector<Case> cases = {
      {"nothing configured", "{}", std::nullopt},
      {"this service", ours, true},
      {"another port behind it",
       R"({"TCP":{"8443":{"HTTPS":true}},"Web":{"desk.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}}}})",
       false},
      {"TCP alone", R"({"TCP":{"8443":{"HTTPS":true}}})", false},
      {"two web entries",
       R"({"TCP":{"8443":{"HTTPS":true}},"Web":{"a.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:7317"}}},"b.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:7317"}}}}})",
       false},
      {"web entry without TCP", R"({"Web":{"desk.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:7317"}}}}})",
       false},
      {"HTTPS not true",
       R"({"TCP":{"8443":{"HTTPS":false}},"Web":{"desk.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:7317"}}}}})",
       false},
      {"port 443 only",
       R"({"TCP":{"443":{"HTTPS":true}},"Web":{"desk.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:7317"}}}}})",
       std::nullopt},
      {"foreground two objects deep", R"({"TCP":{},"Web":{},"Foreground":{"s1":{"Web":{"desk.ts.net:8443":{}}}}})",
       false},
      {"foreground on another port", R"({"Foreground":{"s1":{"TCP":{"443":{}}}}})", std::nullopt},
      {"foreground list is not searched", R"({"Foreground":{"s1":[{"8443":{}}]}})", std::nullopt},
      {"funnel off", ours.substr(0, ours.size() - 1) + R"(,"AllowFunnel":{"desk.ts.net:8443":false}})", true},
      {"funnel on", ours.substr(0, ours.size() - 1) + R"(,"AllowFunnel":{"desk.ts.net:8443":true}})", false},
      {"funnel with a non-boolean is passed over",
       ours.substr(0, ours.size() - 1) + R"(,"AllowFunnel":{"desk.ts.net:8443":true,"x":"yes"}})", true},
      {"proxy no string",
       R"({"TCP":{"8443":{"HTTPS":true}},"Web":{"desk.ts.net:8443":{"Handlers":{"/":{"Proxy":7317}}}}})", false},
  };
  for (const Case& c : cases) {
    std::optional<bool> got;
    const std::string failed = pairRefusal([&] { got = SI::inspectServe(c.settings, kPort); });
    EXPECT_EQ(failed, "") << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(InspectServe, RefusesSettingsOfTheWrongShape) {
  const std::string unreadable(SI::kServeUnreadable);
  struct Case {
    const char* name;
    std::string settings;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"TCP as a list", R"({"TCP":[{"8443":{}}]})", unreadable},
      {"Web as a list", R"({"Web":[]})", unreadable},
      {"Foreground as text", R"({"Foreground":"8443"})", unreadable},
      {"AllowFunnel as a number", R"({"AllowFunnel":1})", unreadable},
      {"a list at the top", "[]", unreadable},
      {"text at the top", "\"{}\"", unreadable},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pairRefusal([&] { SI::inspectServe(c.settings, kPort); }), c.expected) << c.name;
  // Not JSON at all, or nested past what the parser takes: the parser's own error.
  for (const std::string& bad :
       {std::string("warning: client version != tailscaled\n{}"), std::string(""), "{\"TCP\":" + nested(600) + "}"})
    EXPECT_TRUE(pairRefusal([&] { SI::inspectServe(bad, kPort); }).starts_with("other: ")) << bad.substr(0, 40);
  // Deep objects are searched without harm.
  std::string deep;
  for (int i = 0; i < 500; ++i) deep += "{\"k\":";
  deep += "{\"x:8443\":1}" + std::string(500, '}');
  EXPECT_EQ(SI::inspectServe("{\"Foreground\":" + deep + "}", kPort), std::optional<bool>(false));
}

TEST(PairingURL, EncodesTheLinkAndChecksTheName) {
  Config config;
  config.name = "Ana's Mac mini";
  auto url = SI::pairingURL(config, "desk.tail-1.ts.net.", "7QK-42M_~x");
  EXPECT_EQ(url.service, "https://desk.tail-1.ts.net:8443");
  EXPECT_EQ(url.link, "mirrow://pair?u=https%3A%2F%2Fdesk.tail-1.ts.net%3A8443&c=7QK-42M_~x&n=Ana%27s%20Mac%20mini");
  config.name = "\U0001F680 & =";
  EXPECT_EQ(SI::pairingURL(config, "..a.ts.net..", "c/d").link,
            "mirrow://pair?u=https%3A%2F%2Fa.ts.net%3A8443&c=c%2Fd&n=%F0%9F%9A%80%20%26%20%3D");
  for (const char* bad :
       {"", ".", "...", "desk_1.ts.net", "desk 1.ts.net", "d\u00e9sk.ts.net", "desk.ts.net/x", "desk.ts.net:8443"})
    EXPECT_EQ(pairRefusal([&] { SI::pairingURL(config, bad, "c"); }), SI::kInvalidDNSName) << bad;
}

TEST(PairPresentation, EncodesItsKeysSorted) {
  PairPresentation p{"https://a.ts.net:8443", "7QK", "mirrow://pair?u=x", *Date::parseIso("2026-12-19T10:00:00Z")};
  EXPECT_EQ(
      json::encode(p),
      R"({"code":"7QK","expiresAt":"2026-12-19T10:00:00Z","link":"mirrow:\/\/pair?u=x","url":"https:\/\/a.ts.net:8443"})");
  EXPECT_EQ(json::decode<PairPresentation>(json::encode(p)), p);
}

TEST(TailscaleExecutable, SearchesTheAbsoluteFoldersOfPATHInOrder) {
  test::TempHome home;
  const fs::path h = home.path();
  test::writeProgram(h / "first" / "tailscale", "#!/bin/sh\n");
  test::writeProgram(h / "second" / "tailscale", "#!/bin/sh\n");
  fs::create_directories(h / "plain");
  files::atomicWrite(h / "plain" / "tailscale", "not executable", 0644);
  fs::create_directories(h / "folder" / "tailscale");
  test::writeProgram(h / "relative" / "tailscale", "#!/bin/sh\n");
  const std::string f = (h / "first").string(), s = (h / "second").string();
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string expected;  // "" for the refusal
  };
  std::vector<Case> cases = {
      {"first folder", f + ":" + s, f + "/tailscale"},
      {"empty entries skipped", "::" + s + ":", s + "/tailscale"},
      {"not executable, a folder", (h / "plain").string() + ":" + (h / "folder").string() + ":" + s, s + "/tailscale"},
      {"relative entries skipped", "relative:./relative:" + s, s + "/tailscale"},
      {"relative only", "relative", ""},
      {"no PATH", std::nullopt, ""},
  };
  const fs::path was = fs::current_path();
  fs::current_path(h);
  for (const Case& c : cases) {
    std::string got;
    const std::string failed = pairRefusal([&] { got = SI::tailscaleExecutable(c.path); });
    if (c.expected.empty())
      EXPECT_EQ(failed, SI::kInstallTailscale) << c.name;
    else
      EXPECT_EQ(got, c.expected) << c.name << failed;
  }
  fs::current_path(was);
}

const std::string kStatusCall = "serve status --json";
const std::string kDNSCall = "status --json";
const std::string kServeCall = "serve --bg --https=8443 http://127.0.0.1:7317";

struct Stand {
  test::TempHome home;
  test::FakeTailscale tailscale{home.path() / "bin"};
  std::optional<test::FakeService> service;
  test::ClosedPort closed;
  Config config;

  explicit Stand(test::FakeService::Reply reply) {
    service.emplace(std::move(reply));
    configure(service->port());
  }
  Stand() { configure(static_cast<uint16_t>(closed.port())); }  // nothing listens: refused
  void configure(uint16_t apiPort) {
    test::writeConfig(home, apiPort);
    // Extra keys must survive the public address being saved.
    auto v = json::parse(home.readFile(".tarnwick/config.json"));
    v["extra"] = {{"kept", true}};
    home.writeFile(".tarnwick/config.json", json::encode(v));
    config = Config::load(home.path());
  }
  // preparePair as the command runs it, with the service's port taken as 7317 for Tailscale.
  PairPresentation prepare() {
    Config shown = config;
    shown.port = kPort;
    ServiceClient client(config);
    return SI::preparePair(shown, client, home.path(), tailscale.program());
  }
};

std::string codeAnswer(const std::string& body) { return test::FakeService::answer(200, body); }

TEST(PreparePair, PublishesAFreePortAsksForACodeAndSavesTheAddress) {
  Stand stand([](const test::Seen& s) {
    return codeAnswer(s.method == "POST" && s.target == "/v1/pair/code"
                          ? R"({"code":"7QK-42M","expiresAt":"2026-12-19T10:10:00Z"})"
                          : "{}");
  });
  // A warning on standard error spoils nothing: only standard output is read.
  stand.tailscale.set("status.err", "Warning: client version \"1.2\" != tailscaled server version \"1.4\"\n");
  stand.tailscale.set("serve-status.err", "Warning: something\n");
  const PairPresentation p = stand.prepare();
  EXPECT_EQ(p.url, "https://desk.tail1234.ts.net:8443");
  EXPECT_EQ(p.code, "7QK-42M");
  EXPECT_EQ(p.link, "mirrow://pair?u=https%3A%2F%2Fdesk.tail1234.ts.net%3A8443&c=7QK-42M&n=Desk");
  EXPECT_EQ(p.expiresAt.iso(), "2026-12-19T10:10:00Z");
  EXPECT_EQ(stand.tailscale.calls(), (std::vector<std::string>{kStatusCall, kDNSCall, kServeCall}));
  auto seen = stand.service->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/pair/code");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer " + test::kToken);
  const fs::path file = stand.home.state() / "config.json";
  auto saved = json::parse(*files::read(file));
  EXPECT_EQ(saved.value("publicURL", ""), "https://desk.tail1234.ts.net:8443");
  EXPECT_EQ(saved["extra"], json::Value({{"kept", true}}));
  EXPECT_EQ(saved.value("name", ""), "Desk");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PreparePair, AlreadyPublishedRunsNoServeCommandAndACodeWithoutExpiryGetsTenMinutes) {
  Stand stand([](const test::Seen&) { return codeAnswer(R"({"code":"ABC"})"); });
  stand.tailscale.set(
      "serve-status.out",
      R"({"TCP":{"8443":{"HTTPS":true}},"Web":{"desk.tail1234.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:7317"}}}}})");
  const Date before = SystemClock().now();
  const PairPresentation p = stand.prepare();
  const Date after = SystemClock().now();
  EXPECT_EQ(stand.tailscale.calls(), (std::vector<std::string>{kStatusCall, kDNSCall}));
  EXPECT_GE(p.expiresAt, before.addingSeconds(600));
  EXPECT_LE(p.expiresAt, after.addingSeconds(600));
}

TEST(PreparePair, RefusalsBeforeServeChangeNothing) {
  const std::string any = "";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // fake's answer files
    std::string expected;                                    // the refusal; "other: …" prefix for a parser's
    std::vector<std::string> calls;
    bool asked;  // whether the code was asked for
  };
  const std::vector<std::string> first{kStatusCall};
  const std::vector<std::string> both{kStatusCall, kDNSCall};
  std::vector<Case> cases = {
      {"serve status fails", {{"serve-status.exit", "1"}}, std::string(SI::kServeUnreadable), first, false},
      {"serve status is no JSON", {{"serve-status.out", "oops"}}, "other: ", first, false},
      {"serve status of lists",
       {{"serve-status.out", R"({"TCP":[]})"}},
       std::string(SI::kServeUnreadable),
       first,
       false},
      {"port taken",
       {{"serve-status.out", R"({"TCP":{"8443":{"HTTPS":true}}})"}},
       std::string(SI::kPortTaken),
       first,
       false},
      {"status fails", {{"status.exit", "1"}}, std::string(SI::kNoDNSName), both, false},
      {"status is no JSON", {{"status.out", "Tailscale is stopped."}}, "other: ", both, false},
      {"no Self", {{"status.out", R"({"BackendState":"NeedsLogin"})"}}, std::string(SI::kNoDNSName), both, false},
      {"Self no object", {{"status.out", R"({"Self":[]})"}}, std::string(SI::kNoDNSName), both, false},
      {"DNSName no text", {{"status.out", R"({"Self":{"DNSName":7}})"}}, std::string(SI::kNoDNSName), both, false},
      {"status a list", {{"status.out", "[]"}}, std::string(SI::kNoDNSName), both, false},
      {"DNS name only dots",
       {{"status.out", R"({"Self":{"DNSName":"..."}})"}},
       std::string(SI::kInvalidDNSName),
       both,
       false},
      {"DNS name with an underscore",
       {{"status.out", R"({"Self":{"DNSName":"my_mac.ts.net."}})"}},
       std::string(SI::kInvalidDNSName),
       both,
       false},
      {"DNS name with a space",
       {{"status.out", R"({"Self":{"DNSName":"my mac.ts.net."}})"}},
       std::string(SI::kInvalidDNSName),
       both,
       false},
      {"DNS name not ASCII",
       {{"status.out", R"({"Self":{"DNSName":"m\u00e4c.ts.net."}})"}},
       std::string(SI::kInvalidDNSName),
       both,
       false},
      // A tailnet outside ".ts.net" is refused before Serve is changed, not after.
      {"DNS name outside ts.net",
       {{"status.out", R"({"Self":{"DNSName":"desk.example.com."}})"}},
       std::string(SI::kInvalidDNSName),
       both,
       false},
  };
  for (const Case& c : cases) {
    Stand stand([](const test::Seen&) { return codeAnswer(R"({"code":"ABC"})"); });
    for (const auto& [name, text] : c.files) stand.tailscale.set(name, text);
    const std::string got = pairRefusal([&] { stand.prepare(); });
    if (c.expected == "other: ")
      EXPECT_TRUE(got.starts_with("other: ")) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(stand.tailscale.calls(), c.calls) << c.name;
    EXPECT_EQ(stand.service->seen().size(), c.asked ? 1u : 0u) << c.name;
    EXPECT_FALSE(json::parse(*files::read(stand.home.state() / "config.json")).contains("publicURL")) << c.name;
  }
}

TEST(PreparePair, FailuresOfTheServiceAndOfServeAreReported) {
  const std::string unauthorized =
      "The Tarnwick service rejected the saved credentials. Check ~/.tarnwick/config.json.";
  {
    Stand stand([](const test::Seen&) { return test::FakeService::answer(401, R"({"error":"unauthorized"})"); });
    EXPECT_EQ(pairRefusal([&] { stand.prepare(); }), "other: " + unauthorized);
    EXPECT_EQ(stand.tailscale.calls(), (std::vector<std::string>{kStatusCall, kDNSCall}));
  }
  {
    Stand stand;
    EXPECT_EQ(pairRefusal([&] { stand.prepare(); }),
              "other: The Tarnwick service isn't running. Start it with: tarnwick install-service");
    EXPECT_EQ(stand.tailscale.calls(), (std::vector<std::string>{kStatusCall, kDNSCall}));
  }
  {
    Stand stand([](const test::Seen&) { return codeAnswer(R"({"expiresAt":"2026-12-19T10:10:00Z"})"); });
    EXPECT_TRUE(pairRefusal([&] { stand.prepare(); }).starts_with("other: "));
    EXPECT_EQ(stand.tailscale.calls(), (std::vector<std::string>{kStatusCall, kDNSCall}));
  }
  struct Case {
    const char* name;
    std::string err;
    std::string expected;
  };
  const std::string failed(SI::kServeFailed);
  for (const Case& c : std::vector<Case>{
           {"serve fails", "error: something else\n", failed},
           {"no operator rights", "Access denied: serve config denied\nUse 'sudo tailscale serve'\n",
            failed + "\n" + std::string(SI::kOperatorLine)},
       }) {
    Stand stand([](const test::Seen&) { return codeAnswer(R"({"code":"ABC"})"); });
    stand.tailscale.set("serve-bg.exit", "1");
    stand.tailscale.set("serve-bg.err", c.err);
    EXPECT_EQ(pairRefusal([&] { stand.prepare(); }), c.expected) << c.name;
    EXPECT_EQ(stand.tailscale.calls(), (std::vector<std::string>{kStatusCall, kDNSCall, kServeCall})) << c.name;
    EXPECT_FALSE(json::parse(*files::read(stand.home.state() / "config.json")).contains("publicURL")) << c.name;
  }
}

TEST(PreparePair, AHangingTailscaleIsStoppedAtTheLimit) {
  Stand stand([](const test::Seen&) { return codeAnswer(R"({"code":"ABC"})"); });
  stand.tailscale.set("status.hang", "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pairRefusal([&] { stand.prepare(); }), SI::kNoDNSName);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, SI::kPairRunnerLimit - 0.5);
  EXPECT_LT(seconds, SI::kPairRunnerLimit + 10);
  EXPECT_EQ(stand.service->seen().size(), 0u);
}

TEST(PreparePair, ATailscaleThatCannotStartIsReported) {
  Stand stand([](const test::Seen&) { return codeAnswer(R"({"code":"ABC"})"); });
  ServiceClient client(stand.config);
  EXPECT_EQ(pairRefusal([&] {
              SI::preparePair(stand.config, client, stand.home.path(),
                              (stand.home.path() / "none" / "tailscale").string());
            }),
            "Could not run tailscale. Check that it is installed.");
}

// The command line: `pair` prints the text exactly, `pair --json` the presentation, each through the
// PATH's tailscale.
TEST(PairCommand, PrintsTheTextAndTheJSON) {
  test::TempHome home;
  test::FakeTailscale tailscale(home.path() / "bin");
  test::FakeService service([](const test::Seen&) {
    return test::FakeService::answer(200, R"({"code":"7QK-42M","expiresAt":"2026-12-19T10:10:00Z"})");
  });
  test::writeConfig(home, service.port());
  test::RunOptions o;
  o.env = {{"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"}, {"HOME", home.path().string()}};
  const std::string serve = "serve --bg --https=8443 http://127.0.0.1:" + std::to_string(service.port());

  auto json = test::runTarnwick({"pair", "--json"}, o);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"code\":\"7QK-42M\",\"expiresAt\":\"2026-12-19T10:10:00Z\",\"link\":\"mirrow:\\/\\/pair?u="
            "https%3A%2F%2Fdesk.tail1234.ts.net%3A8443&c=7QK-42M&n=Desk\",\"url\":\"https:\\/\\/"
            "desk.tail1234.ts.net:8443\"}\n");
  EXPECT_EQ(tailscale.calls(), (std::vector<std::string>{kStatusCall, kDNSCall, serve}));

  auto text = test::runTarnwick({"pair"}, o);
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string link = "mirrow://pair?u=https%3A%2F%2Fdesk.tail1234.ts.net%3A8443&c=7QK-42M&n=Desk";
  EXPECT_EQ(text.out, "Scan this code with Tarnwick on your phone:\n" + SI::qrTerminal(link) +
                          "\nhttps://desk.tail1234.ts.net:8443\n7QK-42M\nOr type this code in Tarnwick. It works "
                          "once, for 10 minutes.\n");
  EXPECT_EQ(text.err, "");

  // Refusals reach standard error word for word, status 1.
  tailscale.set("serve-status.out", R"({"TCP":{"8443":{}}})");
  auto taken = test::runTarnwick({"pair"}, o);
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.out, "");
  EXPECT_EQ(taken.err, std::string(SI::kPortTaken) + "\n");
  o.env["PATH"] = "/usr/bin:/bin";
  auto missing = test::runTarnwick({"pair", "--json"}, o);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, std::string(SI::kInstallTailscale) + "\n");
}

}  // namespace
}  // namespace tarnwick
