// Starting new chats through the real `tarnwick serve` over HTTP, with the master token and a phone
// key and the fake agent programs in the home's ~/.local/bin: each agent's road to its first turn, the
// request receipts, the checks that refuse a start before anything runs, and what the phone is
// offered for a new chat.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "base/Base64.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "chats/Sessions.hpp"
#include "core/Config.hpp"
#include "core/Credentials.hpp"
#include "core/FileSeal.hpp"
#include "e2e/AgentRuns.hpp"
#include "platform/Keychain.hpp"
#include "server/Serve.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/Images.hpp"
#include "support/JsonStrings.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kCursorChat = "7c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
const std::string kNotSetUp =
    R"({"error":"start_failed","message":"That agent isn't set up on your Mac (~\/.tarnwick\/custom-agents.json)."})";

class StartE2E : public ::testing::Test {
 protected:
  StartE2E() {
    fs::create_directories(work);
    play(json::Value{
        {"programs",
         {{"claude", "claude-start"}, {"codex", "codex-exec"}, {"agent", "cursor-reply"}, {"agy", "agy-start"}}}});
  }
  // Installs the programs, pairs a phone and starts the service.
  void begin(const std::vector<std::string>& programs = {"claude", "codex"}) {
    for (const auto& name : programs) FakeAgent::install(home.path(), name);
    phone = service.seedPhone("Pixel");
    service.start();
  }
  // What the fakes play from now on.
  void play(const json::Value& scenario) const { files::atomicWrite(scenarioFile, json::encode(scenario)); }

  Reply start(const json::Value& body, const std::string& key) const {
    return service.client().request("POST", "/v1/sessions", json::encode(body), key, 30);
  }
  Reply start(const json::Value& body) const { return start(body, service.masterKey()); }
  json::Value body(const std::string& agent, const std::string& text = "first message") const {
    return {{"agent", agent}, {"folder", work.string()}, {"text", text}};
  }
  std::vector<json::Value> runs(const std::string& program) const {
    std::vector<json::Value> out;
    for (auto& run : FakeAgent::work(home.path()))
      if (run.value("program", "") == program) out.push_back(run);
    return out;
  }
  fs::path receipt(const std::string& request) const { return home.state() / "chat-receipts" / (request + ".json"); }
  std::string fingerprint(const std::string& agent, const std::string& folder, const std::string& message,
                          const std::string& model = "", const std::string& images = "") const {
    return Credentials::hash("new|" + agent + "|" + folder + "|" + model + "|" + message + "|" + images);
  }
  // A Claude transcript of a chat working in `cwd`, `age` seconds old.
  void claudeChat(const std::string& cwd, double age) const {
    const std::string id = uuid::make();
    json::Value line = {{"type", "user"},
                        {"cwd", cwd},
                        {"sessionId", id},
                        {"message", {{"role", "user"}, {"content", "work in " + cwd}}}};
    const fs::path file = home.path() / ".claude" / "projects" / "-w" / (id + ".jsonl");
    home.writeFile(fs::relative(file, home.path()), json::encode(line) + "\n");
    touchAt(file, Clock::system()->now().addingSeconds(-age).floored());
  }

  TempHome home;
  fs::path work = home.path() / "work";
  fs::path scenarioFile = home.path() / "scenario.json";
  ScopedEnv scenarioVariable{"FAKE_AGENT_SCENARIO", scenarioFile.string()};
  Service service{home};
  std::string phone;
};

TEST_F(StartE2E, ClaudeAndCodexStartHeadlessAndAnswerTheNewChat) {
  begin();
  const std::string request = uuid::make();
  json::Value claude = body("claude", " \n first message\n");
  claude["requestID"] = request;
  claude["model"] = "sonnet";
  claude["mode"] = "plan";
  auto r = start(claude, phone);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = r.json()["sessionID"];
  EXPECT_TRUE(uuid::isValid(id));
  EXPECT_EQ(text::lower(id), id);
  // "ok" is the text "true", not the boolean.
  EXPECT_EQ(r.body, R"({"ok":"true","sessionID":")" + id + R"("})");

  auto claudeRuns = runs("claude");
  ASSERT_EQ(claudeRuns.size(), 1u);
  auto args = strings(claudeRuns[0]["args"]);
  EXPECT_TRUE(hasPair(args, "--session-id", id));
  EXPECT_TRUE(hasPair(args, "--model", "sonnet"));
  EXPECT_TRUE(hasPair(args, "--permission-mode", "plan"));
  EXPECT_EQ(claudeRuns[0]["cwd"], work.string());
  EXPECT_NE(claudeRuns[0]["stdin"].get<std::string>().find(R"("text":"first message")"), std::string::npos);
  // The receipt: the request's fingerprint and the chat it made.
  EXPECT_EQ(files::read(receipt(request)), fingerprint("claude", work.string(), "first message", "sonnet") + "\n" + id);

  // Codex names its thread once it runs: that is the new chat.
  auto codex = start(body("codex"));
  ASSERT_EQ(codex.status, 201) << codex.body;
  EXPECT_EQ(codex.body, R"({"ok":"true","sessionID":")" + FakeAgent::kHeadlessThread + R"("})");
  auto codexRuns = runs("codex");
  ASSERT_EQ(codexRuns.size(), 1u);
  args = strings(codexRuns[0]["args"]);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check"}));
  EXPECT_EQ(args.back(), "first message");

  // Both count as chats the service started.
  auto list = service.get("/v1/sessions").json();
  bool listed = false;
  for (const auto& row : list)
    if (row["id"] == id) listed = row.value("startedByMirrow", false);
  EXPECT_TRUE(listed) << json::encode(list);
}

