// Development sites through the real executable: the saved list through `sites` and `save-sites` and
// the routes, the writers' lock, and the listing with real servers listening on this machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.hpp"
#include "base/UniqueFd.hpp"
#include "cli/Harness.hpp"
#include "projects/Sites.hpp"
#include "support/Eventually.hpp"
#include "support/FileModes.hpp"
#include "support/PrivateNetwork.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kSiteGeneral = "Tarnwick could not complete the command. Check your configuration and try again.\n";
const std::string kProblem = "Couldn't discover sites on your Mac. Saved links are still available.";

std::string siteJson(const std::string& id, const std::string& url, const std::string& name = "Shop") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","url":")" + url + R"("})";
}

Ran saveSites(const std::string& list) {
  RunOptions o;
  o.input = list;
  return runTarnwick({"save-sites"}, o);
}

Reply removeSite(const Service& service, const std::string& id) {
  return service.client().request("DELETE", "/v1/sites/" + id, std::nullopt, service.masterKey());
}

// A server on this machine, started by the test and stopped at its end. `python3 -m http.server`
// for the plain ones; a small Python or Node script answering HEAD with one status, logging each
// arrival, or one that accepts and never answers.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, int port) : port_(port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // Waits until the port takes connections on `host`.
  bool ready(const std::string& host) const {
    return eventually(
        [&] {
          std::string url = "http://" + host + ":" + std::to_string(port_) + "/";
          int status = std::system(("/usr/bin/curl -s -o /dev/null -m 1 " + url + " 2>/dev/null").c_str());
          return status == 0 || WEXITSTATUS(status) == 28 || WEXITSTATUS(status) == 52;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Every service of this user probes every development server listening here (other tests' too), so
// each arrival is logged as the service under test's (its pid in argv[5]'s file holds the client's
// socket) or another's.
// With argv[6] and argv[7], each HEAD of the service's waits that many seconds before it is answered
// and its start and end go into the file argv[7] (the monotonic clock, which all processes share).
constexpr const char* kStatusServer = R"(import http.server, os, socket, sys, time
status, log = int(sys.argv[1]), sys.argv[2]
delay, timeline = (float(sys.argv[6]), sys.argv[7]) if len(sys.argv) > 7 else (0, None)
family = socket.AF_INET6 if ':' in sys.argv[4] else socket.AF_INET
def ours(client_port, server_port):
    inodes = set()
    for table in ('/proc/net/tcp', '/proc/net/tcp6'):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(':', 1)[1], 16) == client_port and int(fields[2].rsplit(':', 1)[1], 16) == server_port and fields[9] != '0':
                    inodes.add('socket:[%s]' % fields[9])
    try:
        with open(sys.argv[5]) as f: pid = f.read().strip()
        fds = os.listdir('/proc/%s/fd' % pid)
    except OSError: return False
    for fd in fds:
        # The service opens and closes descriptors all the time: one gone meanwhile is no answer.
        try:
            if os.readlink('/proc/%s/fd/%s' % (pid, fd)) in inodes: return True
        except OSError: pass
    return False
class Answer(http.server.BaseHTTPRequestHandler):
    def answer(self):
        self.send_response(status)
        if status in (301, 302): self.send_header('Location', 'http://127.0.0.1:1/')
        self.send_header('Content-Length', '0')
        self.end_headers()
    def do_HEAD(self):
        who = ours(self.client_address[1], self.server.server_address[1])
        with open(log, 'a') as f: f.write('ours\n' if who else 'other\n')
        if who and timeline:
            began = time.monotonic()
            time.sleep(delay)
            with open(timeline, 'a') as f: f.write('%f %f\n' % (began, time.monotonic()))
        self.answer()
    def do_GET(self):
        self.answer()
    def log_message(self, *a): pass
class Server(http.server.ThreadingHTTPServer):
    address_family = family
Server((sys.argv[4], int(sys.argv[3])), Answer).serve_forever()
)";

// With argv[2], each connection it takes is noted there.
constexpr const char* kSilentServer = R"(import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', int(sys.argv[1])))
s.listen(16)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    if len(sys.argv) > 2:
        with open(sys.argv[2], 'a') as f: f.write('accepted\n')
)";

// The Node server: answers with status argv[2] (0: never) and notes each HEAD in argv[3]; port
// argv[4] on argv[5]. Its tests run in a network namespace of their own, so every HEAD is the
// service's.
constexpr const char* kNodeServer = R"(const http = require('http'), fs = require('fs');
const [status, log, port, bind] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4]), process.argv[5]];
http.createServer((req, res) => {
  if (req.method === 'HEAD') fs.appendFileSync(log, 'ours\n');
  if (status === 0) return;
  const headers = {'Content-Length': '0'};
  if (status === 301) headers.Location = 'http://127.0.0.1:1/';
  res.writeHead(status, headers);
  res.end();
}).listen(port, bind);
)";

