// Putting the phone app on iPhones: the device list's reader, an archive's identity (real zip and
// unzip around binary Info.plists made by plistutil), the newest published build, and install with
// fake libimobiledevice tools that log their arguments, also through `tarnwick phone-install`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "cli/Harness.hpp"
#include "core/Config.hpp"
#include "platform/IPhones.hpp"
#include "projects/BuildLibrary.hpp"
#include "setup/PhoneInstall.hpp"
#include "support/Lines.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Phone = PhoneInstall::Phone;

TEST(PhoneInstallPhones, ReadsThePhysicalIPhonesOfTheDeviceList) {
  const std::string list = R"({"result":{"devices":[
    {"identifier":"SIM","hardwareProperties":{"reality":"virtual","deviceType":"iPhone","udid":"sim"}},
    {"identifier":"PAD","hardwareProperties":{"reality":"physical","deviceType":"iPad","udid":"pad"}},
    {"identifier":"X","hardwareProperties":{"reality":"physical","deviceType":"iPhone","udid":"u1"},
     "deviceProperties":{"name":"Ana's iPhone"},"connectionProperties":{"tunnelState":"connected"}},
    {"identifier":"id2","hardwareProperties":{"reality":"physical","deviceType":"iPhone"}},
    {"identifier":"id3","hardwareProperties":{"reality":"physical","deviceType":"iPhone","udid":7}},
    {"hardwareProperties":{"reality":"physical","deviceType":"iPhone"}},
    {"identifier":"","hardwareProperties":{"reality":"physical","deviceType":"iPhone","udid":""}},
    {"identifier":"T","hardwareProperties":{"reality":"physical","udid":"no-type"}},
    {"identifier":"R","hardwareProperties":{"deviceType":"iPhone","udid":"no-reality"}}
  ]}})";
  EXPECT_EQ(PhoneInstall::phones(list), (std::vector<Phone>{{"u1", "Ana's iPhone", "connected"},
                                                            {"id2", "iPhone", "unavailable"},
                                                            {"id3", "iPhone", "unavailable"}}));
  for (
      const char* none :
      {"", "not json", "[]", R"({"result":[]})", R"({"result":{"devices":{}}})",
       R"({"result":{"devices":[1,{"identifier":"a","hardwareProperties":{"reality":"physical","deviceType":"iPhone"}}]}})"})
    EXPECT_TRUE(PhoneInstall::phones(none).empty()) << none;
}

// An Info.plist in binary form, made by plistutil from XML with `entries` (key, string value).
std::string binaryInfo(const fs::path& work, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  for (const auto& [k, v] : entries) xml += "<key>" + k + "</key><string>" + v + "</string>";
  xml += "</dict></plist>\n";
  files::atomicWrite(work / "info.xml", xml, 0644);
  EXPECT_TRUE(fs::exists("/usr/bin/plistutil")) << "plistutil is needed (scripts/setup installs libplist-utils)";
  auto r = process::run("/usr/bin/plistutil",
                        {"-i", (work / "info.xml").string(), "-o", (work / "info.bin").string(), "-f", "bin"},
                        {.timeout = 30});
  EXPECT_EQ(r.status, 0) << r.output;
  return files::read(work / "info.bin").value_or("");
}

