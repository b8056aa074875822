// The saved sites: the site check, the validating reader, the file's form, modes and links, and the
// listing's rules over injected discoveries: the cache, one shared scan, batches of probes and a
// failed discovery.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "core/Config.hpp"
#include "core/ServiceError.hpp"
#include "projects/Sites.hpp"
#include "support/Await.hpp"
#include "support/FileModes.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

SavedSite siteOf(std::string id, std::string url, std::string name = "Shop") {
  SavedSite s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.url = std::move(url);
  return s;
}

bool refusedAsBadRequest(const std::function<void()>& f) {
  try {
    f();
  } catch (const ServiceError& e) {
    return e.kind() == ServiceError::Kind::badRequest;
  }
  return false;
}

TEST(SitesCheck, IdsNamesAndURLs) {
  EXPECT_TRUE(Sites::valid(siteOf("shop-preview_2", "http://localhost:3000")));
  EXPECT_FALSE(Sites::valid(siteOf("a b", "http://localhost")));
  EXPECT_FALSE(Sites::valid(siteOf("caf\u00e9", "http://localhost")));
  EXPECT_FALSE(Sites::valid(siteOf("", "http://localhost")));
  EXPECT_TRUE(Sites::valid(siteOf(std::string(100, 'a'), "http://localhost")));
  EXPECT_FALSE(Sites::valid(siteOf(std::string(101, 'a'), "http://localhost")));

  EXPECT_FALSE(Sites::valid(siteOf("a", "http://localhost", "  \n\t ")));
  // 150 user-perceived characters pass, emoji included; 151 fail.
  std::string name;
  for (int i = 0; i < 75; ++i) name += "a\U0001F469\u200D\U0001F4BB";
  EXPECT_TRUE(Sites::valid(siteOf("a", "http://localhost", name)));
  EXPECT_FALSE(Sites::valid(siteOf("a", "http://localhost", name + "b")));

  EXPECT_FALSE(Sites::valid(siteOf("a", "ftp://example.com")));
  EXPECT_FALSE(Sites::valid(siteOf("a", "http://user@example.com")));
  EXPECT_FALSE(Sites::valid(siteOf("a", "http://user:pw@example.com")));
  EXPECT_FALSE(Sites::valid(siteOf("a", "http://example.com:0")));
  EXPECT_FALSE(Sites::valid(siteOf("a", "http://example.com:65536")));
  EXPECT_FALSE(Sites::valid(siteOf("a", "http:///path")));
  EXPECT_FALSE(Sites::valid(siteOf("a", "http:example.com")));
  EXPECT_FALSE(Sites::valid(siteOf("a", "not a url")));
  EXPECT_TRUE(Sites::valid(siteOf("a", "HTTPS://Example.com:65535/x?y#z")));
  EXPECT_TRUE(Sites::valid(siteOf("a", "http://[::1]:8080/")));
  EXPECT_TRUE(Sites::valid(siteOf("a", "http://example.com:/")));
}

