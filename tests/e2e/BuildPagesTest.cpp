// The private install page and the build files under "/b/" through the real service over HTTP: the
// path table (every refusal 404, nothing outside the root reachable), content types, the exact page
// with its escaping, the pairing failure only when builds exist, and downloads sent from the file: a
// large one byte-identical, a slow reader served to the end, a reader that stops cut.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/Crypto.hpp"
#include "base/Json.hpp"
#include "core/Config.hpp"
#include "projects/BuildLibrary.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// A shell line's output and status.
std::pair<int, std::string> pagesShell(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen((line + " 2>/dev/null").c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[4096];
  size_t n;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class BuildPagesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    // Paired while the service runs: every page request reads the address again.
    Config::savePublicURL(base, home.path());
    secret = json::parse(home.readFile(".tarnwick/config.json"))["buildSecret"].get<std::string>();
  }

  Reply get(const std::string& target) const { return service.client().get(target, std::nullopt); }
  std::string page() const { return "/b/" + secret + "/"; }
  fs::path builds() const { return home.state() / "builds"; }

  int publish(const std::string& name, const std::string& version, bool icon) const {
    home.writeFile("out/app.ipa", "ipa of " + name);
    home.writeFile("out/icon.png", "png of " + name);
    json::Value body = {{"path", (home.path() / "out/app.ipa").string()},
                        {"name", name},
                        {"bundleID", "com.example.app"},
                        {"version", version}};
    if (icon) body["icon"] = (home.path() / "out/icon.png").string();
    return service.post("/v1/builds/publish", json::encode(body)).status;
  }

  static std::string esc(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else if (c == '"')
        out += "&quot;";
      else if (c == '\'')
        out += "&#39;";
      else
        out += c;
    }
    return out;
  }

  std::string emptyPage() const { return head + "</ul><p>No builds published yet.</p></html>"; }

  TempHome home;
  Service service{home};
  const std::string base = "https://mac.tail1234.ts.net:8443";
  std::string secret;
  const std::string head =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><meta name=\"referrer\" content=\"no-referrer\"><title>Tarnwick "
      "builds</title><style>body{font:18px system-ui;max-width:640px;margin:3rem "
      "auto;padding:1rem}li{margin:2rem 0}img{vertical-align:middle;border-radius:14px}a{color:#165bc2}</style><h1>"
      "Tarnwick builds</h1><ul>";
};

TEST_F(BuildPagesE2E, ThePathTable) {
  auto r = get(page());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/html");
  EXPECT_EQ(r.body, emptyPage());
  fs::create_directories(builds());
  EXPECT_EQ(get(page()).body, emptyPage());

  ASSERT_EQ(publish("App", "1", false), 201);
  home.writeFile(".tarnwick/builds/App/notes.txt", "text");
  home.writeFile("outside.ipa", "outside");
  std::string upper = secret;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& refused :
       {"/b/" + secret, page() + "/", "/b/" + upper + "/", "/b/" + secret.substr(1) + "/", "/b/" + secret + "0/",
        std::string("/b//App/App.ipa"), page() + "App/notes.txt", page() + "App", page() + "App/",
        page() + "App//App.ipa", page() + "../outside.ipa", page() + "..%2F..%2Foutside.ipa",
        page() + "%2E%2E/%2E%2E/outside.ipa", page() + "App/App.ipa%00", page() + std::string(300, 'a') + ".ipa",
        page() + "App/.hidden.ipa", page() + "Missing/Missing.ipa", "/b/" + upper + "/App/App.ipa"}) {
    auto got = get(refused);
    EXPECT_EQ(got.status, 404) << refused;
    EXPECT_EQ(got.body, R"({"error":"not_found"})") << refused;
  }
  EXPECT_EQ(service.client().request("POST", page(), std::string("{}"), std::nullopt).status, 404);

  r = get(page() + "App/App.ipa");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(r.body, "ipa of App");
  r = get(page() + "App/manifest.plist");
  EXPECT_EQ(r.headers["content-type"], "text/xml");
  EXPECT_EQ(r.body, home.readFile(".tarnwick/builds/App/manifest.plist"));
  EXPECT_EQ(get(page() + "App/App.IPA").status, 404);  // the name on disk, not another case

  // A link, a folder or a FIFO in a build's place is 404, and the FIFO is never waited on.
  fs::create_symlink(home.path() / "outside.ipa", builds() / "App" / "Linked.ipa");
  fs::create_directories(builds() / "App" / "Folder.ipa");
  ASSERT_EQ(::mkfifo((builds() / "App" / "Pipe.ipa").c_str(), 0600), 0);
  fs::create_directory_symlink(builds() / "App", builds() / "Alias");
  for (const std::string& refused : {page() + "App/Linked.ipa", page() + "App/Folder.ipa", page() + "App/Pipe.ipa",
                                     page() + "Alias/App.ipa", page() + "Alias/manifest.plist"})
    EXPECT_EQ(get(refused).status, 404) << refused;
}

