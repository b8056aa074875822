// `tarnwick publish` through the real service: the build copied under ~/.tarnwick/builds with its
// install manifest (read back by python3's plistlib and by plistutil), the inbox item that
// announces it, the phone refused, no public address refused before anything is written, and two
// publishes of one name at once leaving whole files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "core/Config.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

class PublishE2E : public ::testing::Test {
 protected:
  fs::path write(const std::string& relative, const std::string& bytes) const {
    home.writeFile(relative, bytes);
    return home.path() / relative;
  }
  std::string secret() const { return json::parse(home.readFile(".tarnwick/config.json"))["buildSecret"]; }
  // The output of a shell line, with its status.
  static std::pair<int, std::string> shell(const std::string& line) {
    std::string out;
    FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, ""};
    char buffer[4096];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  TempHome home;
  Service service{home};
  const std::string base = "https://mac.tail1234.ts.net:8443";
};

TEST_F(PublishE2E, APublishedBuildItsManifestAndItsNotification) {
  service.start();
  Config::savePublicURL(base, home.path());
  const fs::path ipa = write("out/Built.IPA", std::string(300000, 'i'));
  const fs::path icon = write("out/icon.png", "png bytes");
  RunOptions in;
  in.cwd = (home.path() / "out").string();
  auto ran = runTarnwick({"publish", "Built.IPA", "--name", "My App", "--bundle-id", "com.example.my-app", "--version",
                          "1.2", "--icon", "icon.png", "--notes", "Fixes the login"},
                         in);
  ASSERT_EQ(ran.status, 0) << ran.err;
  const fs::path folder = home.state() / "builds" / "My App";
  EXPECT_EQ(home.readFile(".tarnwick/builds/My App/My App.ipa"), std::string(300000, 'i'));
  EXPECT_EQ(home.readFile(".tarnwick/builds/My App/icon.png"), "png bytes");
  EXPECT_EQ(std::distance(fs::directory_iterator(home.state() / "builds"), fs::directory_iterator()), 1);

  const std::string folderURL = base + "/b/" + secret() + "/My%20App/";
  const std::string manifest = (folder / "manifest.plist").string();
  auto [pyStatus, pyOut] =
      shell("python3 -c 'import json,plistlib,sys; print(json.dumps(plistlib.load(open(sys.argv[1],\"rb\"))))' '" +
            manifest + "'");
  ASSERT_EQ(pyStatus, 0) << pyOut;
  json::Value read = json::parse(pyOut);
  json::Value expected = {
      {"items",
       json::Value::array(
           {{{"assets", json::Value::array({{{"kind", "software-package"}, {"url", folderURL + "My%20App.ipa"}},
                                            {{"kind", "display-image"}, {"url", folderURL + "icon.png"}}})},
             {"metadata",
              {{"bundle-identifier", "com.example.my-app"},
               {"bundle-version", "1.2"},
               {"kind", "software"},
               {"title", "My App"}}}}})}};
  EXPECT_EQ(read, expected);
  auto [utilStatus, utilOut] = shell("plistutil -f xml -i '" + manifest + "'");
  ASSERT_EQ(utilStatus, 0) << utilOut;
  EXPECT_NE(utilOut.find("<string>com.example.my-app</string>"), std::string::npos) << utilOut;

  auto items = service.get("/v1/items").json()["items"];
  ASSERT_EQ(items.size(), 1u);
  const auto& item = items[0];
  EXPECT_EQ(item["title"], "My App 1.2 is ready");
  EXPECT_EQ(item["detail"], "Fixes the login");
  EXPECT_EQ(item["status"], "info");
  EXPECT_EQ(item["from"]["agent"], "script");
  EXPECT_EQ(item["from"]["name"], "Tarnwick");
  EXPECT_EQ(item["from"]["project"], "My App");
  EXPECT_EQ(item["build"]["app"], "My App");
  EXPECT_EQ(item["build"]["version"], "1.2");
  EXPECT_EQ(item["build"]["iconUrl"], folderURL + "icon.png");
  EXPECT_EQ(item["build"]["installUrl"], "itms-services://?action=download-manifest&url=" +
                                             std::string("https%3A%2F%2Fmac.tail1234.ts.net%3A8443%2Fb%2F") + secret() +
                                             "%2FMy%2520App%2Fmanifest.plist");
}

