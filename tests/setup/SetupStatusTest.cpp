// `setup-status` through the real executable: a stand-in for tailscale on the PATH (or inside the
// app folder), a stand-in for the service (or the real one), and the files the report looks at.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "platform/LaunchAgent.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Prints $HOME/tailscale.out on standard output and $HOME/tailscale.err on standard error, logs its
// arguments, sleeps $HOME/tailscale.sleep seconds and exits with $HOME/tailscale.status.
constexpr const char* kFakeTailscale = R"SH(#!/bin/sh
printf '%s\n' "$*" >> "$HOME/tailscale.log"
[ -f "$HOME/tailscale.sleep" ] && sleep "$(cat "$HOME/tailscale.sleep")"
[ -f "$HOME/tailscale.err" ] && cat "$HOME/tailscale.err" >&2
[ -f "$HOME/tailscale.out" ] && cat "$HOME/tailscale.out"
[ -f "$HOME/tailscale.status" ] && exit "$(cat "$HOME/tailscale.status")"
exit 0
)SH";

std::string tailscaleStatus(const std::string& state, const std::string& dnsName) {
  return R"({"BackendState":")" + state + R"(","Self":{"DNSName":")" + dnsName +
         R"(","HostName":"mac"},"Version":"1.76"})";
}

class SetupStatusTest : public ::testing::Test {
 public:
  void SetUp() override { fs::create_directories(home.path() / "bin"); }

  void tailscaleOnPath() const { files::atomicWrite(home.path() / "bin" / "tailscale", kFakeTailscale, 0755); }
  void tailscaleApp(bool executable = true) const {
    fs::path inside = home.path() / "Applications" / "Tailscale.app" / "Contents" / "MacOS";
    fs::create_directories(inside);
    files::atomicWrite(inside / "Tailscale", kFakeTailscale, executable ? 0755 : 0644);
  }
  void prints(const std::string& out, const std::string& err = "", int status = 0) const {
    home.writeFile("tailscale.out", out);
    if (!err.empty()) home.writeFile("tailscale.err", err);
    if (status != 0) home.writeFile("tailscale.status", std::to_string(status));
  }
  void config(int port, const std::optional<std::string>& publicURL = std::nullopt) const {
    json::Value c = json::Value::object();
    c["token"] = test::kToken;
    c["port"] = port;
    c["name"] = "Desk";
    c["buildSecret"] = "0123456789abcdef0123456789abcdef";
    if (publicURL) c["publicURL"] = *publicURL;
    home.writeFile(".tarnwick/config.json", json::encode(c));
  }
  void phonesFile(size_t count) const {
    json::Value list = json::Value::array();
    for (size_t i = 0; i < count; ++i) list.push_back({{"id", std::to_string(i)}, {"name", "Phone"}});
    home.writeFile(".tarnwick/phones.json", json::encode(list));
  }

  test::Ran status(bool asJson = true) const {
    test::RunOptions o;
    o.env["HOME"] = home.path().string();
    o.env["PATH"] = (home.path() / "bin").string() + ":/usr/bin:/bin";
    o.env["TARNWICK_APPLICATIONS"] = (home.path() / "Applications").string();
    o.unset = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME"};
    o.limit = 60;
    std::vector<std::string> args{"setup-status"};
    if (asJson) args.push_back("--json");
    return test::runTarnwick(args, o);
  }
  json::Value report() const {
    auto r = status();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto value = json::tryParse(r.out);
    EXPECT_TRUE(value && value->is_object()) << r.out;
    return value ? *value : json::Value::object();
  }

  test::TempHome home;
  // A port where nothing listens: the service is down.
  test::ClosedPort down;
  int downPort() const { return down.port(); }
};

