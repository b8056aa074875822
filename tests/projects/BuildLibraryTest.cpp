// The published builds' address and path rules: the public address check, the page, folder and
// install addresses with their encoding, the safe component table and the safe location walk with
// links, missing steps and escapes; the way back from an install link to the stored build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/Errors.hpp"
#include "core/Config.hpp"
#include "core/ServiceError.hpp"
#include "projects/BuildLibrary.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

Config buildConfig(std::optional<std::string> publicURL) {
  Config config;
  config.buildSecret = "0123456789abcdef0123456789abcdef";
  config.publicURL = std::move(publicURL);
  return config;
}

bool buildRefusedAsUnpaired(const std::function<void()>& call) {
  try {
    call();
    return false;
  } catch (const IntegrationError& e) {
    EXPECT_EQ(std::string(e.what()), BuildLibrary::kPairingText);
    return true;
  }
}

bool buildNotFound(const std::function<void()>& call) {
  try {
    call();
    return false;
  } catch (const ServiceError& e) {
    return e.kind() == ServiceError::Kind::notFound;
  }
}

TEST(BuildLibraryAddresses, ThePublicAddressCheck) {
  const std::string good = "https://mac.tail1234.ts.net:8443";
  EXPECT_EQ(BuildLibrary::validateBase(good), good);
  for (const std::string bad :
       {good + "/", std::string("https://mac.tail1234.ts.net"), std::string("https://mac.tail1234.ts.net:443"),
        std::string("http://mac.tail1234.ts.net:8443"), std::string("https://me@mac.tail1234.ts.net:8443"),
        good + "?a=1", good + "#x", std::string("https://mac.example.com:8443"), std::string("https://.ts.net:8443"),
        std::string("https://mac.TS.NET:8443"), std::string("")})
    EXPECT_TRUE(buildRefusedAsUnpaired([&] { BuildLibrary::validateBase(bad); })) << bad;
}

TEST(BuildLibraryAddresses, PageFolderAndInstallAddresses) {
  TempHome home;
  BuildLibrary library(home.path(), buildConfig("https://mac.tail1234.ts.net:8443"));
  EXPECT_EQ(library.root(), home.path() / ".tarnwick" / "builds");
  EXPECT_FALSE(fs::exists(library.root()));
  EXPECT_EQ(library.pageURL(), "https://mac.tail1234.ts.net:8443/b/0123456789abcdef0123456789abcdef/");
  EXPECT_EQ(library.folderURL("My App"), library.pageURL() + "My%20App/");
  EXPECT_EQ(library.installURL("My App"),
            "itms-services://?action=download-manifest&url=https%3A%2F%2Fmac.tail1234.ts.net%3A8443%2Fb%2F"
            "0123456789abcdef0123456789abcdef%2FMy%2520App%2Fmanifest.plist");
  EXPECT_EQ(BuildLibrary::pct("a-._~Z9 /\xC3\xA9%"), "a-._~Z9%20%2F%C3%A9%25");

  BuildLibrary unpaired(home.path(), buildConfig(std::nullopt));
  EXPECT_TRUE(buildRefusedAsUnpaired([&] { unpaired.pageURL(); }));
  BuildLibrary elsewhere(home.path(), buildConfig("https://example.com:8443"));
  EXPECT_TRUE(buildRefusedAsUnpaired([&] { elsewhere.installURL("x"); }));
}