// A port free on every address, below the ports the system hands out when asked for any (where
// other tests' servers and the service sit), so ours are among the lowest the discovery asks.
int lowFreePort() {
  static std::atomic<int> next{10000 + static_cast<int>(::getpid() % 2000) * 10};
  for (;;) {
    int port = next++;
    UniqueFd s(::socket(AF_INET6, SOCK_STREAM, 0));
    int no = 0;
    ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
}

class SitesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    std::ofstream(work / "status.py") << kStatusServer;
    std::ofstream(work / "silent.py") << kSilentServer;
    std::ofstream(work / "status.js") << kNodeServer;
  }
  std::unique_ptr<ServerProcess> httpServer(const std::string& bind) {
    int port = lowFreePort();
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", bind, std::to_string(port)}, port);
  }
  // A server answering HEAD with `status` on `port` (a low free one when 0); with `delay`, each of the
  // service's HEADs is held that long and noted in the timeline.
  std::unique_ptr<ServerProcess> statusServer(int status, const std::string& bind = "0.0.0.0", int port = 0,
                                              double delay = 0) {
    if (port == 0) port = lowFreePort();
    std::vector<std::string> argv{"/usr/bin/python3",
                                  (work / "status.py").string(),
                                  std::to_string(status),
                                  logOf(port).string(),
                                  std::to_string(port),
                                  bind,
                                  (work / "service.pid").string()};
    if (delay > 0) {
      argv.push_back(std::to_string(delay));
      argv.push_back((work / "timeline").string());
    }
    return std::make_unique<ServerProcess>(std::move(argv), port);
  }
  // The Node server answering `status` (0: never).
  std::unique_ptr<ServerProcess> nodeServer(int status) {
    int port = lowFreePort();
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/bin/node", (work / "status.js").string(), std::to_string(status),
                                 logOf(port).string(), std::to_string(port), "0.0.0.0"},
        port);
  }
  fs::path logOf(int port) const { return work / ("arrivals-" + std::to_string(port)); }
  // The HEADs that the service under test sent to the server on `port`.
  size_t arrivals(int port) const {
    std::ifstream in(logOf(port));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == "ours";
    return n;
  }
  // The listing's row for a port, or null.
  static json::Value rowFor(const json::Value& listing, int port) {
    for (const auto& row : listing["sites"])
      if (row.contains("port") && row["port"] == port && row["saved"] == false) return row;
    return json::Value();
  }

  TempHome home;
  Service service{home};
  const fs::path work = home.path() / "work";
};

