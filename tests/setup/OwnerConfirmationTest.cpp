// The owner's confirmation with the real polkit: polkitd on a private system bus inside mount,
// process and network namespaces this test makes (nothing outside them changes, and everything it
// starts ends with them), the per-user policy as install-service writes it, and PAM's polkit-1 passing one
// password. The service and the command run as nobody (root is always allowed) from a copied
// executable; `tarnwick pair --code-only` at a pseudo-terminal gets polkit's prompt through the text
// agent it starts for the service's process (tests/support/polkit-namespace.sh and pty-pair.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "cli/Harness.hpp"
#include "core/Config.hpp"
#include "platform/OwnerAuth.hpp"
#include "setup/SystemIntegration.hpp"
#include "support/FakeTailscale.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kRefused = "The Tarnwick service could not complete the request (HTTP 403).\n";

// The service as nobody with real polkit inside namespaces of their own, running pty-pair.py's
// `scenarios` (all of the owner's confirmation when empty); `prepare` may add to the work folder
// first. Answers the work folder; each scenario's result is home/result-<name>.json there.
fs::path runInPolkitNamespace(const test::TempHome& home, const std::vector<std::string>& scenarios,
                              const std::function<void(const fs::path& work)>& prepare = {}) {
  EXPECT_EQ(::geteuid(), 0u) << "this test makes namespaces and runs the service as nobody, so it runs as root";
  for (const char* program :
       {"/usr/bin/unshare", "/usr/bin/setpriv", "/usr/bin/dbus-daemon", "/usr/lib/polkit-1/polkitd", "/usr/bin/pkcheck",
        "/usr/bin/pkttyagent", "/usr/lib/polkit-1/polkit-agent-helper-1"})
    EXPECT_TRUE(fs::exists(program)) << program << " is missing: scripts/setup installs it";
  const fs::path work = home.path() / "polkit";
  fs::create_directories(work / "actions");
  fs::create_directories(work / "home");
  // nobody must reach the copied executable and its own home through the test's folders.
  for (const fs::path& folder : {home.path(), work})
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(TARNWICK_BIN, work / "tarnwick");
  fs::permissions(work / "tarnwick", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  files::atomicWrite(work / "actions" / platform::OwnerAuth::policyFile(kNobody), platform::OwnerAuth::policy(kNobody),
                     0644);
  test::TempHome nobodyHome;
  test::writeConfig(nobodyHome, test::freePort());
  fs::copy(nobodyHome.path() / ".tarnwick", work / "home" / ".tarnwick", fs::copy_options::recursive);
  if (prepare) prepare(work);
  for (const fs::path& top : {work / "home", work / "bin"}) {
    if (!fs::exists(top)) continue;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
      EXPECT_EQ(::chown(it->path().c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(::chown(top.c_str(), kNobody, kNobody), 0);
  }

  const std::string support = std::string(TARNWICK_TEST_DATA) + "/support";
  process::Options o;
  o.timeout = 240;
  o.input = "";
  std::vector<std::string> args{
      "-m", "-p", "-n", "-f", "--mount-proc", "/bin/bash", support + "/polkit-namespace.sh", work.string(), support};
  args.insert(args.end(), scenarios.begin(), scenarios.end());
  auto ran = process::run("/usr/bin/unshare", args, o);
  EXPECT_EQ(ran.status, 0) << ran.output << "\nserve: " << files::read(work / "serve.err").value_or("")
                           << "\npolkitd: " << files::read(work / "polkitd.log").value_or("");
  return work;
}

json::Value result(const fs::path& work, const std::string& name) {
  auto bytes = files::read(work / "home" / ("result-" + name + ".json"));
  EXPECT_TRUE(bytes) << name << ": no result";
  return bytes ? json::parse(*bytes) : json::Value::object();
}

TEST(OwnerConfirmation, PairingAsksTheOwnerThroughPolkitAtTheCommandsTerminal) {
  test::TempHome home;
  const fs::path work = runInPolkitNamespace(home, {});
  auto result = [&](const std::string& name) { return tarnwick::result(work, name); };
  auto answered = result("answered");
  const std::string shown = answered.value("shown", "");
  EXPECT_NE(shown.find("Tarnwick wants to pair a new phone with this Mac"), std::string::npos) << shown;
  EXPECT_EQ(answered.value("status", -1), 0) << shown;
  // The code comes last, alone on its line.
  const size_t lastLine = shown.find_last_of('\n', shown.size() >= 2 ? shown.size() - 2 : 0);
  std::string code = shown.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(code.find(' '), std::string::npos) << code;

  EXPECT_NE(shown.find("Password:"), std::string::npos) << shown;
  for (const char* refused : {"wrong", "cancelled", "no-terminal", "no-policy"}) {
    SCOPED_TRACE(refused);
    auto r = result(refused);
    EXPECT_EQ(r.value("status", -1), 1);
    const std::string text = r.value("shown", "") + r.value("err", "");
    EXPECT_NE(text.find(kRefused.substr(0, kRefused.size() - 1)), std::string::npos) << text;
  }
  EXPECT_EQ(result("no-terminal").value("err", ""), kRefused);
}

// `tarnwick pair` at a terminal against the real service: Tailscale (a fake on the PATH) is set up,
// the owner confirms through polkit, the terminal shows the QR code, the address and the code, and
// that code pairs a phone. `pair --json` gives the presentation, whose code pairs one too.
TEST(OwnerConfirmation, PairShowsTheQRCodeAndItsCodePairsAPhone) {
  test::TempHome home;
  const fs::path work = runInPolkitNamespace(home, {"pair-text", "pair-json"},
                                             [](const fs::path& w) { test::FakeTailscale tailscale(w / "bin"); });
  const std::string url = "https://desk.tail1234.ts.net:8443";
  auto text = result(work, "pair-text");
  std::string shown = text.value("shown", "");
  for (size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.replace(at, 2, "\n");
  EXPECT_EQ(text.value("status", -1), 0) << shown;
  EXPECT_NE(shown.find("Tarnwick wants to pair a new phone with this Mac"), std::string::npos) << shown;
  const std::string tail = "\nOr type this code in Tarnwick. It works once, for 10 minutes.\n";
  ASSERT_TRUE(shown.ends_with(tail)) << shown;
  std::string before = shown.substr(0, shown.size() - tail.size());
  const std::string code = before.substr(before.rfind('\n') + 1);
  Config config;
  config.name = "Desk";
  const std::string link = SystemIntegration::pairingURL(config, "desk.tail1234.ts.net.", code).link;
  EXPECT_NE(shown.find("Scan this code with Tarnwick on your phone:\n" + SystemIntegration::qrTerminal(link) + "\n" +
                       url + "\n" + code + tail),
            std::string::npos)
      << shown;
  EXPECT_EQ(text["paired"].value("status", 0), 201) << text["paired"].dump();
  EXPECT_NE(text["paired"].value("body", "").find("\"key\""), std::string::npos);

  auto presented = result(work, "pair-json");
  EXPECT_EQ(presented.value("status", -1), 0) << presented.value("shown", "");
  EXPECT_EQ(presented["paired"].value("status", 0), 201) << presented["paired"].dump();
  // The presentation's one line, wherever the agent's own output left the terminal.
  const std::string lines = presented.value("shown", "");
  const size_t start = lines.rfind("{\"code\"");
  ASSERT_NE(start, std::string::npos) << lines;
  auto p = json::decode<PairPresentation>(lines.substr(start, lines.find('}', start) + 1 - start));
  EXPECT_EQ(p.url, url);
  EXPECT_EQ(p.link, SystemIntegration::pairingURL(config, "desk.tail1234.ts.net", p.code).link);
  // The fake always answers that port 8443 is free, so each run publishes the service; the address is
  // the configuration's public one now.
  auto saved = json::parse(*files::read(work / "home" / ".tarnwick" / "config.json"));
  EXPECT_EQ(saved.value("publicURL", ""), url);
  auto calls = files::read(work / "bin" / "log").value_or("");
  EXPECT_NE(calls.find("serve --bg --https=8443 http://127.0.0.1:"), std::string::npos) << calls;
}

}  // namespace
}  // namespace tarnwick