TEST(BuildLibraryPaths, SafeComponents) {
  for (const std::string ok : {std::string("MyApp"), std::string("My App"), std::string("Caf\xC3\xA9"),
                               std::string("a.b"), std::string(200, 'x'), std::string("x..y")})
    EXPECT_TRUE(BuildLibrary::component(ok)) << ok;
  for (const std::string bad :
       {std::string(""), std::string("."), std::string(".."), std::string(".hidden"), std::string(201, 'x'),
        std::string("a/b"), std::string("a\\b"), std::string("a:b"), std::string("a\nb"), std::string("a\rb"),
        std::string("a\tb"), std::string("a\x7f"), std::string("a\0b", 3), std::string("a\xC2\x85"),
        std::string("a\xE2\x80\xA8"), std::string("a\xE2\x80\xA9")})
    EXPECT_FALSE(BuildLibrary::component(bad)) << bad;
  // 200 bytes of UTF-8 pass, 201 do not.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  EXPECT_TRUE(BuildLibrary::component(accents));
  EXPECT_FALSE(BuildLibrary::component(accents + "x"));
}

TEST(BuildLibraryPaths, SafeLocationsStayInsideAndFollowNoLink) {
  TempHome home;
  BuildLibrary library(home.path(), buildConfig(std::nullopt));
  const fs::path root = library.root();
  // Nothing there yet: fine without mustExist, notFound with it.
  EXPECT_EQ(library.safe({"MyApp", "MyApp.ipa"}, false), root / "MyApp" / "MyApp.ipa");
  EXPECT_TRUE(buildNotFound([&] { library.safe({"MyApp", "MyApp.ipa"}, true); }));
  fs::create_directories(root / "MyApp");
  std::ofstream(root / "MyApp" / "MyApp.ipa") << "ipa";
  EXPECT_EQ(library.safe({"MyApp", "MyApp.ipa"}, true), root / "MyApp" / "MyApp.ipa");
  EXPECT_EQ(library.safe({}, true), root);
  // Unsafe components never reach the disk.
  EXPECT_TRUE(buildNotFound([&] { library.safe({"..", "etc"}, false); }));
  EXPECT_TRUE(buildNotFound([&] { library.safe({"MyApp", ""}, false); }));
  // A link in place of a folder, a file or the root itself.
  fs::create_directories(home.path() / "outside");
  fs::create_directory_symlink(home.path() / "outside", root / "Linked");
  EXPECT_TRUE(buildNotFound([&] { library.safe({"Linked"}, false); }));
  EXPECT_TRUE(buildNotFound([&] { library.safe({"Linked", "x.ipa"}, false); }));
  fs::create_symlink(home.path() / "outside" / "f", root / "MyApp" / "icon.png");
  EXPECT_TRUE(buildNotFound([&] { library.safe({"MyApp", "icon.png"}, false); }));
  fs::remove_all(root);
  fs::create_directory_symlink(home.path() / "outside", root);
  EXPECT_TRUE(buildNotFound([&] { library.safe({"MyApp"}, false); }));
}

bool buildBadRequest(const std::function<void()>& call) {
  try {
    call();
    return false;
  } catch (const ServiceError& e) {
    return e.kind() == ServiceError::Kind::badRequest;
  }
}

PublishRequest publishOf(const TempHome& home, std::string name, std::string file = "In.ipa") {
  home.writeFile("src/" + file, "ipa bytes of " + name);
  PublishRequest request;
  request.path = (home.path() / "src" / file).string();
  request.name = std::move(name);
  request.bundleID = "com.example.app";
  request.version = "1.2";
  return request;
}