TEST_F(StartE2E, CursorAndAntigravityStartsCreateTheReceiptFolder) {
  begin({"agent", "agy"});
  FakeAgent::answer(home.path(), "agent", {"create-chat"}, kCursorChat + "\n");
  const std::string request = uuid::make();
  json::Value cursor = body("cursor");
  cursor["requestID"] = request;
  auto r = start(cursor, phone);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, R"({"ok":"true","sessionID":")" + kCursorChat + R"("})");
  // No run made the receipt folder before; the start makes it, private to the owner.
  struct stat st {};
  ASSERT_EQ(::stat(receipt(request).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(files::read(receipt(request)), fingerprint("cursor", work.string(), "first message") + "\n" + kCursorChat);

  const std::string second = uuid::make();
  json::Value agy = body("gemini");
  agy["requestID"] = second;
  agy["model"] = "gemini-3-pro";
  r = start(agy);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string conversation = r.json()["sessionID"];
  EXPECT_TRUE(fs::is_directory(home.path() / ".gemini" / "antigravity-cli" / "brain" / conversation));
  auto agyRuns = runs("agy");
  ASSERT_EQ(agyRuns.size(), 1u);
  auto args = strings(agyRuns[0]["args"]);
  EXPECT_TRUE(hasPair(args, "--add-dir", work.string()));
  EXPECT_TRUE(hasPair(args, "--model", "gemini-3-pro"));
  EXPECT_EQ(files::read(receipt(second)),
            fingerprint("gemini", work.string(), "first message", "gemini-3-pro") + "\n" + conversation);
}

TEST_F(StartE2E, DeveloperDefinedAgentsNeedTheirDefinition) {
  begin();
  json::Value script = body("script");
  script["custom"] = "reviewer";
  auto r = start(script, phone);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, kNotSetUp);
  // Without an agent id, or in a folder that does not exist, nothing is asked of it.
  EXPECT_EQ(start(body("script")).body, kBadRequest);
  script["folder"] = (home.path() / "nowhere").string();
  EXPECT_EQ(start(script).body, kBadRequest);
}

TEST_F(StartE2E, ReceiptsAnswerRepeatsAndRefuseOtherUses) {
  begin();
  const std::string request = uuid::make();
  json::Value first = body("claude");
  first["requestID"] = request;
  auto r = start(first);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = r.json()["sessionID"];

  // The same request again: the same chat, and nothing runs.
  auto again = start(first, phone);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.json()["sessionID"], id);
  EXPECT_EQ(runs("claude").size(), 1u);
  // Another message under the same request id, or an empty receipt: refused, nothing runs.
  json::Value other = first;
  other["text"] = "another message";
  EXPECT_EQ(start(other).body, kBadRequest);
  const std::string empty = uuid::make();
  files::ensureFolder(receipt(empty).parent_path());
  files::atomicWrite(receipt(empty), "");
  json::Value emptyReceipt = body("claude");
  emptyReceipt["requestID"] = empty;
  EXPECT_EQ(start(emptyReceipt).body, kBadRequest);
  EXPECT_EQ(runs("claude").size(), 1u);

  // The same request while the first still waits for its chat: refused; the first still finishes.
  play(
      json::Value{{"tty", "any"},
                  {"steps",
                   {{{"sleep", 1.5}},
                    {{"write", R"({"type":"thread.started","thread_id":")" + FakeAgent::kHeadlessThread + "\"}\n"}}}}});
  const std::string waiting = uuid::make();
  json::Value codex = body("codex");
  codex["requestID"] = waiting;
  auto pending = std::async(std::launch::async, [&] { return start(codex); });
  test::eventually([&] { return fs::exists(receipt(waiting)); }, std::chrono::seconds(5));
  ASSERT_TRUE(fs::exists(receipt(waiting)));
  EXPECT_EQ(start(codex, phone).body, kBadRequest);
  auto finished = pending.get();
  EXPECT_EQ(finished.status, 201) << finished.body;
  EXPECT_EQ(finished.json()["sessionID"], FakeAgent::kHeadlessThread);
  EXPECT_EQ(start(codex).json()["sessionID"], FakeAgent::kHeadlessThread);
  EXPECT_EQ(runs("codex").size(), 1u);
}