TEST_F(SitesE2E, TheSavedListThroughTheCommandLineAndTheRoutes) {
  // Stopped: nothing saved yet prints an empty list.
  auto empty = runTarnwick({"sites"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");

  // Names of 150 characters with emoji pass, 151 do not; the command saves the list encoded anew.
  std::string name150;
  for (int i = 0; i < 50; ++i) name150 += "a\U0001F600b";
  auto saved = saveSites(
      "[" + siteJson("shop", "http://localhost:3000/app", name150) + "," +
      R"({"id":"docs","name":"Docs","url":"https://docs.example.com","project":"shop","chat":"c-1","zz":1})" + "]");
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved sites. They are available on your paired phone.\n");
  EXPECT_EQ(modeOf(home.state() / "sites.json"), 0600u);
  auto listed = runTarnwick({"sites"});
  EXPECT_EQ(listed.out, home.readFile(".tarnwick/sites.json") + "\n");
  EXPECT_EQ(listed.out.find("zz"), std::string::npos);
  auto longer = saveSites("[" + siteJson("shop", "http://localhost:3000", name150 + "c") + "]");
  EXPECT_EQ(longer.status, 1);
  EXPECT_EQ(longer.err, kSiteGeneral);
  EXPECT_EQ(runTarnwick({"sites"}).out, listed.out);

  // Exactly 262,144 bytes pass; one more is the general failure and the file stays as it was.
  std::string list = "[" + siteJson("big", "http://example.com") + "]";
  auto over = saveSites(list + std::string(262'145 - list.size(), ' '));
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, kSiteGeneral);
  EXPECT_EQ(runTarnwick({"sites"}).out, listed.out);

  service.start();
  auto r = service.get("/v1/sites");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value sites = r.json()["sites"];
  ASSERT_GE(sites.size(), 2u);
  EXPECT_EQ(json::encode(sites[0]), R"({"id":"shop","name":")" + json::encode(name150).substr(1, std::string::npos) +
                                        R"(,"port":3000,"saved":true,"state":"localOnly"})");
  EXPECT_EQ(
      json::encode(sites[1]),
      R"({"chat":"c-1","id":"docs","name":"Docs","project":"shop","saved":true,"state":"saved","url":"https:\/\/docs.example.com"})");

  // POST adds at the end, or moves a link with the same id there.
  auto added = service.post("/v1/sites", siteJson("shop", "http://127.0.0.1:4000", "Shop again"));
  EXPECT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.body, R"({"ok":true})");
  auto ids = json::parse(runTarnwick({"sites"}).out);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0]["id"], "docs");
  EXPECT_EQ(ids[1]["name"], "Shop again");
  EXPECT_EQ(service.post("/v1/sites", siteJson("bad id", "http://x")).status, 400);
  EXPECT_EQ(service.post("/v1/sites", siteJson("x", "ftp://x")).status, 400);
  EXPECT_EQ(service.post("/v1/sites", R"({"id":"x","name":"X"})").status, 400);
  EXPECT_EQ(service.post("/v1/sites", "").status, 400);

  // DELETE takes exactly four path segments; an unknown id answers ok and writes the list again.
  EXPECT_EQ(removeSite(service, "docs/more").status, 404);
  auto removed = removeSite(service, "docs");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"ok":true})");
  EXPECT_EQ(removeSite(service, "shop").status, 200);
  fs::remove(home.state() / "sites.json");
  EXPECT_EQ(removeSite(service, "nothing-here").status, 200);
  EXPECT_EQ(home.readFile(".tarnwick/sites.json"), "[]");

  // 100 entries: a new id is refused and the list stays; a saved id may still be replaced.
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + siteJson("s" + std::to_string(i), "http://example.com");
  ASSERT_EQ(saveSites(hundred + "]").status, 0);
  std::string before = home.readFile(".tarnwick/sites.json");
  EXPECT_EQ(service.post("/v1/sites", siteJson("s100", "http://example.com")).status, 400);
  EXPECT_EQ(home.readFile(".tarnwick/sites.json"), before);
  EXPECT_EQ(service.post("/v1/sites", siteJson("s0", "http://example.com/0")).status, 201);
  EXPECT_EQ(json::parse(home.readFile(".tarnwick/sites.json")).size(), 100u);

  // A link as the file: every operation refuses it, the listing included.
  home.writeFile("elsewhere.json", "[]");
  fs::remove(home.state() / "sites.json");
  fs::create_symlink(home.path() / "elsewhere.json", home.state() / "sites.json");
  EXPECT_EQ(service.get("/v1/sites").status, 400);
  EXPECT_EQ(service.post("/v1/sites", siteJson("a", "http://example.com")).status, 400);
  EXPECT_EQ(runTarnwick({"sites"}).status, 1);
  EXPECT_EQ(home.readFile("elsewhere.json"), "[]");
}