TEST_F(PublishE2E, RefusedPublishesWriteNothing) {
  const std::string phone = service.seedPhone("Phone");
  service.start();
  const fs::path ipa = write("out/App.ipa", "ipa");
  // No public address: the pairing text on the command's side, 500 over HTTP, nothing written.
  auto unpaired =
      runTarnwick({"publish", ipa.string(), "--name", "App", "--bundle-id", "com.example.app", "--version", "1"});
  EXPECT_NE(unpaired.status, 0);
  const std::string body = json::encode(
      json::Value{{"path", ipa.string()}, {"name", "App"}, {"bundleID", "com.example.app"}, {"version", "1"}});
  auto r = service.post("/v1/builds/publish", body);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json()["error"], "internal_error");
  EXPECT_FALSE(fs::exists(home.state() / "builds"));

  Config::savePublicURL(base, home.path());
  // A phone may not publish; a body that does not decode is 400; a refused name is 400.
  EXPECT_EQ(service.post("/v1/builds/publish", body, phone).status, 401);
  // The phone's key itself is good.
  EXPECT_EQ(service.get("/v1/items", phone).status, 200);
  EXPECT_EQ(service.post("/v1/builds/publish", R"({"path":"x"})").status, 400);
  const std::string dotted = json::encode(
      json::Value{{"path", ipa.string()}, {"name", ".."}, {"bundleID", "com.example.app"}, {"version", "1"}});
  EXPECT_EQ(service.post("/v1/builds/publish", dotted).status, 400);
  // A source or icon that is missing, or below a file, is the sender's mistake: 400.
  const std::string missing = (home.path() / "out/Missing.ipa").string();
  const std::string belowFile = ipa.string() + "/App.ipa";
  for (const auto& [path, icon] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {missing, std::nullopt},
           {belowFile, std::nullopt},
           {ipa.string(), (home.path() / "out/missing.png").string()},
           {ipa.string(), ipa.string() + "/icon.png"}}) {
    json::Value source = {{"path", path}, {"name", "App"}, {"bundleID", "com.example.app"}, {"version", "1"}};
    if (icon) source["icon"] = *icon;
    auto refused = service.post("/v1/builds/publish", json::encode(source));
    EXPECT_EQ(refused.status, 400) << path << " " << icon.value_or("") << " " << refused.body;
  }
  EXPECT_FALSE(fs::exists(home.state() / "builds"));
  EXPECT_EQ(service.get("/v1/items").json()["items"].size(), 0u);

  r = service.post("/v1/builds/publish", body);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["title"], "App 1 is ready");
  EXPECT_FALSE(r.json().contains("detail"));
}

TEST_F(PublishE2E, TwoPublishesOfOneNameAtOnceLeaveWholeFiles) {
  service.start();
  Config::savePublicURL(base, home.path());
  const size_t size = 32u << 20;
  const fs::path a = write("out/a.ipa", std::string(size, 'a'));
  const fs::path b = write("out/b.ipa", std::string(size, 'b'));
  auto publish = [&](const fs::path& ipa, const std::string& version) {
    RunOptions o;
    o.limit = 120;
    return runTarnwick(
        {"publish", ipa.string(), "--name", "App", "--bundle-id", "com.example.app", "--version", version}, o);
  };
  auto first = std::async(std::launch::async, publish, a, "1");
  auto second = std::async(std::launch::async, publish, b, "2");
  auto one = first.get();
  auto two = second.get();
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(two.status, 0) << two.err;
  const std::string bytes = home.readFile(".tarnwick/builds/App/App.ipa");
  ASSERT_EQ(bytes.size(), size);
  EXPECT_TRUE(bytes == std::string(size, 'a') || bytes == std::string(size, 'b'));
  const std::string manifest = home.readFile(".tarnwick/builds/App/manifest.plist");
  EXPECT_TRUE(manifest.ends_with("</plist>\n"));
  // The manifest names the version whose file is in place.
  EXPECT_NE(manifest.find(bytes[0] == 'a' ? "<string>1</string>" : "<string>2</string>"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.state() / "builds"), fs::directory_iterator()), 1);
  EXPECT_EQ(service.get("/v1/items").json()["items"].size(), 2u);
}

}  // namespace
}  // namespace tarnwick::test