TEST_F(StartE2E, BadInputIsRefusedBeforeAnythingRuns) {
  begin();
  const fs::path file = home.path() / "notes.txt";
  home.writeFile("notes.txt", "not a folder");
  auto with = [&](const char* key, json::Value value) {
    json::Value b = body("claude");
    b[key] = std::move(value);
    return json::encode(b);
  };
  json::Value noText = body("claude");
  noText.erase("text");
  json::Value fiveImages = json::Value::array();
  for (int i = 0; i < 5; ++i) fiveImages.push_back(uuid::make());
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"not JSON", "start a chat"},
      {"no body", ""},
      {"an unknown agent", with("agent", "bard")},
      {"an agent in capitals", with("agent", "Claude")},
      {"no text", json::encode(noText)},
      {"text of the wrong type", with("text", 42)},
      {"only white space", with("text", " \n\t ")},
      {"32,001 characters", with("text", std::string(32'001, 'a'))},
      {"5 images", with("imageIDs", fiveImages)},
      {"a model starting with a dash", with("model", "-m")},
      {"a model with a space", with("model", "gpt 5")},
      {"a model of 81 characters", with("model", std::string(81, 'm'))},
      {"a folder that is a file", with("folder", file.string())},
      {"a folder that does not exist", with("folder", (home.path() / "missing").string())},
      {"a request id that is no UUID", with("requestID", "request-1")},
      {"an unknown mode", with("mode", "turbo")},
  };
  for (const auto& c : cases) {
    auto r = service.client().request("POST", "/v1/sessions", c.body, phone, 30);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, kBadRequest) << c.name;
  }
  EXPECT_TRUE(FakeAgent::work(home.path()).empty());
  EXPECT_FALSE(fs::exists(home.state() / "chat-receipts"));

  // At the limits: 32,000 characters, four images, an 80-character model with brackets, "~" for
  // the home folder, a request id in capitals.
  auto upload = [&] {
    std::string id = uuid::make();
    json::Value b = {{"id", id}, {"mimeType", "image/png"}, {"data", base64::encode(pngHeader(2, 2))}};
    EXPECT_EQ(service.post("/v1/chat-images", json::encode(b)).status, 200);
    return id;
  };
  json::Value fourImages = json::Value::array();
  for (int i = 0; i < 4; ++i) fourImages.push_back(upload());
  json::Value edge = body("claude", std::string(32'000, 'a'));
  edge["imageIDs"] = fourImages;
  edge["model"] = "claude-[1m]." + std::string(68, 'x');
  edge["folder"] = "~";
  edge["requestID"] = text::upper(uuid::make());
  auto r = start(edge, phone);
  ASSERT_EQ(r.status, 201) << r.body;
  auto claudeRuns = runs("claude");
  ASSERT_EQ(claudeRuns.size(), 1u);
  EXPECT_EQ(claudeRuns[0]["cwd"], home.path().string());
  EXPECT_TRUE(hasPair(strings(claudeRuns[0]["args"]), "--model", edge["model"]));
}

TEST_F(StartE2E, AFreshHomeOffersTheHomeFolderAndTheTwoAgents) {
  begin();
  const std::string expected =
      R"({"agents":["claude","codex"],"custom":[],"folders":[{"name":"Home","path":"~"}],"models":{"claude":[)"
      R"({"detail":"What Claude Code uses on your Mac","name":"Default"},)"
      R"({"detail":"Most capable, for complex work","id":"opus","name":"Opus"},)"
      R"({"detail":"Fast and capable for everyday coding","id":"sonnet","name":"Sonnet"},)"
      R"({"detail":"Fastest, for quick tasks","id":"haiku","name":"Haiku"}],)"
      R"("codex":[{"detail":"What Codex uses on your Mac","name":"Default"}]}})";
  auto mac = service.get("/v1/sessions/options");
  EXPECT_EQ(mac.status, 200);
  EXPECT_EQ(mac.body, expected);
  EXPECT_EQ(service.get("/v1/sessions/options", phone).body, expected);
  EXPECT_EQ(service.post("/v1/sessions/options", "{}").status, 404);
}

TEST_F(StartE2E, OptionsOfferRecentFoldersCachedModelsAndInstalledAgents) {
  // Fourteen folders, newest first from /w/p1; /w/p2 twice; a folder inside ~/.claude newest of all.
  for (int i = 1; i <= 14; ++i) claudeChat("/w/p" + std::to_string(i), 100.0 * i);
  claudeChat("/w/p2", 150);
  claudeChat((home.path() / ".claude" / "scratch").string(), 10);
  json::Value models = json::Value::array();
  for (int i = 1; i <= 9; ++i) {
    json::Value m = {{"slug", "model-" + std::to_string(i)},
                     {"display_name", "Model " + std::to_string(i)},
                     {"description", "number " + std::to_string(i)}};
    models.push_back(m);
  }
  models[2]["slug"] = "model-review";
  models[3].erase("display_name");
  models[4].erase("description");
  home.writeFile(".codex/models_cache.json", json::encode(json::Value{{"models", models}}));
  begin({"claude", "codex", "cursor-agent"});

  auto options = service.get("/v1/sessions/options", phone).json();
  std::vector<std::string> paths, names;
  for (const auto& f : options["folders"]) {
    paths.push_back(f["path"]);
    names.push_back(f["name"]);
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 12; ++i) expected.push_back("/w/p" + std::to_string(i));
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(names[0], "p1");
  EXPECT_EQ(names[11], "p12");

  std::vector<std::string> slugs;
  for (const auto& m : options["models"]["codex"]) slugs.push_back(m.value("id", "(default)"));
  EXPECT_EQ(slugs, (std::vector<std::string>{"(default)", "model-1", "model-2", "model-4", "model-5", "model-6",
                                             "model-7", "model-8"}));
  EXPECT_EQ(options["models"]["codex"][3],
            (json::Value{{"id", "model-4"}, {"name", "model-4"}, {"detail", "number 4"}}));
  EXPECT_EQ(options["models"]["codex"][4], (json::Value{{"id", "model-5"}, {"name", "Model 5"}, {"detail", ""}}));
  // Cursor is there through its other program name; Antigravity only once agy is.
  EXPECT_EQ(strings(options["agents"]), (std::vector<std::string>{"claude", "codex", "cursor"}));
  EXPECT_EQ(options["models"]["cursor"],
            json::Value::parse(R"([{"detail":"What Cursor uses on your Mac","name":"Default"}])"));
  EXPECT_FALSE(options["models"].contains("gemini"));

  FakeAgent::install(home.path(), "agy");
  options = service.get("/v1/sessions/options").json();
  EXPECT_EQ(strings(options["agents"]), (std::vector<std::string>{"claude", "codex", "cursor", "gemini"}));
  EXPECT_EQ(options["models"]["gemini"],
            json::Value::parse(R"([{"detail":"What Antigravity uses on your Mac","name":"Default"}])"));

  // A cache of another shape offers the Default alone.
  home.writeFile(".codex/models_cache.json", R"({"models":[{"slug":"a"},"b"]})");
  options = service.get("/v1/sessions/options").json();
  EXPECT_EQ(options["models"]["codex"].size(), 1u);
}

// --- the waits, composed in-process --------------------------------------------------------------------
// The service as `serve` composes it, on real HTTP, with its chat service's waits shortened (or, for the
// real Codex, as they are).

class StartWaits : public ::testing::Test {
 protected:
  StartWaits() {
    fs::create_directories(work);
    FakeAgent::install(home.path(), "claude");
    FakeAgent::install(home.path(), "codex");
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(home.path() / ".local" / "share" / "tarnwick")));
    Composition::Options options;
    options.port = 0;
    options.threads = 4;
    options.push = false;
    service = std::make_unique<Composition>(home.path(), Config::load(home.path()), options);
    client = std::make_unique<Client>(service->start());
    master = service->config().token;
  }
  ~StartWaits() override {
    // A real agent that is still retrying its network ends with the test, with its own children.
    for (pid_t pid : descendants()) ::kill(pid, SIGKILL);
    service.reset();
  }
  // This process's children, their children and so on.
  static std::vector<pid_t> descendants() {
    std::map<pid_t, std::vector<pid_t>> byParent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      if (!std::getline(stat, text)) continue;
      size_t close = text.rfind(')');
      if (close == std::string::npos || close + 4 > text.size()) continue;
      byParent[static_cast<pid_t>(std::atol(text.c_str() + close + 4))].push_back(
          static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
    }
    std::vector<pid_t> out = byParent[::getpid()];
    for (size_t i = 0; i < out.size(); ++i)
      for (pid_t child : byParent[out[i]]) out.push_back(child);
    return out;
  }
  Reply start(const std::string& agent, const std::string& request) const {
    json::Value body = {{"agent", agent}, {"folder", work.string()}, {"text", "first message"}, {"requestID", request}};
    return client->request("POST", "/v1/sessions", json::encode(body), master, 60);
  }
  std::vector<json::Value> runs(const std::string& program) const {
    std::vector<json::Value> out;
    for (auto& run : FakeAgent::work(home.path()))
      if (run.value("program", "") == program) out.push_back(run);
    return out;
  }

  TempHome home;
  fs::path work = home.path() / "work";
  std::unique_ptr<ScopedEnv> scenario;
  std::unique_ptr<Composition> service;
  std::unique_ptr<Client> client;
  std::string master;
};

