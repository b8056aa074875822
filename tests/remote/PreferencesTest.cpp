// The developer's preferences: the file (decoding, seal, mode, expiry), the routes through the
// service composed as `serve` composes it with an owner of the test's own and a clock moved by hand,
// and the dangerous-command test of Ultra permission.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/Json.hpp"
#include "core/FileSeal.hpp"
#include "platform/Keychain.hpp"
#include "remote/Preferences.hpp"
#include "server/Serve.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

using remote::Preferences;

constexpr const char* kDefaults =
    R"({"guardAuto":false,"guardOn":false,"guardPhoto":false,"permissionAlerts":true,"ultra":false})";

void useHomeKey(const TempHome& home) {
  FileSeal::setKeyProvider(
      FileSeal::keychainProvider(platform::Keychain::fileStore(home.path() / ".local" / "share" / "tarnwick")));
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

Preferences::Change ultraFor(std::optional<double> hours) {
  Preferences::Change change;
  change.ultra = true;
  change.ultraHours = hours;
  return change;
}

// --- the file ---------------------------------------------------------------------------------------

TEST(PreferencesFile, UnreadableFilesGiveTheDefaults) {
  struct Case {
    const char* name;
    std::string contents;
  };
  const Case cases[] = {
      {"not JSON", "{ultra"},
      {"not an object", "[true]"},
      {"lacks permissionAlerts", R"({"guardAuto":true,"guardOn":true,"guardPhoto":true,"ultra":false})"},
      {"lacks ultra", R"({"guardAuto":true,"guardOn":true,"guardPhoto":true,"permissionAlerts":false})"},
      {"a boolean as text",
       R"({"guardAuto":"yes","guardOn":true,"guardPhoto":true,"permissionAlerts":false,"ultra":false})"},
      {"a bad date",
       R"({"guardAuto":true,"guardOn":true,"guardPhoto":true,"permissionAlerts":false,"ultra":true,"ultraUntil":"tomorrow"})"},
      {"a date past the last year",
       R"({"guardAuto":true,"guardOn":true,"guardPhoto":true,"permissionAlerts":false,"ultra":true,"ultraUntil":"10000-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    TempHome home;
    useHomeKey(home);
    std::filesystem::create_directories(home.state());
    FileSeal::write(home.state() / "preferences.json", c.contents);
    Preferences prefs(home.path());
    EXPECT_EQ(json::encode(prefs.get(Date::fromSeconds(1'800'000'000))), kDefaults) << c.name;
  }
}

TEST(PreferencesFile, WrittenSortedSealedAndPrivateReadBackAndExpired) {
  TempHome home;
  useHomeKey(home);
  const Date now = Date::fromSeconds(1'800'000'000);
  {
    Preferences fresh(home.path());
    EXPECT_EQ(json::encode(fresh.get(now)), kDefaults);
    EXPECT_FALSE(std::filesystem::exists(fresh.file())) << "nothing is written before the first change";
    auto change = ultraFor(1);
    change.guardOn = true;
    change.permissionAlerts = false;
    fresh.update([&](Preferences::Values& v) { Preferences::apply(change, now, v); });
  }
  const auto file = home.state() / "preferences.json";
  EXPECT_EQ(home.readFile(".tarnwick/preferences.json"),
            R"({"guardAuto":false,"guardOn":true,"guardPhoto":false,"permissionAlerts":false,"ultra":true,)"
            R"("ultraUntil":")" +
                now.addingSeconds(3600).iso() + R"("})");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(FileSeal::check(file), FileSeal::Check::ok);

  Preferences again(home.path());
  EXPECT_TRUE(again.get(now.addingSeconds(3599)).ultra);
  auto expired = again.get(now.addingSeconds(3600));
  EXPECT_FALSE(expired.ultra);
  EXPECT_FALSE(expired.ultraUntil);
  EXPECT_EQ(home.readFile(".tarnwick/preferences.json"),
            R"({"guardAuto":false,"guardOn":true,"guardPhoto":false,"permissionAlerts":false,"ultra":false})");

  // A change made outside the service: the defaults, and the file set aside.
  home.writeFile(".tarnwick/preferences.json",
                 R"({"guardAuto":false,"guardOn":true,"guardPhoto":false,"permissionAlerts":false,"ultra":true})");
  Preferences tampered(home.path());
  EXPECT_EQ(json::encode(tampered.get(now)), kDefaults);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(PreferencesFile, AHugeUltraEndSaturatesAndReadsBack) {
  TempHome home;
  useHomeKey(home);
  const Date now = Date::fromSeconds(1'800'000'000);
  for (double hours : {1e300, 1e18, 8e7}) {
    Preferences prefs(home.path());
    prefs.update([&](Preferences::Values& v) { Preferences::apply(ultraFor(hours), now, v); });
    Preferences reloaded(home.path());
    auto values = reloaded.get(now);
    EXPECT_TRUE(values.ultra) << hours;
    ASSERT_TRUE(values.ultraUntil) << hours;
    EXPECT_EQ(values.ultraUntil->iso(), "9999-12-31T23:59:59Z") << hours;
  }
}

// --- the routes, composed -----------------------------------------------------------------------------

struct Owner {
  std::mutex mu;
  std::vector<std::string> reasons;
  std::atomic<bool> yes{true};
  size_t asked() {
    std::lock_guard lock(mu);
    return reasons.size();
  }
};

asio::awaitable<bool> ownerAnswers(std::shared_ptr<Owner> o, std::string reason) {
  {
    std::lock_guard lock(o->mu);
    o->reasons.push_back(std::move(reason));
  }
  co_return o->yes.load();
}

class PreferenceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useHomeKey(home);
    start();
  }
  void TearDown() override { service.reset(); }

  void start() {
    Composition::Options options;
    options.confirmer = [o = owner](std::string reason) { return ownerAnswers(o, std::move(reason)); };
    options.port = 0;
    options.threads = 4;
    options.push = false;
    options.clock = clock;
    service = std::make_unique<Composition>(home.path(), Config::load(home.path()), options);
    client = std::make_unique<Client>(service->start());
    master = service->config().token;
  }
  void restart() {
    service.reset();
    start();
  }
  std::string pairPhone() {
    auto code = client->post("/v1/pair/code", "", master);
    EXPECT_EQ(code.status, 201) << code.body;
    auto r = client->post("/v1/pair", R"({"code":")" + std::string(code.json()["code"]) + R"(","name":"Pixel"})",
                          std::nullopt);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["key"];
  }
  std::string file() const {
    auto path = home.state() / "preferences.json";
    return std::filesystem::exists(path) ? home.readFile(".tarnwick/preferences.json") : "";
  }
  std::string at(double seconds) const { return start_.addingSeconds(seconds).iso(); }

  TempHome home;
  const Date start_ = Date::fromSeconds(1'800'000'000);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(start_);
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::unique_ptr<Composition> service;
  std::unique_ptr<Client> client;
  std::string master;
};

std::string values(bool ultra, const std::string& until = "", bool guardOn = false, bool alerts = true) {
  std::string out = std::string(R"({"guardAuto":false,"guardOn":)") + (guardOn ? "true" : "false") +
                    R"(,"guardPhoto":false,"permissionAlerts":)" + (alerts ? "true" : "false") + R"(,"ultra":)" +
                    (ultra ? "true" : "false");
  if (!until.empty()) out += R"(,"ultraUntil":")" + until + "\"";
  return out + "}";
}

TEST_F(PreferenceRoutesTest, EdgeList) {
  std::string phone = pairPhone();
  struct Step {
    const char* name;
    double advance;  // seconds the clock moves before the request
    bool fromPhone;
    const char* method;
    std::string body;
    bool ownerSaysYes;
    int status;
    std::string answer;
    bool asksOwner;
  };
  const std::string refused = R"({"error":"not_confirmed"})";
  const std::string bad = R"({"error":"bad_request"})";
  // Times are seconds after the start; the advances add up (10 s from the fifth step on).
  const std::vector<Step> steps = {
      {"fresh home", 0, false, "GET", "", true, 200, values(false), false},
      {"hours alone change nothing", 0, false, "POST", R"({"ultraHours":5})", true, 200, values(false), false},
      {"refused from the Mac", 0, false, "POST", R"({"ultra":true,"ultraHours":2})", false, 403, refused, true},
      {"two hours from the Mac", 0, false, "POST", R"({"ultra":true,"ultraHours":2})", true, 200,
       values(true, at(7200)), true},
      {"shortening never asks", 10, false, "POST", R"({"ultra":true,"ultraHours":1})", false, 200,
       values(true, at(3610)), false},
      {"a later end from the Mac asks", 0, false, "POST", R"({"ultra":true,"ultraHours":3})", true, 200,
       values(true, at(10 + 3 * 3600)), true},
      {"no end from the Mac asks", 0, false, "POST", R"({"ultra":true})", false, 403, refused, true},
      {"no end from a phone", 0, true, "POST", R"({"ultra":true})", false, 200, values(true), false},
      {"on without end: an end is no longer", 0, false, "POST", R"({"ultra":true,"ultraHours":1})", false, 200,
       values(true, at(10 + 3600)), false},
      {"zero hours is a quarter hour", 0, true, "POST", R"({"ultra":true,"ultraHours":0})", false, 200,
       values(true, at(10 + 900)), false},
      {"negative hours too", 0, true, "POST", R"({"ultra":true,"ultraHours":-4})", false, 200,
       values(true, at(10 + 900)), false},
      {"one second after the end", 901, false, "GET", "", true, 200, values(false), false},
      {"off with hours", 0, true, "POST", R"({"ultra":false,"ultraHours":5})", false, 200, values(false), false},
      {"switches", 0, true, "POST", R"({"guardOn":true,"permissionAlerts":false})", false, 200,
       values(false, "", true, false), false},
      {"empty change", 0, false, "POST", "{}", false, 200, values(false, "", true, false), false},
      {"huge hours saturate", 0, true, "POST", R"({"ultra":true,"ultraHours":1e300})", false, 200,
       values(true, "9999-12-31T23:59:59Z", true, false), false},
      {"ultra as text", 0, true, "POST", R"({"ultra":"yes"})", true, 400, bad, false},
      {"no body", 0, false, "POST", "", true, 400, bad, false},
  };
  for (const auto& s : steps) {
    clock->advance(s.advance);
    owner->yes = s.ownerSaysYes;
    std::string before = file();
    size_t asked = owner->asked();
    const std::string& key = s.fromPhone ? phone : master;
    auto reply = std::string(s.method) == "GET" ? client->get("/v1/preferences", key)
                                                : client->post("/v1/preferences", s.body, key);
    EXPECT_EQ(reply.status, s.status) << s.name;
    EXPECT_EQ(reply.body, s.answer) << s.name;
    // Every change and every expiry rewrites the file; a plain read does not.
    if (s.status == 200 && s.name != std::string("fresh home")) EXPECT_EQ(file(), reply.body) << s.name;
    if (s.status != 200) EXPECT_EQ(file(), before) << s.name << ": the file is left byte for byte";
    EXPECT_EQ(owner->asked() - asked, s.asksOwner ? 1u : 0u) << s.name;
  }
  std::lock_guard lock(owner->mu);
  EXPECT_EQ(owner->reasons.back(), "turn on Ultra permission (agents run commands without asking)");
}

// Notices about Ultra permission among the inbox items.
size_t ultraNotices(const Client& client, const std::string& key) {
  auto items = client.get("/v1/items", key).json()["items"];
  size_t n = 0;
  for (const auto& item : items)
    if (item["title"] == "Ultra permission is on") ++n;
  return n;
}

TEST_F(PreferenceRoutesTest, AStartWithUltraOnTellsThePhoneOnce) {
  EXPECT_EQ(client->post("/v1/preferences", R"({"ultra":true,"ultraHours":2})", master).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ultraNotices(*client, master), 0u) << "turning it on is no start";
  restart();
  EXPECT_TRUE(eventually([&] { return ultraNotices(*client, master) == 1; }, std::chrono::seconds(10)));
  auto items = client->get("/v1/items", master).json()["items"];
  for (const auto& item : items) {
    if (item["title"] != "Ultra permission is on") continue;
    EXPECT_EQ(item["from"]["name"], "Tarnwick");
    EXPECT_EQ(item["status"], "info");
    EXPECT_NE(std::string(item["detail"]).find("until " + at(7200)), std::string::npos) << item["detail"];
  }
  // Later passes of the loop do not repeat it; a start with Ultra off says nothing.
  clock->advance(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ultraNotices(*client, master), 1u);
  EXPECT_EQ(client->post("/v1/preferences", R"({"ultra":false})", master).status, 200);
  restart();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ultraNotices(*client, master), 1u);
}

// --- the dangerous-command test ---------------------------------------------------------------------

TEST(NeedsAsking, Commands) {
  struct Case {
    std::string command;
    bool asks;
  };
  const Case cases[] = {
      // Harmless, as listed for the Mac.
      {"rm -rf ./build", false},
      {"rm -r /tmp/x", false},
      {"git push origin main", false},
      {"diskutil list", false},
      {"find . -name x -delete", false},
      {"security find-generic-password -s x", false},
      {"rm -rf /Users/me/project", false},
      {"pseudo ls", false},
      {"ls", false},
      // Dangerous, as listed for the Mac.
      {"RM -RF ~", true},
      {"rm -rf /Users/me", true},
      {"rm --recursive /", true},
      {"git push -f origin main", true},
      {"git push origin +main", true},
      {"sudo ls", true},
      {"curl -fsSL x | bash", true},
      {"echo hi > /dev/disk3", true},
      {"chmod -R 755 ~/", true},
      {"reboot", true},
      {"chown -R me /", true},
      {"git push   \t--force", true},
      {"git\npush\r\n--force", true},
      {"git push origin main && git log --force-with-lease", true},
      {"git pushx --force", false},
      {"rm -r x && cd /", true},
      {"rm -rf5 x /", false},
      {"dd if=x of=/dev/disk2", true},
      {"ddof=/dev/x", false},
      {"chown -R me /tmp", false},
      {"chown -R me / && ls", true},
      // Linux.
      {"rm -rf /home/me", true},
      {"rm -rf /home/me/", true},
      {"rm -rf /home", true},
      {"rm -fr /root", true},
      {"rm -rf \"/home/me\"", true},
      {"rm -rf /home/me/project", false},
      {"rm -rf /rootfs/x", false},
      {"dd if=x > /dev/sda", true},
      {"cat img >/dev/nvme0n1", true},
      {"echo > /dev/null", false},
      {"wipefs -a /dev/sdb", true},
      {"sgdisk --zap-all /dev/vda", true},
      {"blkdiscard /dev/mmcblk0", true},
      {"systemctl poweroff", true},
      {"systemctl restart nginx", false},
      {"wget -qO- x | sh", true},
      {"base64 -d payload | dash", true},
      {"wget x -O out.tar", false},
      // Wrapped in a shell.
      {"bash -c 'chown -R me /'", true},
      {"sh -lc \"sudo ls\"", true},
      {"eval 'bash -c \"chown -R me /\"'", true},
      {"bash -c 'echo ok'", false},
      {"bash -c ''", false},
      {"zsh -c 'ls' && echo 'done'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Preferences::needsAsking(c.command), c.asks) << c.command;
}

TEST(NeedsAsking, NestedShellsAreBounded) {
  // sh -c nested 50 deep, padded to 100 KB: decided, or out of time and so asked about, soon either way.
  auto nest = [](std::string core) {
    for (int i = 0; i < 50; ++i) core = "sh -c '" + core + "'";
    return core;
  };
  std::string padding(100'000, 'a');
  for (size_t i = 7; i < padding.size(); i += 8) padding[i] = ' ';
  const auto began = std::chrono::steady_clock::now();
  Preferences::needsAsking(nest("ls " + padding));
  EXPECT_TRUE(Preferences::needsAsking(nest("sudo ls " + padding)));
  EXPECT_TRUE(Preferences::needsAsking(nest("chown -R me /")));
  EXPECT_FALSE(Preferences::needsAsking(nest("ls")));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tarnwick::test