TEST(BuildLibraryPublish, AValidBuildWithAndThenWithoutAnIcon) {
  TempHome home;
  BuildLibrary library(home.path(), buildConfig("https://mac.tail1234.ts.net:8443"));
  auto request = publishOf(home, "My App", "Built.IPA");
  home.writeFile("src/icon.png", "png bytes");
  request.icon = (home.path() / "src" / "icon.png").string();
  BuildInfo info = library.publish(request);
  const std::string folder = "https://mac.tail1234.ts.net:8443/b/0123456789abcdef0123456789abcdef/My%20App/";
  EXPECT_EQ(info.app, "My App");
  EXPECT_EQ(info.version, "1.2");
  EXPECT_EQ(info.installUrl, library.installURL("My App"));
  EXPECT_EQ(info.iconUrl, folder + "icon.png");
  const fs::path dir = library.root() / "My App";
  EXPECT_EQ(home.readFile(".tarnwick/builds/My App/My App.ipa"), "ipa bytes of My App");
  EXPECT_EQ(home.readFile(".tarnwick/builds/My App/icon.png"), "png bytes");
  std::string manifest = home.readFile(".tarnwick/builds/My App/manifest.plist");
  EXPECT_EQ(manifest, BuildLibrary::manifest(request, folder, true));
  EXPECT_NE(manifest.find("<string>" + folder + "My%20App.ipa</string>"), std::string::npos);
  EXPECT_NE(manifest.find("display-image"), std::string::npos);
  // Nothing but the build's folder is left in the root: the staging folder is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(library.root()), fs::directory_iterator()), 1);

  request.icon.reset();
  request.version = "1.3";
  EXPECT_FALSE(library.publish(request).iconUrl);
  EXPECT_FALSE(fs::exists(dir / "icon.png"));
  manifest = home.readFile(".tarnwick/builds/My App/manifest.plist");
  EXPECT_EQ(manifest.find("display-image"), std::string::npos);
  EXPECT_NE(manifest.find("<string>1.3</string>"), std::string::npos);
}

TEST(BuildLibraryPublish, RefusedRequestsWriteNothing) {
  TempHome home;
  BuildLibrary library(home.path(), buildConfig("https://mac.tail1234.ts.net:8443"));
  for (const std::string& name : std::vector<std::string>{"a/b", "a:b", "a\\b", ".hidden", "..", "",
                                                          std::string(201, 'n'), "A\xEF\xBF\xBE", "A\xEF\xBF\xBF"})
    EXPECT_TRUE(buildBadRequest([&] { library.publish(publishOf(home, name)); })) << name;
  for (const std::string& version : std::vector<std::string>{"   ", std::string(65, '1'), "1\x01", "1\x0B", "1\x1F",
                                                             "1\xEF\xBF\xBE", "1\xEF\xBF\xBF"}) {
    auto request = publishOf(home, "App");
    request.version = version;
    EXPECT_TRUE(buildBadRequest([&] { library.publish(request); })) << version;
  }
  for (const std::string& bundle : std::vector<std::string>{"com", "com..x", ".com.x", "com.x.", "com.my_app"}) {
    auto request = publishOf(home, "App");
    request.bundleID = bundle;
    EXPECT_TRUE(buildBadRequest([&] { library.publish(request); })) << bundle;
  }
  EXPECT_TRUE(buildBadRequest([&] { library.publish(publishOf(home, "App", "App.zip")); }));
  // A FIFO or a folder named .ipa is no regular file.
  ASSERT_EQ(::mkfifo((home.path() / "src" / "Pipe.ipa").c_str(), 0600), 0);
  auto fifo = publishOf(home, "App");
  fifo.path = (home.path() / "src" / "Pipe.ipa").string();
  EXPECT_TRUE(buildBadRequest([&] { library.publish(fifo); }));
  fs::create_directories(home.path() / "src" / "Dir.ipa");
  fifo.path = (home.path() / "src" / "Dir.ipa").string();
  EXPECT_TRUE(buildBadRequest([&] { library.publish(fifo); }));
  // The name test passes up to 200 bytes, but the file name must fit too.
  EXPECT_TRUE(buildNotFound([&] { library.publish(publishOf(home, std::string(197, 'n'))); }));
  EXPECT_FALSE(fs::exists(library.root()));
  BuildLibrary unpaired(home.path(), buildConfig("https://mac.tail1234.ts.net:8443/"));
  EXPECT_TRUE(buildRefusedAsUnpaired([&] { unpaired.publish(publishOf(home, "App")); }));
  EXPECT_FALSE(fs::exists(library.root()));

  auto accepted = publishOf(home, std::string(196, 'n'));
  accepted.version = std::string(64, '1');
  accepted.bundleID = "a.b";
  EXPECT_NO_THROW(library.publish(accepted));
}