TEST_F(StartWaits, AClaudeChatWithoutATranscriptKeepsItsPresetIdAndItsRequestWaits) {
  scenario = std::make_unique<ScopedEnv>("FAKE_AGENT_SCENARIO", "start-silent");
  service->sessions()->useChatPolls({.startPolls = 60, .startPause = 0.01});
  const std::string request = uuid::make();
  auto r = start("claude", request);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = r.json()["sessionID"];
  // The request's short polls can end before the agent, started meanwhile, has logged its run.
  ASSERT_TRUE(test::eventually([&] { return !runs("claude").empty(); }, std::chrono::seconds(15)));
  auto claudeRuns = runs("claude");
  ASSERT_EQ(claudeRuns.size(), 1u);
  EXPECT_TRUE(hasPair(strings(claudeRuns[0]["args"]), "--session-id", id));
  // The receipt still holds the request alone, so the same request is refused rather than answered.
  auto held = files::read(home.state() / "chat-receipts" / (request + ".json"));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->find('\n'), std::string::npos);
  EXPECT_EQ(start("claude", request).status, 400);
  EXPECT_EQ(runs("claude").size(), 1u);
  EXPECT_TRUE(test::await(service->executor(), service->sessions()->startedInBackground(Agent::claude, id)));
}

TEST_F(StartWaits, ACodexStartWithoutAThreadOrWithAFailedRunFails) {
  scenario = std::make_unique<ScopedEnv>("FAKE_AGENT_SCENARIO", "start-silent");
  service->sessions()->useChatPolls({.startPolls = 60, .startPause = 0.01});
  auto r = start("codex", uuid::make());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(
      r.body,
      R"({"error":"start_failed","message":"The agent didn't start. Check it's signed in and has usage left on your Mac."})");

  // With the usual waits: a run refused at once answers with its own text, long before they end,
  // and leaves no failure behind under its provisional key.
  service->sessions()->useChatPolls({});
  scenario.reset();
  scenario = std::make_unique<ScopedEnv>("FAKE_AGENT_SCENARIO", "codex-refused");
  const std::string request = uuid::make();
  r = start("codex", request);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            R"({"error":"start_failed","message":"The agent stopped with code 1. Not signed in. Run codex login."})");
  EXPECT_LT(r.seconds, 6.0);
  EXPECT_EQ(test::await(service->executor(), service->sessions()->failure("codex|new-" + request)), std::nullopt);
}