TEST_F(SitesE2E, WritersWaitForEachOtherSoNoUpdateIsLost) {
  service.start();
  // Twenty POSTs at once: each reads and rewrites the list, and every one of them stays.
  std::vector<std::future<int>> posts;
  for (int i = 0; i < 20; ++i)
    posts.push_back(std::async(std::launch::async, [&, i] {
      return service.post("/v1/sites", siteJson("p" + std::to_string(i), "http://example.com")).status;
    }));
  // The command line beside them holds the same lock: it replaces the list whole, never half-way.
  auto command = std::async(std::launch::async, [] { return saveSites("[" + siteJson("cli", "http://x") + "]"); });
  for (auto& p : posts) EXPECT_EQ(p.get(), 201);
  EXPECT_EQ(command.get().status, 0);
  auto list = json::parse(home.readFile(".tarnwick/sites.json"));
  std::set<std::string> ids;
  for (const auto& s : list) ids.insert(s["id"].get<std::string>());
  // The save came at some point among the POSTs: the ones after it are all there, after "cli".
  ASSERT_TRUE(ids.contains("cli"));
  size_t at = 0;
  while (list[at]["id"] != "cli") ++at;
  EXPECT_EQ(ids.size(), list.size());
  EXPECT_EQ(at, 0u) << "the save replaces everything before it";

  // Twenty more at once with nothing else: all twenty kept.
  posts.clear();
  for (int i = 0; i < 20; ++i)
    posts.push_back(std::async(std::launch::async, [&, i] {
      return service.post("/v1/sites", siteJson("q" + std::to_string(i), "http://example.com")).status;
    }));
  for (auto& p : posts) EXPECT_EQ(p.get(), 201);
  list = json::parse(home.readFile(".tarnwick/sites.json"));
  ids.clear();
  for (const auto& s : list) ids.insert(s["id"].get<std::string>());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(ids.contains("q" + std::to_string(i))) << i;

  // While another writer holds the lock, save-sites waits for it.
  UniqueFd lock(::open((home.state() / "sites.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  auto waiting = std::async(std::launch::async, [] { return saveSites("[]"); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  EXPECT_NE(home.readFile(".tarnwick/sites.json"), "[]");
  ::flock(lock.get(), LOCK_UN);
  EXPECT_EQ(waiting.get().status, 0);
  EXPECT_EQ(home.readFile(".tarnwick/sites.json"), "[]");
}

TEST_F(SitesE2E, TheListingShowsTheServersThatSpeakHTTP) {
  // Discovery sees every listener of the user: only this test's servers may be among the lowest ports.
  const std::string why = enterPrivateNetwork();
  ASSERT_EQ(why, "") << "this test runs its servers in a network namespace of its own, so it runs as root";
  auto loopback = httpServer("127.0.0.1");
  auto any4 = httpServer("0.0.0.0");
  auto any6 = httpServer("::");
  auto notFound = statusServer(404);
  auto moved = statusServer(301);
  auto upgrade = statusServer(426);
  auto switching = statusServer(101);
  // The same Python under the names "go" (a development server's) and "gopher" (not one).
  fs::create_symlink("/usr/bin/python3", work / "go");
  fs::create_symlink("/usr/bin/python3", work / "gopher");
  int goPort = lowFreePort(), gopherPort = lowFreePort();
  ServerProcess go({(work / "go").string(), "-m", "http.server", "--bind", "127.0.0.1", std::to_string(goPort)},
                   goPort);
  ServerProcess gopher(
      {(work / "gopher").string(), "-m", "http.server", "--bind", "127.0.0.1", std::to_string(gopherPort)}, gopherPort);
  int silentPort = lowFreePort();
  ServerProcess silent({"/usr/bin/python3", (work / "silent.py").string(), std::to_string(silentPort)}, silentPort);
  // The same answers from Node; the one that never answers next to the Python one, so both hold the
  // same batch of probes.
  struct NodeCase {
    int status;
    bool listed;
  };
  std::vector<std::pair<NodeCase, std::unique_ptr<ServerProcess>>> node;
  for (NodeCase c :
       {NodeCase{0, false}, NodeCase{404, true}, NodeCase{301, true}, NodeCase{426, false}, NodeCase{101, false}})
    node.emplace_back(c, nodeServer(c.status));
  ASSERT_TRUE(loopback->ready("127.0.0.1"));
  ASSERT_TRUE(any4->ready("127.0.0.1"));
  ASSERT_TRUE(any6->ready("[::1]"));
  for (auto* s : {notFound.get(), moved.get(), upgrade.get(), switching.get()}) ASSERT_TRUE(s->ready("127.0.0.1"));
  ASSERT_TRUE(go.ready("127.0.0.1"));
  ASSERT_TRUE(gopher.ready("127.0.0.1"));
  for (const auto& [c, server] : node) ASSERT_TRUE(server->ready("127.0.0.1")) << "node answering " << c.status;

  // The public host is on the tailnet: a saved link on it covers its port.
  json::Value config = json::parse(home.readFile(".tarnwick/config.json"));
  config["publicURL"] = "https://mac.tail1.ts.net:8443";
  home.writeFile(".tarnwick/config.json", json::encode(config));
  ASSERT_EQ(
      saveSites("[" + siteJson("covering", "http://mac.tail1.ts.net:" + std::to_string(moved->port())) + "]").status,
      0);
  // Named like a development server, the service is discovered and probed like the others: only the
  // own-port rule keeps its port out of the listing.
  fs::create_symlink(TARNWICK_BIN, work / "tarnwick-server");
  service.useCommand({(work / "tarnwick-server").string(), "serve"});
  service.start();
  std::ofstream(work / "service.pid") << service.pid();

  // Ten listings at once: one discovery, one HEAD per server.
  std::vector<std::future<Reply>> asked;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i)
    asked.push_back(std::async(std::launch::async, [&] { return service.get("/v1/sites"); }));
  std::vector<Reply> replies;
  for (auto& a : asked) replies.push_back(a.get());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The silent server holds its batch for the probe's 2 s, never longer.
  EXPECT_LT(seconds, 8.0);
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, replies[0].body);
  }
  json::Value listing = replies[0].json();
  EXPECT_FALSE(listing.contains("discoveryProblem"));
  // A server logs a HEAD while answering it, so its line may land just after the listing.
  for (auto* s : {notFound.get(), moved.get(), upgrade.get(), switching.get()}) {
    eventually([&] { return arrivals(s->port()) >= 1; }, std::chrono::seconds(5));
    EXPECT_EQ(arrivals(s->port()), 1u) << s->port();
  }

  json::Value row = rowFor(listing, loopback->port());
  ASSERT_FALSE(row.is_null()) << listing.dump();
  std::string port = std::to_string(loopback->port());
  EXPECT_EQ(json::encode(row), R"({"id":"port-)" + port + "\",\"name\":\"python3 \u00b7 " + port + R"(","port":)" +
                                   port + R"(,"saved":false,"state":"localOnly"})");
  row = rowFor(listing, any4->port());
  ASSERT_FALSE(row.is_null()) << listing.dump();
  EXPECT_EQ(row["state"], "detected");
  EXPECT_EQ(row["url"], "http://mac.tail1.ts.net:" + std::to_string(any4->port()));
  row = rowFor(listing, any6->port());
  ASSERT_FALSE(row.is_null()) << listing.dump();
  EXPECT_EQ(row["state"], "detected");
  EXPECT_FALSE(rowFor(listing, notFound->port()).is_null());
  // Listed, but hidden by the saved link on the public host.
  EXPECT_TRUE(rowFor(listing, moved->port()).is_null());
  EXPECT_TRUE(rowFor(listing, upgrade->port()).is_null());
  EXPECT_TRUE(rowFor(listing, switching->port()).is_null());
  EXPECT_TRUE(rowFor(listing, silentPort).is_null());
  row = rowFor(listing, goPort);
  ASSERT_FALSE(row.is_null()) << listing.dump();
  EXPECT_EQ(row["name"], "go \u00b7 " + std::to_string(goPort));
  EXPECT_TRUE(rowFor(listing, gopherPort).is_null());
  // The service's own port is never listed; the saved link comes first.
  EXPECT_TRUE(rowFor(listing, service.port()).is_null());
  EXPECT_EQ(listing["sites"][0]["id"], "covering");

  for (const auto& [c, server] : node) {
    EXPECT_EQ(rowFor(listing, server->port()).is_null(), !c.listed) << "node answering " << c.status;
    EXPECT_EQ(arrivals(server->port()), 1u) << "node answering " << c.status;
  }

  // Cached: another listing asks nobody.
  ASSERT_EQ(service.get("/v1/sites").status, 200);
  EXPECT_EQ(arrivals(notFound->port()), 1u);
}