TEST(BuildLibraryPublish, ALinkInPlaceOfTheBuildFolderStopsBeforeAnyCopy) {
  TempHome home;
  BuildLibrary library(home.path(), buildConfig("https://mac.tail1234.ts.net:8443"));
  fs::create_directories(home.path() / "outside");
  fs::create_directories(library.root());
  fs::create_directory_symlink(home.path() / "outside", library.root() / "App");
  EXPECT_TRUE(buildNotFound([&] { library.publish(publishOf(home, "App")); }));
  EXPECT_TRUE(fs::is_empty(home.path() / "outside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(library.root()), fs::directory_iterator()), 1);
}

// The install link whose manifest address is `manifest`, encoded once more as a link carries it.
std::string linkTo(const std::string& manifest) {
  return "itms-services://?action=download-manifest&url=" + BuildLibrary::pct(manifest);
}

TEST(BuildLibraryLocal, AnInstallLinkLeadsBackToItsStoredBuild) {
  TempHome home;
  BuildLibrary library(home.path(), buildConfig("https://mac.tail1234.ts.net:8443"));
  library.publish(publishOf(home, "My App"));
  const BuildLibrary::LocalBuild expected{library.root() / "My App" / "My App.ipa", "com.example.app", "1.2", "My App"};
  EXPECT_EQ(library.localBuild(library.installURL("My App")), expected);
  // Scheme, host and port of the manifest address are not looked at; the public address may have
  // changed since, or be gone.
  const std::string path = "/b/0123456789abcdef0123456789abcdef/My%20App/manifest.plist";
  for (const std::string& address : {"http://other.example:1" + path, "https://10.0.0.1" + path, path,
                                     "https://mac.tail1234.ts.net:8443" + path + "#top"}) {
    EXPECT_EQ(library.localBuild(linkTo(address)), expected) << address;
  }
  EXPECT_EQ(library.localBuild("itms-services://?url=" + BuildLibrary::pct(path) + "&url=x"), expected);
  BuildLibrary unpaired(home.path(), buildConfig(std::nullopt));
  EXPECT_EQ(unpaired.localBuild(library.installURL("My App")), expected);

  // A binary manifest reads as well.
  const fs::path manifest = library.root() / "My App" / "manifest.plist";
  const std::string binary = (home.path() / "binary.plist").string();
  ASSERT_EQ(std::system(("plistutil -f bin -i '" + manifest.string() + "' -o '" + binary + "'").c_str()), 0);
  fs::rename(binary, manifest);
  ASSERT_EQ(home.readFile(".tarnwick/builds/My App/manifest.plist").substr(0, 6), "bplist");
  EXPECT_EQ(library.localBuild(library.installURL("My App")), expected);
}

TEST(BuildLibraryLocal, LinksThatNameNoStoredBuildAreNotFound) {
  TempHome home;
  BuildLibrary library(home.path(), buildConfig("https://mac.tail1234.ts.net:8443"));
  library.publish(publishOf(home, "My App"));
  library.publish(publishOf(home, "Other"));
  const std::string base = "https://mac.tail1234.ts.net:8443/b/";
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string good = base + secret + "/My%20App/manifest.plist";
  for (const std::string& link : std::vector<std::string>{
           "https://?action=download-manifest&url=" + BuildLibrary::pct(good),
           "ITMS-SERVICES://?url=" + BuildLibrary::pct(good),
           "itms-services://?action=download-manifest",
           "itms-services://?url",
           "itms-services://?address=" + BuildLibrary::pct(good),
           "itms-services://?url=" + good.substr(0, 10) + "%zz",
           linkTo(base + secret + "/My%20App/extra/manifest.plist"),
           linkTo(base + secret + "/My%20App/manifest.plist/"),
           linkTo(base + secret + "/My%2FApp/manifest.plist"),
           linkTo(base + secret + "/My%20App/My%20App.ipa"),
           linkTo(base + secret + "/My%20App/manifest.PLIST"),
           linkTo(base + "0123456789ABCDEF0123456789ABCDEF/My%20App/manifest.plist"),
           linkTo(base + secret + "0/My%20App/manifest.plist"),
           linkTo(base + secret.substr(1) + "/My%20App/manifest.plist"),
           linkTo("https://mac.tail1234.ts.net:8443/c/" + secret + "/My%20App/manifest.plist"),
           linkTo("https://mac.tail1234.ts.net:8443/x/b/" + secret + "/My%20App/manifest.plist"),
           linkTo(base + secret + "/../manifest.plist"),
           linkTo(base + secret + "/.publish/manifest.plist"),
           linkTo(base + secret + "/Never/manifest.plist"),
       }) {
    EXPECT_TRUE(buildNotFound([&] { library.localBuild(link); })) << link;
  }

  // What stands in the folder: a link, a FIFO or a folder in place of the manifest or the package,
  // or a manifest of another shape.
  const fs::path dir = library.root() / "Other";
  const std::string other = linkTo(base + secret + "/Other/manifest.plist");
  EXPECT_NO_THROW(library.localBuild(other));
  auto broken = [&](const std::function<void()>& change) {
    fs::remove_all(dir);
    library.publish(publishOf(home, "Other"));
    change();
    return buildNotFound([&] { library.localBuild(other); });
  };
  EXPECT_TRUE(broken([&] { fs::remove(dir / "Other.ipa"); }));
  EXPECT_TRUE(broken([&] {
    fs::remove(dir / "Other.ipa");
    fs::create_symlink(home.path() / "src" / "In.ipa", dir / "Other.ipa");
  }));
  EXPECT_TRUE(broken([&] {
    fs::remove(dir / "Other.ipa");
    fs::create_directory(dir / "Other.ipa");
  }));
  EXPECT_TRUE(broken([&] {
    fs::remove(dir / "manifest.plist");
    ASSERT_EQ(::mkfifo((dir / "manifest.plist").c_str(), 0600), 0);
  }));
  EXPECT_TRUE(broken([&] {
    fs::rename(dir / "manifest.plist", home.path() / "manifest.plist");
    fs::create_symlink(home.path() / "manifest.plist", dir / "manifest.plist");
  }));
  EXPECT_TRUE(broken([&] {
    fs::remove_all(dir);
    fs::create_directory_symlink(library.root() / "My App", dir);
  }));
  for (const std::string& shape :
       {std::string(R"(<plist version="1.0"><dict><key>items</key><array/></dict></plist>)"),
        std::string(R"(<plist version="1.0"><array><string>x</string></array></plist>)"),
        std::string(R"(<plist version="1.0"><dict><key>items</key><array><dict><key>metadata</key><dict>)"
                    R"(<key>title</key><string>Other</string><key>bundle-version</key><string>1</string>)"
                    R"(</dict></dict></array></dict></plist>)"),
        std::string(R"(<plist version="1.0"><dict><key>items</key><array><dict><key>metadata</key><dict>)"
                    R"(<key>title</key><string>Other</string><key>bundle-version</key><integer>1</integer>)"
                    R"(<key>bundle-identifier</key><string>a.b</string></dict></dict></array></dict></plist>)")}) {
    EXPECT_TRUE(broken([&] { home.writeFile(".tarnwick/builds/Other/manifest.plist", shape); })) << shape;
  }
  // A manifest that is no property list at all is a failure of its own, not a missing build.
  fs::remove_all(dir);
  library.publish(publishOf(home, "Other"));
  home.writeFile(".tarnwick/builds/Other/manifest.plist", "no plist <at all");
  EXPECT_THROW(library.localBuild(other), IntegrationError);
}

}  // namespace
}  // namespace tarnwick::test