TEST_F(StartWaits, TheRealCodexIsAdoptedFromTheThreadItNames) {
  const fs::path real = fs::path(TARNWICK_TEST_DATA) / "support" / "agents" / "node_modules" / ".bin" / "codex";
  ASSERT_TRUE(fs::exists(real)) << real << " is missing; scripts/setup installs it";
  fs::remove(home.path() / ".local" / "bin" / "codex");
  fs::create_symlink(fs::canonical(real), home.path() / ".local" / "bin" / "codex");
  // Offline: a proxy nobody listens on.
  ScopedEnv https{"HTTPS_PROXY", "http://127.0.0.1:9"};
  ScopedEnv http{"HTTP_PROXY", "http://127.0.0.1:9"};
  const std::string request = uuid::make();
  auto r = start("codex", request);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string thread = r.json()["sessionID"];
  EXPECT_TRUE(uuid::isValid(thread));
  auto adopted = test::await(service->executor(), service->sessions()->adopted(request));
  EXPECT_EQ(adopted, thread);
  EXPECT_TRUE(test::await(service->executor(), service->sessions()->running("codex|" + thread)));
  auto held = files::read(home.state() / "chat-receipts" / (request + ".json"));
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->ends_with("\n" + thread)) << *held;
}

}  // namespace
}  // namespace tarnwick::test