TEST_F(SitesE2E, OfTwentyCandidatesTheSixteenLowestAreAskedFourAtATime) {
  const std::string why = enterPrivateNetwork();
  ASSERT_EQ(why, "") << "this test runs its servers in a network namespace of its own, so it runs as root";
  // Twenty development servers in ascending port, each holding a HEAD of the service's half a
  // second, and one on PostgreSQL's port, below them all.
  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int i = 0; i < 20; ++i) servers.push_back(statusServer(404, "0.0.0.0", 0, 0.5));
  auto database = statusServer(404, "0.0.0.0", 5432);
  for (const auto& server : servers) ASSERT_TRUE(server->ready("127.0.0.1"));
  ASSERT_TRUE(database->ready("127.0.0.1"));
  service.start();
  std::ofstream(work / "service.pid") << service.pid();

  auto r = service.get("/v1/sites");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value listing = r.json();
  EXPECT_FALSE(listing.contains("discoveryProblem"));
  for (size_t i = 0; i < servers.size(); ++i) {
    const int port = servers[i]->port();
    const bool asked = i < sites::kMostProbed;
    EXPECT_EQ(arrivals(port), asked ? 1u : 0u) << "server " << i << " on " << port;
    EXPECT_EQ(rowFor(listing, port).is_null(), !asked) << "server " << i << " on " << port;
  }
  EXPECT_EQ(arrivals(5432), 0u);
  EXPECT_TRUE(rowFor(listing, 5432).is_null());

  // Never more than four at once: the HEADs go in batches of four, each batch after the one before.
  std::vector<std::pair<double, int>> edges;
  std::ifstream timeline(work / "timeline");
  for (double began, ended; timeline >> began >> ended;) {
    edges.emplace_back(began, 1);
    edges.emplace_back(ended, -1);
  }
  ASSERT_EQ(edges.size(), 2 * sites::kMostProbed);
  // An end and a start at the same instant are no overlap.
  std::sort(edges.begin(), edges.end());
  int now = 0, most = 0;
  for (const auto& [at, step] : edges) most = std::max(most, now += step);
  EXPECT_EQ(most, static_cast<int>(Sites::kProbeBatch));
}

