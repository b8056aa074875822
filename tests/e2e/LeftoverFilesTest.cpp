// What killed writes leave beside the service's state files: the real `tarnwick serve` removes it at
// its next start, each kind by its owner, never a write of another process still under way and never
// a file that only looks like one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>
#include <vector>

#include "accounts/Accounts.hpp"
#include "base/Date.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/UniqueFd.hpp"
#include "base/Uuid.hpp"
#include "platform/Keychain.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every temporary file of an atomic replace anywhere under `folder`.
std::vector<fs::path> temporaries(const fs::path& folder) {
  static const std::regex form(R"(\..+\.[0-9a-f]{12}\.tmp)");
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (std::regex_match(it->path().filename().string(), form)) out.push_back(it->path());
  return out;
}

class LeftoverFilesE2E : public ::testing::Test {
 protected:
  TempHome home;
  Service service{home};
};

TEST_F(LeftoverFilesE2E, StaleTemporariesOfEveryStateFileGoAtStartAndNothingElse) {
  const fs::path state = home.state();
  const fs::path keychain = platform::Keychain::defaultFolder();
  ASSERT_EQ(keychain.string().rfind(home.path().string(), 0), 0u) << "the keychain folder is outside the test's home";
  const std::string data = fs::relative(keychain, home.path()).string();
  // What killed writes of the service leave: the four most often rewritten, then every other file.
  const std::vector<std::string> leftovers{
      ".tarnwick/.tasks.json.0123456789ab.tmp",
      ".tarnwick/.fanouts.json.a1b2c3d4e5f6.tmp",
      ".tarnwick/.hidden-chats.json.ffffffffffff.tmp",
      ".tarnwick/.accounts.json.000000000000.tmp",
      ".tarnwick/.accounts.json.000000000001.tmp",
      ".tarnwick/.background-chats.json.0123456789ab.tmp",
      ".tarnwick/.moved-chats.json.0123456789ab.tmp",
      ".tarnwick/.config.json.0123456789ab.tmp",
      ".tarnwick/.items.json.0123456789ab.tmp",
      ".tarnwick/.devices.json.0123456789ab.tmp",
      ".tarnwick/chat-receipts/.4c7e9a2b-1d3f-4e5a-9b6c-7d8e9f0a1b2c.json.0123456789ab.tmp",
      ".tarnwick/chat-stops/.5f0c2a.json.0123456789ab.tmp",
      ".tarnwick/chat-media/.input-r1.jsonl.0123456789ab.tmp",
      ".tarnwick/open/.claude-12345678.command.0123456789ab.tmp",
      ".tarnwick/custom-chats/.4c7e9a2b-1d3f-4e5a-9b6c-7d8e9f0a1b2c.jsonl.0123456789ab.tmp",
      ".tarnwick/accounts/.sign-in-claude-work.command.0123456789ab.tmp",
      data + "/.keychain.json.0123456789ab.tmp"};
  // Alike, but none of them: other digits, other names, other folders.
  const std::vector<std::string> others{
      ".tarnwick/.tasks.json.0123456789AB.tmp",           ".tarnwick/.tasks.json.0123456789a.tmp",
      ".tarnwick/.tasks.json.0123456789abc.tmp",          ".tarnwick/tasks.json.0123456789ab.tmp",
      ".tarnwick/.tasks.json.0123456789ab.tmp.keep",      ".tarnwick/.tasks.jsonl.0123456789ab.tmp",
      ".tarnwick/.notes.json.0123456789ab.tmp",           ".tarnwick/live/.tasks.json.0123456789ab.tmp",
      ".tarnwick/chat-media/.photo.png.0123456789ab.tmp", ".tarnwick/chat-receipts/.receipt.txt.0123456789ab.tmp",
      data + "/.keychain.json.bak.0123456789ab.tmp"};
  const Date old = Date::fromSeconds(static_cast<double>(std::time(nullptr)) - 3600);
  for (const auto& list : {leftovers, others})
    for (const auto& name : list) {
      fs::create_directories((home.path() / name).parent_path());
      files::atomicWrite(home.path() / name, "partial");
      touchAt(home.path() / name, old);
    }

  // Another process replaces accounts.json meanwhile, as every writer does: under the lock, through
  // a temporary file written just now that must still be there for its rename.
  Accounts::State written;
  written.autoSwitch = false;
  const std::string bytes = json::encode(written);
  const fs::path fresh = state / ".accounts.json.fedcba987654.tmp";
  std::atomic<bool> ready = false, locked = false, renamed = false, keptMeanwhile = false;
  std::thread writer([&] {
    UniqueFd lock(::open((state / "accounts.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    locked = lock && ::flock(lock.get(), LOCK_EX) == 0;
    if (locked) files::atomicWrite(fresh, bytes);
    ready = true;
    if (!locked) return;
    // The service starts now; this write takes its time.
    std::this_thread::sleep_for(1500ms);
    keptMeanwhile = fs::exists(fresh);
    renamed = ::rename(fresh.c_str(), (state / "accounts.json").c_str()) == 0;
  });
  while (!ready) std::this_thread::sleep_for(5ms);
  std::string failure;
  try {
    if (locked) service.start();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  writer.join();
  ASSERT_TRUE(locked);
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(keptMeanwhile);
  EXPECT_TRUE(renamed);
  EXPECT_EQ(files::read(state / "accounts.json").value_or(""), bytes);

  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(home.path() / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(home.path() / name)) << name;
  EXPECT_EQ(service.get("/v1/accounts").status, 200);
  EXPECT_EQ(service.get("/v1/tasks").status, 200);
}

// Kills in the middle of saves of the task list, the fan-outs and the hidden chats; the next clean
// start finds each file whole and leaves no temporary file behind.
TEST_F(LeftoverFilesE2E, KillsDuringSavesLeaveNoTemporaryFileAfterTheNextStart) {
  const fs::path state = home.state();
  const fs::path project = home.path() / "work";
  fs::create_directories(project);
  const std::string text(3000, 't');
  size_t leftovers = 0;
  for (int round = 0; round < 4; ++round) {
    service.start();
    Client client = service.client();
    const std::string key = service.masterKey();
    std::atomic<bool> stop = false;
    std::vector<std::thread> callers;
    // Each save rewrites a growing file whole, so a kill is likely to land inside one.
    callers.emplace_back([&] {
      while (!stop)
        client.request("POST", "/v1/tasks", json::encode(json::Value{{"project", "/p"}, {"text", text}}), key, 2);
    });
    callers.emplace_back([&] {
      while (!stop)
        client.request("POST", "/v1/sessions/hide",
                       json::encode(json::Value{{"agent", "codex"}, {"id", uuid::make() + std::string(150, 'h')}}), key,
                       2);
    });
    callers.emplace_back([&] {
      while (!stop)
        client.request("POST", "/v1/fanout",
                       json::encode(json::Value{
                           {"prompt", text}, {"project", project.string()}, {"agents", {"gemini", "cursor"}}}),
                       key, 2);
    });
    std::this_thread::sleep_for(400ms + 100ms * round);
    service.kill9();
    stop = true;
    for (auto& t : callers) t.join();
    leftovers += temporaries(state).size();
  }
  std::cout << "temporary files left by the kills: " << leftovers << "\n";

  service.start();
  EXPECT_EQ(temporaries(state), std::vector<fs::path>{});
  for (const char* name : {"tasks.json", "fanouts.json", "hidden-chats.json"}) {
    SCOPED_TRACE(name);
    auto bytes = files::read(state / name);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(json::tryParse(*bytes));
  }
  // Nothing was found undecodable and put aside.
  for (const auto& entry : fs::directory_iterator(state))
    EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos) << entry.path();
  auto board = service.get("/v1/tasks");
  ASSERT_EQ(board.status, 200);
  EXPECT_FALSE(board.json()["tasks"].empty()) << board.body;
}

}  // namespace
}  // namespace tarnwick::test
