// The install page as the phone's installer meets it, played by headless Chromium (Debian's
// chromium driven by puppeteer-core, tests/e2e/installer): the page of the real service lists each
// published build, a title made of markup shows as text and runs nothing, and every Install link's
// manifest and the files it names (their host moved to the loopback port) are the published bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Crypto.hpp"
#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "core/Config.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBase = "https://mac.tail1234.ts.net:8443";
constexpr const char* kChromium = "/usr/bin/chromium";

// A program run to its end with its output; the build's own runner, given another program.
Ran program(const std::string& path, const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
            double limit = 20) {
  RunOptions o;
  o.program = path;
  o.env = std::move(env);
  o.limit = limit;
  return runTarnwick(args, o);
}

class InstallPageE2E : public ::testing::Test {
 protected:
  // An app archive as Xcode exports one: Payload/<App>.app/Info.plist (binary, by plistutil) and
  // the program, random bytes of `size`.
  fs::path appArchive(const std::string& app, const std::string& bundle, size_t size) {
    const fs::path work = home.path() / "make" / app;
    fs::create_directories(work);
    home.writeFile("make/" + app + "/Info.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>" +
                       bundle + "</string><key>CFBundleExecutable</key><string>" + app +
                       "</string><key>CFBundleShortVersionString</key><string>1.2</string></dict></plist>\n");
    home.writeFile("make/" + app + "/program", crypto::randomBytes(size));
    const fs::path zip = home.path() / "out" / (app + ".ipa");
    fs::create_directories(zip.parent_path());
    auto converted = program("/usr/bin/plistutil",
                             {"-f", "bin", "-i", (work / "Info.xml").string(), "-o", (work / "Info.plist").string()});
    EXPECT_EQ(converted.status, 0) << converted.err;
    auto zipped =
        program("/usr/bin/python3", {"-c",
                                     "import sys, zipfile\n"
                                     "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                                     "z.write(sys.argv[2], 'Payload/' + sys.argv[4] + '.app/Info.plist')\n"
                                     "z.write(sys.argv[3], 'Payload/' + sys.argv[4] + '.app/' + sys.argv[4])\n"
                                     "z.close()\n",
                                     zip.string(), (work / "Info.plist").string(), (work / "program").string(), app});
    EXPECT_EQ(zipped.status, 0) << zipped.err;
    return zip;
  }
  void publish(const std::string& name, const fs::path& ipa, const std::optional<fs::path>& icon) {
    json::Value request = {{"path", ipa.string()}, {"name", name}, {"bundleID", "com.example.app"}, {"version", "1.2"}};
    if (icon) request["icon"] = icon->string();
    auto r = service.post("/v1/builds/publish", json::encode(request));
    ASSERT_EQ(r.status, 201) << r.body;
  }
  std::string digestOf(const fs::path& file) const { return crypto::sha256Hex(home.readFile(file.string())); }
  std::string secret() const { return json::parse(home.readFile(".tarnwick/config.json"))["buildSecret"]; }

  TempHome home;
  Service service{home};
};

TEST_F(InstallPageE2E, ChromiumListsEveryBuildAndItsLinksLeadToThePublishedBytes) {
  ASSERT_TRUE(fs::exists(kChromium)) << "Chromium is missing: scripts/setup installs it";
  const fs::path kit = fs::path(TARNWICK_TEST_DATA) / "e2e" / "installer";
  ASSERT_TRUE(fs::exists(kit / "node_modules" / "puppeteer-core" / "package.json"))
      << "puppeteer-core is missing in " << kit << ": scripts/setup installs it";
  service.start();
  Config::savePublicURL(kBase, home.path());

  const std::string app = "My App";
  const std::string markup = "<img src=x onerror=alert(document.domain)>";
  const fs::path appIpa = appArchive(app, "com.example.app", 3u << 20);
  const fs::path markupIpa = appArchive("Markup", "com.example.markup", 100'000);
  // A PNG's signature and header are enough for a file the page only links to.
  home.writeFile("out/icon.png", std::string("\x89PNG\r\n\x1a\n", 8) + crypto::randomBytes(2000));
  publish(app, appIpa, home.path() / "out" / "icon.png");
  publish(markup, markupIpa, std::nullopt);

  const std::string page = "http://127.0.0.1:" + std::to_string(service.port()) + "/b/" + secret() + "/";
  auto ran = program("/usr/bin/node",
                     {(kit / "installer.js").string(), "--page", page, "--profile",
                      (home.path() / "chromium-profile").string(), "--chromium", kChromium},
                     {{"HOME", home.path().string()}}, 120);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  json::Value seen = json::parse(ran.out);

  EXPECT_EQ(seen["status"], 200);
  EXPECT_EQ(seen["contentType"], "text/html");
  EXPECT_EQ(seen["title"], "Tarnwick builds");
  // The markup title is text on the page: no element came of it, no handler ran.
  EXPECT_EQ(seen["dialogs"], json::Value::array()) << seen.dump();
  EXPECT_EQ(seen["injected"], 0);
  EXPECT_NE(seen["text"].get<std::string>().find(markup + " 1.2"), std::string::npos) << seen["text"];
  // The page asked the service for itself alone (beside the browser's own look for a favicon); the
  // only other address it tried is the icon's on the public host.
  json::Value requested = json::Value::array();
  for (const auto& address : seen["requested"])
    if (!address.get<std::string>().ends_with("/favicon.ico")) requested.push_back(address);
  EXPECT_EQ(requested, json::Value::array({page}));
  const std::string folder = std::string(kBase) + "/b/" + secret() + "/My%20App/";
  EXPECT_EQ(seen["stopped"], json::Value::array({folder + "icon.png"}));

  // Code-point order: "<" comes before "M".
  const auto& entries = seen["entries"];
  ASSERT_EQ(entries.size(), 2u) << seen.dump();
  struct Expected {
    std::string name;
    fs::path ipa;
    std::optional<fs::path> icon;
  };
  const std::vector<Expected> expected = {{markup, markupIpa, std::nullopt},
                                          {app, appIpa, home.path() / "out" / "icon.png"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& entry = entries[i];
    EXPECT_EQ(entry["name"], expected[i].name);
    EXPECT_TRUE(entry["link"].get<std::string>().starts_with("itms-services://?action=download-manifest&url="));
    const auto& manifest = entry["manifest"];
    EXPECT_EQ(manifest["status"], 200);
    EXPECT_EQ(manifest["sha256"], digestOf(home.state() / "builds" / expected[i].name / "manifest.plist"));
    const auto& metadata = manifest["plist"]["items"][0]["metadata"];
    EXPECT_EQ(metadata["title"], expected[i].name);
    EXPECT_EQ(metadata["bundle-version"], "1.2");
    EXPECT_EQ(metadata["bundle-identifier"], "com.example.app");
    const auto& assets = entry["assets"];
    ASSERT_EQ(assets.size(), expected[i].icon ? 2u : 1u) << entry.dump();
    EXPECT_EQ(assets[0]["kind"], "software-package");
    EXPECT_EQ(assets[0]["status"], 200);
    EXPECT_EQ(assets[0]["bytes"], fs::file_size(expected[i].ipa));
    EXPECT_EQ(assets[0]["sha256"], digestOf(expected[i].ipa));
    if (expected[i].icon) {
      EXPECT_EQ(assets[1]["kind"], "display-image");
      EXPECT_EQ(assets[1]["status"], 200);
      EXPECT_EQ(assets[1]["sha256"], digestOf(*expected[i].icon));
      EXPECT_EQ(entry["icon"], folder + "icon.png");
    }
  }
}

}  // namespace
}  // namespace tarnwick::test