TEST_F(SitesE2E, AnUnreadableSocketTableLeavesTheSavedLinksAndSaysSo) {
  const std::string why = enterPrivateNetwork();
  ASSERT_EQ(why, "") << "this test runs its servers in a network namespace of its own, so it runs as root";
  auto server = httpServer("0.0.0.0");
  ASSERT_TRUE(server->ready("127.0.0.1"));
  ASSERT_EQ(saveSites("[" + siteJson("shop", "https://shop.example.com") + "]").status, 0);
  // The service in a mount namespace of its own where its socket table is a folder: it opens, and
  // every read of it fails.
  service.useCommand({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                      "mount -t tmpfs tables /proc/$$/net && mkdir /proc/$$/net/tcp && exec \"$0\" serve",
                      TARNWICK_BIN});
  service.start();

  auto r = service.get("/v1/sites");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"discoveryProblem":")" + kProblem +
          R"(","sites":[{"id":"shop","name":"Shop","saved":true,"state":"saved","url":"https:\/\/shop.example.com"}]})");
}

// A HEAD to a server that never answers lasts 2 s; a stop meanwhile does not wait for it, whether the
// tunnel's own listing or one asked over HTTP sent it.
TEST_F(SitesE2E, AStopDoesNotWaitForAServerThatNeverAnswers) {
  const std::string why = enterPrivateNetwork();
  ASSERT_EQ(why, "") << "this test runs its servers in a network namespace of its own, so it runs as root";
  const int port = lowFreePort();
  const fs::path accepted = work / "accepted";
  ServerProcess silent({"/usr/bin/python3", (work / "silent.py").string(), std::to_string(port), accepted.string()},
                       port);
  ASSERT_TRUE(silent.ready("127.0.0.1"));
  auto taken = [&] {
    std::ifstream in(accepted);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  struct Case {
    const char* what;
    bool tunnel;
  };
  for (const Case c : {Case{"the tunnel's listing", true}, Case{"a listing asked over HTTP", false}}) {
    SCOPED_TRACE(c.what);
    // The tunnel at a signaling address where nobody listens: it runs, and its site watch with it.
    home.writeFile(".tarnwick/connect.json", json::encode(json::Value{
                                                 {"signaling", "http://127.0.0.1:9"},
                                                 {"ice", json::Value::array()},
                                                 {"enabled", c.tunnel},
                                             }));
    const size_t before = taken();
    service.start();
    std::future<Reply> asked;
    if (!c.tunnel)
      asked = std::async(std::launch::async, [&] {
        return service.client().request("GET", "/v1/sites", std::nullopt, service.masterKey(), 5);
      });
    ASSERT_TRUE(eventually([&] { return taken() > before; }, std::chrono::seconds(5))) << "no probe arrived";
    auto stopping = std::chrono::steady_clock::now();
    ::kill(service.pid(), SIGTERM);
    auto status = service.waitExit(kServiceStopLimit);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    EXPECT_EQ(status, 0) << "still running after " << seconds << " s";
    service.stop();
    if (asked.valid()) asked.get();
  }
}

}  // namespace
}  // namespace tarnwick::test
