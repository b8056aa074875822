// The real `tarnwick serve` against callers that send too much or read too little, and against what
// a killed predecessor left in its folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "base/UniqueFd.hpp"
#include "support/Eventually.hpp"
#include "support/ProcStatus.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string quoted(const std::string& s) { return json::encode(s); }

std::string askBodyQuoted(const std::string& title, const std::string& extra = "") {
  return R"({"title":)" + quoted(title) + R"(,"from":{"agent":"claude","name":"Claude","project":"shop"})" + extra +
         "}";
}

class RobustnessE2E : public ::testing::Test {
 protected:
  TempHome home;
  Service service{home};
};

// Each part of an item has its own limit; one byte over is refused with the part's name, and the
// store keeps nothing of it. The limits themselves are taken whole.
TEST_F(RobustnessE2E, OverLongPartsAreRefusedByNameAndNothingIsStored) {
  service.start();
  auto waiting = service.post("/v1/ask", askBodyQuoted("Ship it?"));
  ASSERT_EQ(waiting.status, 201) << waiting.body;
  std::string waitingID = waiting.json()["id"];

  std::string manyOptions;
  for (int i = 0; i < 65; ++i) manyOptions += (i ? "," : "") + quoted("option " + std::to_string(i));

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string field;  // named in the refusal
  };
  const Case cases[] = {
      {"title at its limit", "/v1/notify", askBodyQuoted(std::string(4096, 't')), 201, ""},
      {"title one byte over", "/v1/ask", askBodyQuoted(std::string(4097, 't')), 400, "title"},
      {"detail at its limit", "/v1/notify", askBodyQuoted("d", R"(,"detail":)" + quoted(std::string(262144, 'd'))), 201,
       ""},
      {"detail one byte over", "/v1/notify", askBodyQuoted("d", R"(,"detail":)" + quoted(std::string(262145, 'd'))),
       400, "detail"},
      {"detail over in multi-byte characters", "/v1/ask", askBodyQuoted("d", R"(,"detail":)" + quoted([] {
                                                                               std::string s;
                                                                               for (int i = 0; i < 87382; ++i)
                                                                                 s +=
                                                                                     "\u20ac";  // 3 bytes each: 262,146
                                                                               return s;
                                                                             }())),
       400, "detail"},
      {"too many options", "/v1/ask", askBodyQuoted("o", R"(,"options":[)" + manyOptions + "]"), 400, "options"},
      {"one option too long", "/v1/ask",
       askBodyQuoted("o", R"(,"options":["Yes",)" + quoted(std::string(1025, 'o')) + "]"), 400, "options"},
      {"sender name too long", "/v1/ask",
       R"({"title":"n","from":{"agent":"claude","name":)" + quoted(std::string(1025, 'n')) + R"(,"project":"shop"}})",
       400, "from.name"},
      {"answer one byte over", "/v1/items/" + waitingID + "/answer",
       R"({"answer":)" + quoted(std::string(65537, 'a')) + "}", 400, "answer"},
  };
  auto stored = [&] { return json::parse(home.readFile(".tarnwick/items.json")).size(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = stored();
    auto r = service.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.status != 400) continue;
    auto body = r.json();
    EXPECT_EQ(body["error"], "bad_request");
    std::string message = body["message"];
    EXPECT_EQ(message.rfind(c.field + " ", 0), 0u) << message;
    EXPECT_EQ(stored(), before);
  }
  auto item = service.get("/v1/items/" + waitingID).json();
  EXPECT_EQ(item["status"], "waiting");
  // An answer at its limit is taken.
  auto answered =
      service.post("/v1/items/" + waitingID + "/answer", R"({"answer":)" + quoted(std::string(65536, 'a')) + "}");
  EXPECT_EQ(answered.status, 200) << answered.body.substr(0, 200);
}

// Items written before the limits existed can be far larger; listing them is the heaviest answer.
std::string bigItems(int count, size_t detailBytes) {
  json::Value items = json::Value::array();
  for (int i = 0; i < count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    items.push_back(json::Value{{"id", id},
                                {"kind", "notify"},
                                {"title", "Build log " + std::to_string(i)},
                                {"detail", std::string(detailBytes, 'x')},
                                {"from", {{"agent", "claude"}, {"name", "Claude"}, {"project", "shop"}}},
                                {"status", "info"},
                                {"createdAt", "2026-12-16T03:24:31Z"}});
  }
  return json::encode(items);
}

UniqueFd requestWithoutReading(int port, const std::string& key, const std::string& target) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A small window: the service cannot hand the answer to the kernel and forget it.
  int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key + "\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return UniqueFd();
  return fd;
}