// A zip made by `zip` of `members` (path inside, bytes), written to `ipa`.
void zipOf(const fs::path& ipa, const std::vector<std::pair<std::string, std::string>>& members) {
  const fs::path tree = ipa.parent_path() / (ipa.filename().string() + ".tree");
  fs::remove_all(tree);
  std::vector<std::string> args{"-q", "-r", "-X", ipa.string()};
  for (const auto& [path, bytes] : members) {
    fs::create_directories((tree / path).parent_path());
    files::atomicWrite(tree / path, bytes, 0644);
  }
  args.push_back("Payload");
  fs::remove(ipa);
  EXPECT_TRUE(fs::exists("/usr/bin/zip")) << "zip is needed (scripts/setup installs it)";
  auto r = process::run("/usr/bin/zip", args, {.timeout = 60, .cwd = tree.string()});
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(PhoneInstallIpaInfo, ReadsTheTopLevelAppsIdentity) {
  test::TempHome home;
  const fs::path w = home.path();
  const std::string full = binaryInfo(
      w, {{"CFBundleIdentifier", "dev.mirrow.app"}, {"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "207"}});
  const std::string bare = binaryInfo(w, {{"CFBundleIdentifier", "dev.mirrow.app"}});
  const std::string watch = binaryInfo(w, {{"CFBundleIdentifier", "dev.mirrow.app.watchkitapp"},
                                           {"CFBundleShortVersionString", "9"},
                                           {"CFBundleVersion", "9"}});
  const std::string nameless = binaryInfo(w, {{"CFBundleShortVersionString", "1.4"}});
  std::string big =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>a</string>"
      "<key>Pad</key><string>" +
      std::string(2u << 20, 'x') + "</string></dict></plist>";
  using Identity = PhoneInstall::Identity;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    std::optional<Identity> expected;
  };
  std::vector<Case> cases = {
      {"binary Info.plist",
       {{"Payload/Tarnwick.app/Info.plist", full},
        {"Payload/Tarnwick.app/tarnwick",
         "\x7f"
         "ELF"}},
       Identity{"dev.mirrow.app", {"1.4", "207"}}},
      {"no version keys", {{"Payload/Tarnwick.app/Info.plist", bare}}, Identity{"dev.mirrow.app", {"?", "?"}}},
      {"a watch app and an app clip inside",
       {{"Payload/Tarnwick.app/Info.plist", full},
        {"Payload/Tarnwick.app/Watch/TarnwickWatch.app/Info.plist", watch},
        {"Payload/Tarnwick.app/AppClips/Clip.app/Info.plist", watch}},
       Identity{"dev.mirrow.app", {"1.4", "207"}}},
      {"no bundle identifier", {{"Payload/Tarnwick.app/Info.plist", nameless}}, std::nullopt},
      {"no Info.plist", {{"Payload/Tarnwick.app/tarnwick", "x"}}, std::nullopt},
      {"Info.plist no property list", {{"Payload/Tarnwick.app/Info.plist", "hello"}}, std::nullopt},
      {"Info.plist past 1 MiB", {{"Payload/Tarnwick.app/Info.plist", big}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path ipa = w / "App.ipa";
    zipOf(ipa, c.members);
    EXPECT_EQ(PhoneInstall::ipaInfo(ipa), c.expected) << c.name;
  }
  files::atomicWrite(w / "plain.ipa", "PK\x03\x04 this is no zip", 0644);
  EXPECT_EQ(PhoneInstall::ipaInfo(w / "plain.ipa"), std::nullopt);
  EXPECT_EQ(PhoneInstall::ipaInfo(w / "missing.ipa"), std::nullopt);
}

// Published builds: folder name, manifest bundle and version, modification second, and whether the
// archive is there.
struct Published {
  std::string folder;
  std::string bundle;
  std::string version;
  int64_t second;
  bool archive = true;
};

void publish(const BuildLibrary& library, const Published& p) {
  const fs::path folder = library.root() / p.folder;
  fs::create_directories(folder);
  PublishRequest r{"", p.folder + " title", p.bundle, p.version, std::nullopt, std::nullopt};
  files::atomicWrite(folder / "manifest.plist", BuildLibrary::manifest(r, "https://a.ts.net:8443/b/s/x/", false), 0644);
  if (p.archive) files::atomicWrite(folder / (p.folder + ".ipa"), "PK", 0644);
  test::touchAt(folder / "manifest.plist", Date::fromSeconds(static_cast<double>(p.second)));
}

TEST(NewestBuild, TakesTheLatestManifestOfTheApp) {
  test::TempHome home;
  BuildLibrary library(home.path(), Config{});
  const std::string app(PhoneInstall::appBundleID);
  EXPECT_EQ(library.newestBuild(app), std::nullopt);  // no folder at all
  const std::string control = std::string("ctl") + '\x01';
  for (const Published& p : std::vector<Published>{
           {"old", app, "1.0", 1'000},
           {"mid", app, "1.1", 2'000},
           {".hidden", app, "9.9", 9'000},
           {"no-archive", app, "9.8", 9'000, false},
           {"other-app", "dev.other.app", "9.7", 9'000},
           {control, app, "9.6", 9'000},
           {std::string(201, 'n'), app, "9.5", 9'000},
       })
    publish(library, p);
  // A manifest that is a link to a newer one, and folders whose manifests are broken.
  fs::create_directories(library.root() / "linked");
  files::atomicWrite(library.root() / "linked" / "linked.ipa", "PK", 0644);
  fs::create_symlink(library.root() / "mid" / "manifest.plist", library.root() / "linked" / "manifest.plist");
  for (const char* broken : {"not-plist", "no-items"}) {
    fs::create_directories(library.root() / broken);
    files::atomicWrite(library.root() / broken / (std::string(broken) + ".ipa"), "PK", 0644);
    files::atomicWrite(
        library.root() / broken / "manifest.plist",
        std::string(broken) == "no-items"
            ? "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>items</key><array/></dict></plist>"
            : "garbage",
        0644);
    test::touchAt(library.root() / broken / "manifest.plist", Date::fromSeconds(9'000));
  }
  auto newest = library.newestBuild(app);
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, (BuildLibrary::LocalBuild{library.root() / "mid" / "mid.ipa", app, "1.1", "mid title"}));

  // Two of the same second: the one the folder lists first wins.
  publish(library, {"tie-a", app, "2.0", 3'000});
  publish(library, {"tie-b", app, "2.1", 3'000});
  std::string first;
  for (const auto& entry : fs::directory_iterator(library.root())) {
    const std::string name = entry.path().filename().string();
    if (name == "tie-a" || name == "tie-b") {
      first = name;
      break;
    }
  }
  newest = library.newestBuild(app);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->ipa, library.root() / first / (first + ".ipa"));
  EXPECT_EQ(library.newestBuild("dev.other.app")->version, "9.7");
  EXPECT_EQ(library.newestBuild("dev.none"), std::nullopt);
}

TEST(NewestBuild, AManifestWithoutATitleIsNamedAfterItsFolder) {
  test::TempHome home;
  BuildLibrary library(home.path(), Config{});
  fs::create_directories(library.root() / "Plain");
  files::atomicWrite(library.root() / "Plain" / "Plain.ipa", "PK", 0644);
  files::atomicWrite(library.root() / "Plain" / "manifest.plist",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>items</key><array><dict><key>metadata"
                     "</key><dict><key>bundle-identifier</key><string>dev.mirrow.app</string><key>bundle-version</key>"
                     "<string>3</string></dict></dict></array></dict></plist>",
                     0644);
  auto newest = library.newestBuild(PhoneInstall::appBundleID);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->title, "Plain");
}

// Fake libimobiledevice tools that log each call into <folder>/log. Each phone is a udid line in
// <folder>/ids; <udid>.class and <udid>.name answer ideviceinfo; <udid>.install-exit and
// <udid>.launch-exit make those fail; list-exit makes idevice_id fail.
struct FakeTools {
  explicit FakeTools(const fs::path& folder) : dir(folder) {
    fs::create_directories(dir);
    const std::string log = "d=$(dirname \"$0\")\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> \"$d/log\"\n";
    write("idevice_id",
          log + "[ -f \"$d/list-exit\" ] && exit \"$(cat \"$d/list-exit\")\"\ncat \"$d/ids\" 2>/dev/null\nexit 0\n");
    write("ideviceinfo", log +
                             "case \"$4\" in DeviceClass) f=\"$d/$2.class\" ;; DeviceName) f=\"$d/$2.name\" ;; esac\n"
                             "[ -f \"$f\" ] || exit 1\ncat \"$f\"\n");
    write("ideviceinstaller",
          log + "echo Installing\n[ -f \"$d/$2.install-exit\" ] && exit \"$(cat \"$d/$2.install-exit\")\"\nexit 0\n");
    write("idevicedebug", log + "[ -f \"$d/$2.launch-exit\" ] && exit \"$(cat \"$d/$2.launch-exit\")\"\nexit 0\n");
  }
  void write(const std::string& name, const std::string& body) const {
    files::atomicWrite(dir / name, "#!/bin/sh\n" + body, 0755);
  }
  void set(const std::string& name, const std::string& text) const { files::atomicWrite(dir / name, text, 0644); }
  void phone(const std::string& id, const std::string& kind, const std::string& name) const {
    std::string ids = files::read(dir / "ids").value_or("");
    set("ids", ids + id + "\n");
    set(id + ".class", kind + "\n");
    set(id + ".name", name + "\n");
  }
  std::vector<std::string> calls() const { return test::splitLines(files::read(dir / "log").value_or("")); }
  fs::path dir;
};

std::string installRefusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const IntegrationError& e) {
    return e.what();
  }
  return "";
}

TEST(PhoneInstallInstall, InstallsAndOpensOnEveryPhoneAndReportsEach) {
  test::TempHome home;
  FakeTools tools(home.path() / "tools");
  tools.phone("u-1", "iPhone", "Ana's iPhone");
  tools.phone("u-pad", "iPad", "Tab");
  tools.phone("u-2", "iPhone", "Locked \U0001F512");
  tools.phone("u-3", "iPhone", "Lab");
  tools.set("u-2.install-exit", "1");
  tools.set("u-3.launch-exit", "255");  // no developer disk image: the app is on the phone all the same
  const fs::path ipa = home.path() / "App.ipa";
  files::atomicWrite(ipa, "PK", 0644);
  files::ensureFolder(home.path() / "tmp");
  ::setenv("TMPDIR", (home.path() / "tmp").c_str(), 1);
  auto lines = PhoneInstall::install(ipa, "dev.mirrow.app", {"1.4", "207"}, platform::IPhones(tools.dir));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(lines, (std::vector<std::string>{"Installed Tarnwick 1.4 (207) on Ana's iPhone and opened it.",
                                             "Couldn't reach Locked \U0001F512: unlock it and keep it on the same "
                                             "Wi-Fi as this Mac.",
                                             "Installed Tarnwick 1.4 (207) on Lab. Open it there."}));
  const std::string i = "ideviceinstaller -u ", r = "idevicedebug -u ";
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                               "idevice_id -l", "ideviceinfo -u u-1 -k DeviceClass", "ideviceinfo -u u-1 -k DeviceName",
                               "ideviceinfo -u u-pad -k DeviceClass", "ideviceinfo -u u-pad -k DeviceName",
                               "ideviceinfo -u u-2 -k DeviceClass", "ideviceinfo -u u-2 -k DeviceName",
                               "ideviceinfo -u u-3 -k DeviceClass", "ideviceinfo -u u-3 -k DeviceName",
                               i + "u-1 -i " + ipa.string(), r + "u-1 run dev.mirrow.app",
                               i + "u-2 -i " + ipa.string(),  // no launch after a failed install
                               i + "u-3 -i " + ipa.string(), r + "u-3 run dev.mirrow.app"}));
  // The device list file is gone again.
  EXPECT_TRUE(fs::is_empty(home.path() / "tmp"));
}

TEST(PhoneInstallInstall, AnAppStillAttachedAtTheLimitWasOpened) {
  test::TempHome home;
  FakeTools tools(home.path() / "tools");
  tools.phone("u-1", "iPhone", "Ana's iPhone");
  tools.write("idevicedebug", "exec sleep 30\n");
  const fs::path ipa = home.path() / "App.ipa";
  files::atomicWrite(ipa, "PK", 0644);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PhoneInstall::install(ipa, "dev.mirrow.app", {"1", "2"}, platform::IPhones(tools.dir, 0.5)),
            std::vector<std::string>{"Installed Tarnwick 1 (2) on Ana's iPhone and opened it."});
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
}

TEST(PhoneInstallInstall, NoPhoneOrNoListingIsRefused) {
  test::TempHome home;
  const fs::path ipa = home.path() / "App.ipa";
  files::atomicWrite(ipa, "PK", 0644);
  struct Case {
    const char* name;
    std::function<void(const FakeTools&)> arrange;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"no device", [](const FakeTools&) {}, std::string(PhoneInstall::kNoPhone)},
      {"an iPad only", [](const FakeTools& t) { t.phone("p", "iPad", "Tab"); }, std::string(PhoneInstall::kNoPhone)},
      {"a phone that tells nothing", [](const FakeTools& t) { t.set("ids", "x\n"); },
       std::string(PhoneInstall::kNoPhone)},
      {"listing fails", [](const FakeTools& t) { t.set("list-exit", "1"); }, std::string(PhoneInstall::kNoListing)},
      {"no tools", [](const FakeTools& t) { fs::remove(t.dir / "idevice_id"); }, std::string(PhoneInstall::kNoListing)},
  };
  int n = 0;
  for (const Case& c : cases) {
    FakeTools tools(home.path() / ("tools" + std::to_string(n++)));
    c.arrange(tools);
    EXPECT_EQ(installRefusal([&] {
                PhoneInstall::install(ipa, "dev.mirrow.app", {"1", "1"}, platform::IPhones(tools.dir));
              }),
              c.expected)
        << c.name;
    for (const auto& call : tools.calls()) EXPECT_FALSE(call.starts_with("ideviceinstaller")) << c.name;
  }
}

TEST(PhoneInstallCommand, InstallsTheNamedArchiveOrTheNewestBuild) {
  test::TempHome home;
  test::ClosedPort noService;
  test::writeConfig(home, noService.port());
  FakeTools tools(home.path() / "tools");
  tools.phone("u-1", "iPhone", "Ana's iPhone");
  test::RunOptions o;
  o.env = {{"HOME", home.path().string()}, {"TARNWICK_IDEVICE_TOOLS", tools.dir.string()}};

  auto nothing = test::runTarnwick({"phone-install"}, o);
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.err,
            "No iPhone build has been published from this Mac yet. Publish one first, or give the path to an .ipa.\n");
  EXPECT_TRUE(tools.calls().empty());

  const std::string missing = (home.path() / "no" / "App.ipa").string();
  auto absent = test::runTarnwick({"phone-install", missing}, o);
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "There is no file at " + missing + ".\n");

  // An archive whose identity cannot be read goes on under the app's own identifier, "?" for both.
  files::atomicWrite(home.path() / "Odd.ipa", "not a zip", 0644);
  o.cwd = home.path().string();
  auto odd = test::runTarnwick({"phone-install", "Odd.ipa"}, o);
  EXPECT_EQ(odd.status, 0) << odd.err;
  EXPECT_EQ(odd.out, "Installed Tarnwick ? (?) on Ana's iPhone and opened it.\n");
  EXPECT_EQ(tools.calls().back(), "idevicedebug -u u-1 run dev.mirrow.app");
  EXPECT_EQ(tools.calls()[tools.calls().size() - 2],
            "ideviceinstaller -u u-1 -i " + (home.path() / "Odd.ipa").string());

  // Without a path: the newest published build of the app, its version from the archive's Info.plist.
  BuildLibrary library(home.path(), Config{});
  publish(library, {"Tarnwick", "dev.mirrow.app", "1.3", 5'000});
  const fs::path archive = library.root() / "Tarnwick" / "Tarnwick.ipa";
  auto plainVersion = test::runTarnwick({"phone-install"}, o);
  EXPECT_EQ(plainVersion.out, "Installed Tarnwick 1.3 (1.3) on Ana's iPhone and opened it.\n") << plainVersion.err;
  zipOf(archive, {{"Payload/Tarnwick.app/Info.plist", binaryInfo(home.path(), {{"CFBundleIdentifier", "dev.mirrow.app"},
                                                                               {"CFBundleShortVersionString", "1.4"},
                                                                               {"CFBundleVersion", "207"}})}});
  tools.set("u-2.class", "iPhone\n");
  tools.set("u-2.name", "Locked\n");
  tools.set("ids", "u-1\nu-2\n");
  tools.set("u-2.install-exit", "1");
  auto two = test::runTarnwick({"phone-install"}, o);
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.out,
            "Installed Tarnwick 1.4 (207) on Ana's iPhone and opened it.\nCouldn't reach Locked: unlock it and keep it "
            "on the same Wi-Fi as this Mac.\n");
  const auto calls = tools.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ideviceinstaller -u u-1 -i " + archive.string()), calls.end());
  EXPECT_EQ(calls.back(), "ideviceinstaller -u u-2 -i " + archive.string());

  tools.set("list-exit", "1");
  auto unlisted = test::runTarnwick({"phone-install"}, o);
  EXPECT_EQ(unlisted.status, 1);
  EXPECT_EQ(unlisted.err, std::string(PhoneInstall::kNoListing) + "\n");
}

}  // namespace
}  // namespace tarnwick