TEST(SitesCheck, TheReaderChecksSizeFormCountIdsAndSites) {
  EXPECT_TRUE(Sites::decode("[]").empty());
  auto one = Sites::decode(R"([{"id":"a","name":"A","url":"http://x","project":null,"other":1}])");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].project);
  EXPECT_THROW(Sites::decode(R"([{"id":"a","name":"A"}])"), DecodeError);
  EXPECT_THROW(Sites::decode("{}"), DecodeError);
  EXPECT_THROW(Sites::decode(""), DecodeError);
  EXPECT_TRUE(refusedAsBadRequest([] { Sites::decode(std::string(262'145, ' ')); }));
  EXPECT_TRUE(refusedAsBadRequest(
      [] { Sites::decode(R"([{"id":"a","name":"A","url":"http://x"},{"id":"a","name":"B","url":"http://y"}])"); }));
  EXPECT_TRUE(refusedAsBadRequest([] { Sites::decode(R"([{"id":"a","name":" ","url":"http://x"}])"); }));
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i)
    hundred += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) + R"(","name":"S","url":"http://x"})";
  EXPECT_EQ(Sites::decode(hundred + "]").size(), 100u);
  EXPECT_TRUE(refusedAsBadRequest([&] { Sites::decode(hundred + R"(,{"id":"t","name":"T","url":"http://x"}])"); }));
}

TEST(SitesFile, WritesReadsAndRefusesLinks) {
  TempHome home;
  EXPECT_TRUE(Sites::readDefinitions(home.path()).empty());
  Sites::writeDefinitions(home.path(), R"([{"url":"http://x/a","name":"A","id":"a","chat":"c1","zz":2}])");
  EXPECT_EQ(home.readFile(".tarnwick/sites.json"), R"([{"chat":"c1","id":"a","name":"A","url":"http:\/\/x\/a"}])");
  EXPECT_EQ(modeOf(home.state() / "sites.json"), 0600u);
  EXPECT_EQ(modeOf(home.state()), 0700u);
  EXPECT_EQ(modeOf(home.state() / "sites.lock"), 0600u);

  // Add moves a replaced link to the end; remove of an unknown id writes the list again.
  Sites::changeDefinitions(home.path(), [](auto& list) { list.push_back(siteOf("b", "http://y")); });
  EXPECT_EQ(Sites::readDefinitions(home.path()).back().id, "b");

  // A file that fails the checks blocks a replacement, and the file stays as it was.
  home.writeFile(".tarnwick/sites.json", R"([{"id":"a b","name":"A","url":"http://x"}])");
  EXPECT_TRUE(refusedAsBadRequest([&] { Sites::readDefinitions(home.path()); }));
  EXPECT_TRUE(refusedAsBadRequest([&] { Sites::writeDefinitions(home.path(), "[]"); }));
  EXPECT_EQ(home.readFile(".tarnwick/sites.json"), R"([{"id":"a b","name":"A","url":"http://x"}])");
  home.writeFile(".tarnwick/sites.json", "[{}]");
  EXPECT_THROW(Sites::writeDefinitions(home.path(), "[]"), DecodeError);

  // A link is refused; a link to nothing counts as no file (and still blocks no read).
  fs::remove(home.state() / "sites.json");
  fs::create_symlink(home.path() / "missing.json", home.state() / "sites.json");
  EXPECT_TRUE(Sites::readDefinitions(home.path()).empty());
  home.writeFile("real.json", "[]");
  fs::remove(home.state() / "sites.json");
  fs::create_symlink(home.path() / "real.json", home.state() / "sites.json");
  EXPECT_TRUE(refusedAsBadRequest([&] { Sites::readDefinitions(home.path()); }));
  EXPECT_TRUE(refusedAsBadRequest([&] { Sites::writeDefinitions(home.path(), "[]"); }));
  EXPECT_EQ(home.readFile("real.json"), "[]");
}

TEST(SitesRows, SavedLinks) {
  SavedSite local = siteOf("l", "http://localhost:3000/app");
  local.project = "shop";
  local.chat = "chat-1";
  SitePreview row = Sites::rowOf(local);
  EXPECT_EQ(row.state, "localOnly");
  EXPECT_FALSE(row.url);
  EXPECT_EQ(row.port, 3000);
  EXPECT_EQ(row.project, "shop");
  EXPECT_EQ(row.chat, "chat-1");
  EXPECT_TRUE(row.saved);
  EXPECT_EQ(Sites::rowOf(siteOf("l", "http://127.1.2.3:80")).state, "localOnly");
  EXPECT_EQ(Sites::rowOf(siteOf("l", "http://[::1]:5173")).state, "localOnly");
  EXPECT_EQ(Sites::rowOf(siteOf("l", "http://LOCALHOST")).state, "localOnly");
  SitePreview remote = Sites::rowOf(siteOf("r", "https://mac.tail1.ts.net/x"));
  EXPECT_EQ(remote.state, "saved");
  EXPECT_EQ(remote.url, "https://mac.tail1.ts.net/x");
  EXPECT_FALSE(remote.port);
  EXPECT_EQ(json::encode(remote),
            R"({"id":"r","name":"Shop","saved":true,"state":"saved","url":"https:\/\/mac.tail1.ts.net\/x"})");
}

TEST(SitesRows, ServersBesideTheSavedLinksAndThePublicHost) {
  std::vector<LocalListener> found = {{3000, "node", false, "*"},
                                      {4000, "python3", true, "127.0.0.1"},
                                      {5173, "vite", false, "*"},
                                      {7000, "node", false, "*"}};
  Config config;
  config.port = 7000;
  config.publicURL = "https://mac.tail1.ts.net:8443";
  std::vector<SavedSite> saved = {siteOf("covering", "http://mac.tail1.ts.net:5173"),
                                  siteOf("no-port", "http://mac.tail1.ts.net")};
  auto rows = Sites::serverRows(saved, found, config);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::encode(rows[0]),
            "{\"id\":\"port-3000\",\"name\":\"node \u00b7 3000\",\"port\":3000,\"saved\":false,\"state\":\"detected\","
            R"("url":"http:\/\/mac.tail1.ts.net:3000"})");
  EXPECT_EQ(rows[1].id, "port-4000");
  EXPECT_EQ(rows[1].state, "localOnly");
  EXPECT_FALSE(rows[1].url);

  // Another public host: no addresses, states still told; a link on another host covers nothing.
  config.publicURL = "https://mac.example.com:8443";
  rows = Sites::serverRows(saved, found, config);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].url);
  EXPECT_EQ(rows[0].state, "detected");
  EXPECT_EQ(rows[2].id, "port-5173");
  config.publicURL.reset();
  EXPECT_EQ(Sites::serverRows(saved, found, config).size(), 3u);
}

TEST(SitesRows, WhereAProbeAsks) {
  EXPECT_EQ(Sites::probeAuthority({3000, "node", false, "*"}), "127.0.0.1:3000");
  EXPECT_EQ(Sites::probeAuthority({3000, "node", false, "0.0.0.0"}), "127.0.0.1:3000");
  EXPECT_EQ(Sites::probeAuthority({3000, "node", false, "[::]"}), "[::1]:3000");
  EXPECT_EQ(Sites::probeAuthority({3000, "node", true, "[::1]"}), "[::1]:3000");
  EXPECT_EQ(Sites::probeAuthority({3000, "node", false, "100.101.1.2"}), "100.101.1.2:3000");
}

// A Sites object on pools of its own, as the service runs it, with a discovery the test controls.
struct SitesRunning {
  SitesRunning(const fs::path& home, Sites::Source source, Sites::Probe probe)
      : clock(std::make_shared<ManualClock>()),
        sites(std::make_shared<Sites>(pool.get_executor(), blocking.executor(), home, clock, std::move(source),
                                      std::move(probe))) {}
  ~SitesRunning() {
    sites.reset();
    blocking.stop();
    pool.stop();
    pool.join();
  }
  template <class T>
  T call(asio::awaitable<T> task) {
    return start(pool.get_executor(), std::move(task)).get();
  }
  SiteListing list() {
    Config config;
    config.port = 9;
    return call(sites->listing(config));
  }
  asio::thread_pool pool{4};
  BlockingPool blocking{24};
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Sites> sites;
};

TEST(SitesDiscovery, OneScanForEveryoneWhoAsksAndTenSecondsOfCache) {
  TempHome home;
  Sites::writeDefinitions(home.path(), R"([{"id":"a","name":"A","url":"http://example.com:3000"}])");
  std::atomic<int> scans{0};
  std::atomic<int> probes{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto source = [&] {
    ++scans;
    released.wait();
    return std::vector<LocalListener>{{3000, "node", false, "*"}, {5432, "postgres", true, "127.0.0.1"}};
  };
  auto probe = [&](const LocalListener&) {
    ++probes;
    return true;
  };
  SitesRunning r(home.path(), source, probe);
  std::vector<std::future<SiteListing>> waiting;
  for (int i = 0; i < 10; ++i) {
    Config config;
    config.port = 9;
    waiting.push_back(start(r.pool.get_executor(), r.sites->listing(config)));
  }
  // Every caller has joined the scan before it ends, so none is answered from the cache.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.sites->waitingForScan() < 10 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(r.sites->waitingForScan(), 10u);
  release.set_value();
  for (auto& w : waiting) {
    SiteListing l = w.get();
    ASSERT_EQ(l.sites.size(), 2u);
    EXPECT_EQ(l.sites[1].id, "port-3000");
    EXPECT_FALSE(l.discoveryProblem);
  }
  EXPECT_EQ(scans.load(), 1);
  EXPECT_EQ(probes.load(), 1);
  // Fresh for ten seconds (a cache time in the future too), then asked again.
  r.clock->advance(9.9);
  r.list();
  EXPECT_EQ(scans.load(), 1);
  r.clock->set(r.clock->now().addingSeconds(-100));
  r.list();
  EXPECT_EQ(scans.load(), 1);
  r.clock->advance(110.1);
  r.list();
  EXPECT_EQ(scans.load(), 2);
}

// The listing keeps the saved list it read while the file stays the one it read: every change shows
// in the next listing, a write in place of the same size that keeps the modification time included.
TEST(SitesDiscovery, TheListingFollowsEveryChangeOfTheSavedList) {
  TempHome home;
  SitesRunning r(
      home.path(), [] { return std::vector<LocalListener>{}; }, [](const LocalListener&) { return true; });
  auto ids = [&] {
    std::string out;
    for (const auto& row : r.list().sites) out += row.id + (row.state == "saved" ? "" : ":" + row.state) + " ";
    return out;
  };
  const fs::path file = home.state() / "sites.json";
  EXPECT_EQ(ids(), "");
  Sites::writeDefinitions(home.path(), R"([{"id":"a","name":"A","url":"http://example.com/"}])");
  EXPECT_EQ(ids(), "a ");
  // Only a file that has not changed for a while is kept; a copy it keeps must still follow it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(ids(), "a ");
  EXPECT_EQ(ids(), "a ");
  struct stat before {};
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);
  {
    // In place, the same size, and the modification time put back as it was.
    std::string bytes = home.readFile(".tarnwick/sites.json");
    bytes.replace(bytes.find(R"("id":"a")"), 8, R"("id":"b")");
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  EXPECT_EQ(ids(), "b ");
  Sites::writeDefinitions(home.path(), R"([{"id":"c","name":"C","url":"http://127.0.0.1:3000/"}])");
  EXPECT_EQ(ids(), "c:localOnly ");
  home.writeFile(".tarnwick/sites.json", "[1]");
  EXPECT_THROW(r.list(), DecodeError);
  fs::remove(file);
  EXPECT_EQ(ids(), "");
}

TEST(SitesDiscovery, AFailedScanIsToldAndTriedAgainAtOnce) {
  TempHome home;
  Sites::writeDefinitions(home.path(), R"([{"id":"a","name":"A","url":"http://localhost:3000"}])");
  std::atomic<int> scans{0};
  auto source = [&]() -> std::vector<LocalListener> {
    if (++scans == 1) throw std::system_error(EACCES, std::generic_category(), "/proc/net/tcp");
    return {{3000, "node", false, "*"}};
  };
  SitesRunning r(home.path(), source, [](const LocalListener&) { return true; });
  SiteListing failed = r.list();
  ASSERT_EQ(failed.sites.size(), 1u);
  EXPECT_EQ(failed.sites[0].id, "a");
  EXPECT_EQ(failed.discoveryProblem, "Couldn't discover sites on your Mac. Saved links are still available.");
  EXPECT_EQ(json::encode(failed),
            R"({"discoveryProblem":"Couldn't discover sites on your Mac. Saved links are still available.",)"
            R"("sites":[{"id":"a","name":"A","port":3000,"saved":true,"state":"localOnly"}]})");
  SiteListing next = r.list();
  EXPECT_EQ(scans.load(), 2);
  EXPECT_FALSE(next.discoveryProblem);
  EXPECT_EQ(next.sites.size(), 2u);
  // A saved list that does not read fails the whole listing.
  home.writeFile(".tarnwick/sites.json", "[1]");
  EXPECT_THROW(r.list(), DecodeError);
}

TEST(SitesDiscovery, SixteenLowestAskedFourAtATimeInBatches) {
  TempHome home;
  std::vector<LocalListener> listening;
  for (int port = 3001; port <= 3020; ++port) listening.push_back({port, "node", false, "*"});
  listening.push_back({22, "sshd-server", false, "*"});  // excluded port
  listening.push_back({2999, "postgres", false, "*"});   // no development server
  std::sort(listening.begin(), listening.end(), [](auto& a, auto& b) { return a.port < b.port; });
  std::mutex m;
  std::condition_variable batchIn;
  std::vector<int> asked;
  int inFlight = 0, most = 0;
  auto probe = [&](const LocalListener& l) {
    {
      std::unique_lock g(m);
      asked.push_back(l.port);
      most = std::max(most, ++inFlight);
      // Each probe waits until its whole batch of four is in flight, so the count never depends on
      // timing; the timeout only keeps a wrong implementation from hanging the test.
      size_t batchEnd = (asked.size() + 3) / 4 * 4;
      batchIn.notify_all();
      batchIn.wait_for(g, std::chrono::seconds(5), [&] { return asked.size() >= batchEnd; });
    }
    // The slowest of each batch decides when the next starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(l.port % 4 == 0 ? 150 : 100));
    std::lock_guard g(m);
    --inFlight;
    return l.port % 2 == 1;
  };
  SitesRunning r(
      home.path(), [&] { return listening; }, probe);
  SiteListing l = r.list();
  ASSERT_EQ(asked.size(), 16u);
  EXPECT_EQ(most, 4);
  // Batches in order: every port of a batch is asked before any of the next.
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ((asked[i] - 3001) / 4, static_cast<int>(i / 4)) << i;
  ASSERT_EQ(l.sites.size(), 8u);
  for (size_t i = 0; i < l.sites.size(); ++i) EXPECT_EQ(l.sites[i].port, 3001 + 2 * static_cast<int>(i));
}

}  // namespace
}  // namespace tarnwick::test