// Everything still readable until the peer's end (or `limit`, a guard); true in `ended` when the
// end was seen.
size_t drain(int fd, std::chrono::milliseconds limit, bool& ended) {
  auto until = std::chrono::steady_clock::now() + limit;
  size_t total = 0;
  ended = false;
  char chunk[65536];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended = true;
      break;
    }
    total += static_cast<size_t>(n);
  }
  return total;
}

// A caller that asks for a large listing and never reads it holds the service's memory only until
// the answer's deadline (15 s from the start of the writing); then its connection is cut and the
// memory goes back.
TEST_F(RobustnessE2E, ANonReadingListerIsCutAtTheDeadlineAndItsMemoryReturns) {
  constexpr int kItems = 16;
  constexpr size_t kDetail = 1'000'000;
  home.writeFile(".tarnwick/items.json", bigItems(kItems, kDetail));
  // Reading 16 MB of items takes a while in a sanitizer build.
  service.start(120s);

  // One whole listing first, so that what the service keeps anyway is in the baseline.
  auto full = service.client().request("GET", "/v1/items?limit=500", std::nullopt, service.masterKey(), 120);
  ASSERT_EQ(full.status, 200);
  ASSERT_GT(full.body.size(), kItems * kDetail);
  std::this_thread::sleep_for(500ms);
  long baseline = procStatus(service.pid(), "VmRSS").value_or(0);
  size_t descriptors = openDescriptors(service.pid());

  constexpr int kReaders = 3;
  std::vector<UniqueFd> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(requestWithoutReading(service.port(), service.masterKey(), "/v1/items?limit=500"));
    ASSERT_TRUE(readers.back()) << "connect " << i;
  }
  auto sent = std::chrono::steady_clock::now();
  // Health is still answered meanwhile.
  EXPECT_EQ(service.get("/v1/health").status, 200);

  // Taken by the service (each connection one descriptor), then let go on its own (guards of 90 s
  // against a hung test).
  while (openDescriptors(service.pid()) < descriptors + kReaders && std::chrono::steady_clock::now() < sent + 90s)
    std::this_thread::sleep_for(10ms);
  while (openDescriptors(service.pid()) > descriptors && std::chrono::steady_clock::now() < sent + 90s)
    std::this_thread::sleep_for(100ms);
  auto cut = std::chrono::steady_clock::now();
  ASSERT_LE(openDescriptors(service.pid()), descriptors) << "the connections were never cut";
  EXPECT_GE(cut - sent, 15s);
  for (auto& fd : readers) {
    bool ended = false;
    size_t got = drain(fd.get(), 20s, ended);
    EXPECT_TRUE(ended);
    // Cut: far less than the answer arrived.
    EXPECT_LT(got, full.body.size() / 2);
  }
  // Everything the cut connections held is given back.
  long after = procStatus(service.pid(), "VmRSS").value_or(0);
  if (kMemoryFiguresHold) EXPECT_LE(after, baseline + 32 * 1024) << "baseline " << baseline << " KiB";
  EXPECT_EQ(service.get("/v1/health").status, 200);
}

// Bodies nested deeper than the JSON reader allows are refused before they are parsed, on every
// route that reads a body; at the limit they are read as before.
TEST_F(RobustnessE2E, BodiesNestedTooDeepAreRefusedBeforeTheyAreRead) {
  service.start();
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string path, body;
    int status;
  };
  const Case cases[] = {
      {"an ignored member at the limit", "/v1/notify", askBodyQuoted("deep", ",\"extra\":" + nested(511)), 201},
      {"an ignored member one deeper", "/v1/notify", askBodyQuoted("deep", ",\"extra\":" + nested(512)), 400},
      {"brackets inside text count for nothing", "/v1/notify",
       askBodyQuoted("deep", ",\"detail\":" + quoted(std::string(4000, '['))), 201},
      {"a megabyte of openings", "/v1/sessions/hide", std::string(1'048'000, '['), 400},
      {"a megabyte of openings to the task switch", "/v1/tasks/auto", std::string(1'048'000, '{'), 400},
  };
  for (const auto& c : cases) {
    auto r = service.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
  }
  EXPECT_EQ(service.get("/v1/health").status, 200);
}