TEST_F(BuildPagesE2E, TheExactPageWithEscaping) {
  const std::string hostile = "<img src=x onerror=alert('&')>";
  ASSERT_EQ(publish(hostile, "2 \"beta\"", true), 201);
  ASSERT_EQ(publish("My App", "1.0", false), 201);
  // Left out quietly: a folder without a manifest, a manifest that is no plist, one of another
  // shape, a staging folder.
  fs::create_directories(builds() / "Empty");
  home.writeFile(".tarnwick/builds/Broken/manifest.plist", "not a plist");
  home.writeFile(".tarnwick/builds/Shape/manifest.plist",
                 "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>items</key><array/></dict></plist>");
  fs::create_directories(builds() / ".publish-X");
  // A binary manifest is read as well as an XML one.
  auto [status, out] = pagesShell("mkdir -p '" + (builds() / "Binary").string() + "' && plistutil -i '" +
                                  (builds() / "My App" / "manifest.plist").string() + "' -o '" +
                                  (builds() / "Binary" / "manifest.plist").string() + "' -f bin && echo ok");
  ASSERT_EQ(out, "ok\n") << "plistutil is needed";

  const std::string pageURL = base + "/b/" + secret + "/";
  auto entry = [&](const std::string& folder, const std::string& title, const std::string& version, bool icon) {
    std::string li = "<li>";
    if (icon)
      li += "<img width=\"64\" height=\"64\" alt=\"\" src=\"" + esc(pageURL + BuildLibrary::pct(folder) + "/icon.png") +
            "\"> ";
    li += "<strong>" + esc(title) + "</strong> " + esc(version) + " \u00b7 <a href=\"" +
          esc("itms-services://?action=download-manifest&url=" +
              BuildLibrary::pct(pageURL + BuildLibrary::pct(folder) + "/manifest.plist")) +
          "\">Install</a></li>\n";
    return li;
  };
  // In code-point order of the folder names: "<" sorts before the upper-case letters.
  std::string expected = head + entry(hostile, hostile, "2 \"beta\"", true) + entry("Binary", "My App", "1.0", false) +
                         entry("My App", "My App", "1.0", false) + "</ul></html>";
  auto r = get(page());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.body.find("<img src=x"), std::string::npos);
  EXPECT_NE(r.body.find("&amp;url=https%3A%2F%2F"), std::string::npos);
  r = get(page() + BuildLibrary::pct(hostile) + "/icon.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/png");
  EXPECT_EQ(r.body, "png of " + hostile);

  // Without a public address: builds exist, so the page fails; the files still download.
  json::Value config = json::parse(home.readFile(".tarnwick/config.json"));
  config.erase("publicURL");
  home.writeFile(".tarnwick/config.json", json::encode(config));
  r = get(page());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal_error"})");
  EXPECT_EQ(get(page() + "My%20App/My%20App.ipa").body, "ipa of My App");
  fs::remove_all(builds());
  EXPECT_EQ(get(page()).body, emptyPage());
}

TEST_F(BuildPagesE2E, AWrongSecretLeavesTheConfigurationAlone) {
  const fs::path file = home.state() / "config.json";
  const std::string wrong = "/b/" + std::string(32, '0') + "/";
  // A wider mode stays as it is.
  fs::permissions(file, fs::perms(0644));
  for (const std::string& target : {wrong, wrong + "App/App.ipa", std::string("/b/x/")})
    EXPECT_EQ(get(target).status, 404) << target;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
  // A missing file is not made again.
  fs::remove(file);
  for (const std::string& target : {wrong, wrong + "App/App.ipa"}) EXPECT_EQ(get(target).status, 404) << target;
  EXPECT_FALSE(fs::exists(file));
  // The right secret still answers, from the address in memory and on disk.
  EXPECT_EQ(get(page()).status, 200);
}

// The ipa written straight into the library with its manifest, as a publish leaves it.
fs::path placeBuild(const fs::path& builds, const std::string& name, size_t megabytes) {
  fs::create_directories(builds / name);
  fs::path ipa = builds / name / (name + ".ipa");
  auto [status, out] =
      pagesShell("head -c " + std::to_string(megabytes) + "M /dev/urandom > '" + ipa.string() + "' && echo ok");
  EXPECT_EQ(out, "ok\n");
  return ipa;
}

std::string sha256Of(const std::string& line) {
  auto [status, out] = pagesShell(line + " | sha256sum");
  return out.substr(0, 64);
}

TEST_F(BuildPagesE2E, ALargeDownloadIsByteIdentical) {
  const fs::path ipa = placeBuild(builds(), "Big", 400);
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + page() + "Big/Big.ipa";
  std::string served = sha256Of("curl -sf --max-time 300 '" + url + "'");
  std::string stored = sha256Of("cat '" + ipa.string() + "'");
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(served, stored);
}

TEST_F(BuildPagesE2E, ASlowReaderIsServedToTheEnd) {
  // 80 MiB at 2 MiB/s: 40 s, far beyond the 15 s write deadline, with progress all along.
  const fs::path ipa = placeBuild(builds(), "Slow", 80);
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + page() + "Slow/Slow.ipa";
  std::string served = sha256Of("curl -sf --max-time 200 --limit-rate 2M '" + url + "'");
  EXPECT_EQ(served, sha256Of("cat '" + ipa.string() + "'"));
}

TEST_F(BuildPagesE2E, AReaderThatStopsIsCut) {
  const size_t size = 128u << 20;
  placeBuild(builds(), "Stall", size >> 20);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A small receive window, so the kernel's buffers do not take the whole file.
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(service.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET " + page() + "Stall/Stall.ipa HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string got(1 << 16, '\0');
  ASSERT_GT(::read(fd, got.data(), got.size()), 0);
  // Stop reading well past the deadline, then take what is left.
  std::this_thread::sleep_for(std::chrono::seconds(25));
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, got.data(), got.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  EXPECT_LT(total, size / 2);
  // The service goes on serving.
  EXPECT_EQ(get(page()).status, 200);
}

}  // namespace
}  // namespace tarnwick::test