TEST_F(SetupStatusTest, TailscaleAsTheReportSeesIt) {
  struct Case {
    const char* name;
    std::function<void(SetupStatusTest&)> arrange;
    json::Value tailscale;
  };
  const json::Value off = {{"installed", false}, {"running", false}, {"signedIn", false}};
  const json::Value installedOff = {{"installed", true}, {"running", false}, {"signedIn", false}};
  const json::Value on = {{"installed", true}, {"running", true}, {"signedIn", true}, {"dnsName", "mac.tail1.ts.net"}};
  std::vector<Case> cases = {
      {"missing", [](auto&) {}, off},
      {"the app only, with its program",
       [](auto& t) {
         t.tailscaleApp();
         t.prints(tailscaleStatus("Running", "mac.tail1.ts.net."));
       },
       on},
      {"the app only, its program not executable",
       [](auto& t) {
         t.tailscaleApp(false);
         t.prints(tailscaleStatus("Running", "mac.tail1.ts.net."));
       },
       installedOff},
      {"the Linux daemon only",
       [](auto& t) { files::atomicWrite(t.home.path() / "bin" / "tailscaled", "#!/bin/sh\nexit 0\n", 0755); },
       installedOff},
      {"on the PATH, running",
       [](auto& t) {
         t.tailscaleOnPath();
         t.prints(tailscaleStatus("Running", ".mac.tail1.ts.net."));
       },
       on},
      {"stopped",
       [](auto& t) {
         t.tailscaleOnPath();
         t.prints(tailscaleStatus("Stopped", "mac.tail1.ts.net."));
       },
       {{"installed", true}, {"running", false}, {"signedIn", true}, {"dnsName", "mac.tail1.ts.net"}}},
      {"running in lower case",
       [](auto& t) {
         t.tailscaleOnPath();
         t.prints(tailscaleStatus("running", ""));
       },
       installedOff},
      {"a DNS name of dots",
       [](auto& t) {
         t.tailscaleOnPath();
         t.prints(tailscaleStatus("Running", "..."));
       },
       {{"installed", true}, {"running", true}, {"signedIn", false}}},
      {"warnings on standard error",
       [](auto& t) {
         t.tailscaleOnPath();
         t.prints(tailscaleStatus("Running", "mac.tail1.ts.net"),
                  "Warning: client version \"1.76\" != tailscaled server version \"1.74\"\n");
       },
       on},
      {"output that is no JSON",
       [](auto& t) {
         t.tailscaleOnPath();
         t.prints("Warning: something\n" + tailscaleStatus("Running", "mac.tail1.ts.net"));
       },
       installedOff},
      {"a failing status",
       [](auto& t) {
         t.tailscaleOnPath();
         t.prints(tailscaleStatus("Running", "mac.tail1.ts.net"), "", 1);
       },
       installedOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from a clean slate.
    for (const char* left : {"bin/tailscale", "bin/tailscaled", "tailscale.out", "tailscale.err", "tailscale.status"})
      fs::remove(home.path() / left);
    fs::remove_all(home.path() / "Applications");
    config(downPort());
    c.arrange(*this);
    auto r = report();
    EXPECT_EQ(r["tailscale"], c.tailscale) << r.dump();
  }
}

TEST_F(SetupStatusTest, TailscalesStatusIsAskedOnceAsJSON) {
  tailscaleOnPath();
  prints(tailscaleStatus("Running", "mac.tail1.ts.net"));
  config(downPort());
  report();
  EXPECT_EQ(home.readFile("tailscale.log"), "status --json\n");
}

TEST_F(SetupStatusTest, AHungTailscaleIsStoppedAtItsLimit) {
  tailscaleOnPath();
  prints(tailscaleStatus("Running", "mac.tail1.ts.net"));
  home.writeFile("tailscale.sleep", "60");
  config(downPort());
  auto r = status();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.seconds, 30);
  auto value = json::parse(r.out);
  EXPECT_EQ(value["tailscale"], (json::Value{{"installed", true}, {"running", false}, {"signedIn", false}}));
}

TEST_F(SetupStatusTest, AServiceThatIsDownCountsThePhonesInTheFile) {
  config(downPort());
  phonesFile(2);
  auto r = report();
  EXPECT_EQ(r["service"], (json::Value{{"installed", false}, {"running", false}}));
  EXPECT_EQ(r["phones"], 2);
  EXPECT_FALSE(r.contains("publicURL")) << r.dump();
  ASSERT_TRUE(r["agents"].is_array());
  EXPECT_EQ(r["agents"].size(), 4u);
}

TEST_F(SetupStatusTest, TheThreeLines) {
  tailscaleOnPath();
  prints(tailscaleStatus("Running", "mac.tail1.ts.net"));
  config(downPort());
  phonesFile(2);
  auto r = status(false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Tailscale: running\nTarnwick service: not running\nPhones: 2\n");
}

TEST_F(SetupStatusTest, AnsweredByTheService) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const test::Seen&)> reply;
    bool running;
    int phones;
  };
  const std::string health = R"({"name":"Desk","ok":true,"version":"0.1.0"})";
  std::vector<Case> cases = {
      {"healthy, three phones",
       [&](const test::Seen& s) -> std::optional<std::string> {
         if (s.target == "/v1/health") return test::FakeService::answer(200, health);
         return test::FakeService::answer(200, "[{},{},{}]");
       },
       true, 3},
      {"a key the service rejects",
       [](const test::Seen&) -> std::optional<std::string> {
         return test::FakeService::answer(401, R"({"error":"unauthorized"})");
       },
       false, 2},
      {"ok false",
       [](const test::Seen& s) -> std::optional<std::string> {
         if (s.target == "/v1/health") return test::FakeService::answer(200, R"({"ok":false})");
         return test::FakeService::answer(200, "[]");
       },
       false, 0},
      {"phones that are no list",
       [&](const test::Seen& s) -> std::optional<std::string> {
         if (s.target == "/v1/health") return test::FakeService::answer(200, health);
         return test::FakeService::answer(200, R"({"phones":[]})");
       },
       true, 2},
      {"a health answer too slow",
       [](const test::Seen& s) -> std::optional<std::string> {
         if (s.target == "/v1/health") return std::nullopt;
         return test::FakeService::answer(200, "[{}]");
       },
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeService service(c.reply);
    config(service.port(), "https://mac.tail1.ts.net:8443");
    phonesFile(2);
    auto r = report();
    EXPECT_EQ(r["service"]["running"], c.running);
    EXPECT_EQ(r["phones"], c.phones);
    EXPECT_EQ(r["publicURL"], "https://mac.tail1.ts.net:8443");
    auto seen = service.seen();
    std::vector<std::string> targets;
    for (const auto& s : seen) targets.push_back(s.method + " " + s.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"GET /v1/health", "GET /v1/phones"}));
  }
}

TEST_F(SetupStatusTest, TheRealServiceWithItsUnitInstalled) {
  test::Service service(home);
  service.seedPhone("Pocket");
  service.start();
  home.writeFile(".config/systemd/user/dev.mirrow.daemon.service", platform::LaunchAgent::unit("/usr/bin/t", "/l"));
  auto r = report();
  EXPECT_EQ(r["service"], (json::Value{{"installed", true}, {"running", true}}));
  EXPECT_EQ(r["phones"], 1);
  service.stop();
}

}  // namespace
}  // namespace tarnwick