// Large bodies leave megabytes of small freed blocks in the allocator's heaps; after them the
// service gives the memory back to the system.
TEST_F(RobustnessE2E, MemoryTakenByLargeBodiesIsGivenBack) {
  service.start();
  EXPECT_EQ(service.post("/v1/notify", askBodyQuoted("warm")).status, 201);
  long baseline = procStatus(service.pid(), "VmRSS").value_or(0);
  // About a megabyte of short strings in a member the route ignores: tens of megabytes of small
  // values while the body is read, on several network threads at once.
  std::string pad = ",\"pad\":[\"a\"";
  while (pad.size() < 1'000'000) pad += ",\"a\"";
  pad += "]";
  std::vector<std::thread> senders;
  std::atomic<int> accepted{0};
  std::mutex refusedLock;
  std::string refused;  // what the others were answered, for a failure's message
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&, i] {
      // Each its own title: a repeated notice would be folded into the first. Time enough for the
      // slowest build on a loaded machine: what is checked is that each is taken, not how fast.
      for (int k = 0; k < 3; ++k)
        if (auto r = service.client().request("POST", "/v1/notify",
                                              askBodyQuoted("padded " + std::to_string(i * 3 + k), pad),
                                              service.masterKey(), 60);
            r.status == 201) {
          ++accepted;
        } else {
          std::lock_guard hold(refusedLock);
          refused += std::to_string(r.status) + " " + r.body.substr(0, 200) + "\n";
        }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(accepted, 24) << refused;
  long peak = procStatus(service.pid(), "VmRSS").value_or(0);
  if (kMemoryFiguresHold) {
    bool returned = eventually([&] { return procStatus(service.pid(), "VmRSS").value_or(0) <= baseline + 32 * 1024; },
                               std::chrono::seconds(20), std::chrono::milliseconds(100));
    EXPECT_TRUE(returned) << "baseline " << baseline << " KiB, peak " << peak << " KiB, now "
                          << procStatus(service.pid(), "VmRSS").value_or(0) << " KiB";
  }
  EXPECT_EQ(service.get("/v1/health").status, 200);
}

// What a killed service leaves in the middle of a write is removed at the next start: only files
// of the exact form the store writes, only its own, only in its folder, never through a link, and
// never one young enough to belong to a write still under way.
TEST_F(RobustnessE2E, LeftoverTemporaryFilesAreRemovedAtStart) {
  fs::path state = home.state();
  fs::create_directories(state / "sub");
  fs::path outside = home.path() / "precious.txt";
  home.writeFile("precious.txt", "keep me");
  Date old = Date::fromSeconds(static_cast<double>(std::time(nullptr)) - 600);

  enum class Kind { file, link, folder };
  struct Case {
    std::string name;
    Kind kind;
    bool aged;
    bool removed;
  };
  const Case cases[] = {
      {".items.json.0123456789ab.tmp", Kind::file, true, true},
      {".devices.json.a1b2c3d4e5f6.tmp", Kind::file, true, true},
      {".presence.json.ffffffffffff.tmp", Kind::file, true, true},
      {".phones.json.000000000000.tmp", Kind::file, true, true},
      {".phones.json.seal.00112233aabb.tmp", Kind::file, true, true},
      {".items.json.0123456789ac.tmp", Kind::file, false, false},     // written just now
      {".items.json.0123456789ad.tmp", Kind::link, true, false},      // a link, to a file outside
      {".items.json.0123456789ae.tmp", Kind::folder, true, false},    // not a file
      {".items.json.ABCDEF012345.tmp", Kind::file, true, false},      // not its digits
      {".items.json.0123456789a.tmp", Kind::file, true, false},       // one digit short
      {".items.json.0123456789ab.tmp.x", Kind::file, true, false},    // more after it
      {".notes.json.0123456789ab.tmp", Kind::file, true, false},      // not the store's file
      {"sub/.items.json.0123456789ab.tmp", Kind::file, true, false},  // not its folder
  };
  for (const auto& c : cases) {
    fs::path p = state / c.name;
    if (c.kind == Kind::file) home.writeFile(fs::path(".tarnwick") / c.name, "partial");
    if (c.kind == Kind::link) fs::create_symlink(outside, p);
    if (c.kind == Kind::folder) fs::create_directory(p);
    if (c.aged) touchAt(p, old);
  }
  // The next start comes after the kill; its own files are untouched.
  home.writeFile(".tarnwick/items.json", "[]");

  service.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    bool present = fs::symlink_status(state / c.name, ec).type() != fs::file_type::not_found;
    EXPECT_EQ(!present, c.removed);
  }
  EXPECT_EQ(home.readFile("precious.txt"), "keep me");
  EXPECT_EQ(service.get("/v1/items").status, 200);
}

}  // namespace
}  // namespace tarnwick::test
