// Messages, attachments, slash commands, presence, the lock and team actions against a loopback
// stand-in of the service: each request's body as the stand-in logged it, the toasts and the state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "base/Json.hpp"
#include "base/Process.hpp"
#include "core/Config.hpp"
#include "support/Eventually.hpp"
#include "support/FakeService.hpp"
#include "support/Images.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "tui/App.hpp"

namespace tarnwick::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
const std::string kSendToken(64, 'c');
const std::regex kUpperUuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

// The client's own actions, with the ones that open other screens only recorded.
class SendingApp : public App {
 public:
  using App::App;
  std::vector<std::string> log;
  void openNewChat() override { log.push_back("new"); }
  void stopAgent(const std::string& key) override { log.push_back("stop " + key); }
  void openSteps() override { log.push_back("steps"); }
  void openDiff() override { log.push_back("diff"); }
  void openRealCLI() override { log.push_back("cli"); }
};

struct Logged {
  std::string method, target;
  json::Value body;
};

class TuiSend : public ::testing::Test {
 protected:
  TuiSend() : routes(kSendToken), service(routes.reply()) {
    Config c;
    c.token = kSendToken;
    c.port = service.port();
    app = std::make_unique<SendingApp>(ServiceClient(c), home.path(), clock, -1, -1);
    app->here = home.path().string();
    app->tabs = {"claude|c1"};
    app->active = 0;
    app->focus = Focus::composer;
    std::lock_guard g(app->state->lock);
    Chat chat;
    chat.agent = "claude";
    chat.id = "c1";
    chat.project = "proj";
    chat.path = (home.path() / "proj").string();
    app->state->chats = {chat};
    fs::create_directories(chat.path);
  }
  ~TuiSend() override { settle(); }
  void settle() {
    ASSERT_TRUE(test::eventually([&] { return app->running() == 0; }, 30s));
  }
  std::optional<std::string> toast() {
    std::lock_guard g(app->state->lock);
    if (!app->state->toast) return std::nullopt;
    return app->state->toast->text;
  }
  std::vector<Logged> logged() {
    std::vector<Logged> out;
    for (const auto& s : service.seen())
      out.push_back({s.method, s.target, s.body.empty() ? json::Value() : json::tryParse(s.body).value_or("?")});
    return out;
  }
  std::set<std::string> sending() {
    std::lock_guard g(app->state->lock);
    return app->state->sending;
  }
  fs::path file(const std::string& name, const std::string& bytes = "x") {
    std::ofstream(home.path() / name, std::ios::binary) << bytes;
    return home.path() / name;
  }
  fs::path picture(const std::string& name, const std::string& size = "64x48") {
    const fs::path out = home.path() / name;
    test::magick({"-size", size, "plasma:", "PNG24:" + (home.path() / "src.png").string()});
    test::magick({(home.path() / "src.png").string(), out.string()});
    return out;
  }
  void clearLog() {
    // The stand-in keeps its log; the tests look at what came after a mark.
    mark = service.seen().size();
  }
  std::vector<Logged> since() {
    auto all = logged();
    return std::vector<Logged>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }

  test::TempHome home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::Routes routes;
  test::FakeService service;
  std::unique_ptr<SendingApp> app;
  size_t mark = 0;
};

const std::string kPrompt = "/v1/sessions/claude/c1/prompt";

TEST_F(TuiSend, TheMessageBodyForEachDraft) {
  routes.answer("POST", kPrompt, 200, R"({"ok":true})");
  routes.answer("POST", "/v1/chat-images", 200, R"({"id":"IMG-1","mimeType":"image/jpeg"})");
  const std::string a = file("a.txt").string(), b = file("b c.txt").string();
  const std::string png = picture("shot.png").string();
  struct Row {
    std::string name, draft;
    std::vector<std::string> attached;
    std::optional<std::string> mode;
    std::optional<ModelChoice> model;
    std::string text, remembered;
    std::vector<std::string> images;
  } rows[] = {
      {"file only", "", {a}, {}, {}, "Please look at this.\n\nFile: " + a, "Please look at this.", {}},
      {"leading space, two files", " fix it\n", {a, b}, {}, {}, "fix it\n\nFile: " + a + "\nFile: " + b, "fix it", {}},
      {"one image", "see this ", {png}, {}, {}, "see this", "see this", {"IMG-1"}},
      {"an image and a file", "both", {png, a}, {}, {}, "both\n\nFile: " + a, "both", {"IMG-1"}},
      {"plan without a model", "plan it", {}, "plan", {}, "plan it", "plan it", {}},
      {"cycled back", "as set up", {}, "", ModelChoice{std::nullopt, "Default"}, "as set up", "as set up", {}},
      {"a chosen model", "with opus", {}, {}, ModelChoice{"opus", "Opus"}, "with opus", "with opus", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clearLog();
    app->tabMode.clear();
    app->tabModel.clear();
    if (row.mode) app->tabMode["claude|c1"] = *row.mode;
    if (row.model) app->tabModel["claude|c1"] = *row.model;
    app->draft = row.draft;
    app->cursor = 3;
    app->historyIndex = 0;
    for (const auto& p : row.attached) app->attach(p);
    app->send();
    EXPECT_EQ(app->draft, "");
    EXPECT_EQ(app->cursor, 0);
    EXPECT_FALSE(app->historyIndex);
    EXPECT_TRUE(app->attachments.empty());
    EXPECT_EQ(app->history.back(), row.remembered);
    EXPECT_EQ(sending(), std::set<std::string>{"claude|c1"});
    settle();
    EXPECT_TRUE(sending().empty());
    auto seen = since();
    ASSERT_EQ(seen.size(), row.images.size() + 1);
    for (size_t i = 0; i < row.images.size(); ++i) {
      EXPECT_EQ(seen[i].target, "/v1/chat-images");
      EXPECT_TRUE(std::regex_match(seen[i].body["id"].get<std::string>(), kUpperUuid));
      EXPECT_EQ(seen[i].body["mimeType"], "image/jpeg");
      EXPECT_EQ(seen[i].body.size(), 3u);
    }
    const Logged& prompt = seen.back();
    EXPECT_EQ(prompt.method + " " + prompt.target, "POST " + kPrompt);
    EXPECT_EQ(prompt.body["text"], row.text);
    EXPECT_EQ(prompt.body["imageIDs"], json::Value(row.images));
    EXPECT_EQ(prompt.body["fork"], false);
    EXPECT_TRUE(std::regex_match(prompt.body["requestID"].get<std::string>(), kUpperUuid));
    EXPECT_EQ(prompt.body.contains("mode"), row.mode && !row.mode->empty());
    if (row.mode && !row.mode->empty()) EXPECT_EQ(prompt.body["mode"], *row.mode);
    EXPECT_EQ(prompt.body.contains("model"), row.model && row.model->id.has_value());
    if (row.model && row.model->id) EXPECT_EQ(prompt.body["model"], *row.model->id);
  }
  // No toast after the successful sends but the attachments' own.
  EXPECT_EQ(toast(), "File added: the agent gets its path.");
}

TEST_F(TuiSend, ABlankDraftDoesNothingAndNoTabKeepsEverything) {
  app->draft = "  \n \t";
  app->send();
  EXPECT_EQ(app->draft, "  \n \t");
  EXPECT_FALSE(toast());
  EXPECT_TRUE(app->history.empty());
  // No open tab, whatever the draft.
  app->active = 1;
  app->draft = "hello";
  app->attachments = {{"a.txt", "/a.txt"}};
  app->send();
  EXPECT_EQ(toast(), "Open a chat first: pick one on the left and press Enter.");
  EXPECT_EQ(app->draft, "hello");
  EXPECT_EQ(app->attachments.size(), 1u);
  EXPECT_TRUE(app->history.empty());
  settle();
  EXPECT_TRUE(service.seen().empty());
}

TEST_F(TuiSend, TheFiftyFirstTextPushesTheOldestOut) {
  routes.answer("POST", kPrompt, 200, R"({"ok":true})");
  for (int i = 1; i <= 51; ++i) {
    app->draft = "text " + std::to_string(i);
    app->send();
  }
  settle();
  ASSERT_EQ(app->history.size(), 50u);
  EXPECT_EQ(app->history.front(), "text 2");
  EXPECT_EQ(app->history.back(), "text 51");
  EXPECT_EQ(service.seen().size(), 51u);
  EXPECT_TRUE(sending().empty());
}

TEST_F(TuiSend, ImagesLeftOutAndFailedPromptsToast) {
  const std::string png = picture("shot.png").string();
  const fs::path gone = picture("gone.jpg");
  struct Row {
    std::string name;
    int upload;
    std::string uploadReply;
    int prompt;
    std::vector<std::string> images;
    std::optional<std::string> toast;
    std::vector<std::string> expectIds;  // "sent": the id the body carried
  } rows[] = {
      {"refused upload",
       400,
       R"({"error":"bad_request"})",
       200,
       {png},
       "An image couldn't be sent, so it was left out.",
       {}},
      {"upload answer no object", 200, "[1]", 200, {png}, "An image couldn't be sent, so it was left out.", {}},
      {"upload answer without an id", 200, R"({"mimeType":"image/jpeg"})", 200, {png}, std::nullopt, {"sent"}},
      {"a picture replaced by a folder",
       200,
       R"({"id":"K"})",
       200,
       {gone.string(), png},
       "An image couldn't be sent, so it was left out.",
       {"K"}},
      {"failed prompt",
       200,
       R"({"id":"K"})",
       409,
       {png},
       "Couldn't send it. If the agent is busy in its own terminal, try when it finishes.",
       {"K"}},
      {"failed prompt without images",
       200,
       "{}",
       500,
       {},
       "Couldn't send it. If the agent is busy in its own terminal, try when it finishes.",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard g(app->state->lock);
      app->state->toast.reset();
    }
    routes.answer("POST", "/v1/chat-images", row.upload, row.uploadReply);
    routes.answer("POST", kPrompt, row.prompt, row.prompt == 200 ? R"({"ok":true})" : R"({"error":"busy"})");
    clearLog();
    for (const auto& p : row.images) app->attachments.emplace_back("x", p);
    if (row.name == "a picture replaced by a folder") {
      fs::remove(gone);
      fs::create_directory(gone);
    }
    app->draft = "hi";
    app->send();
    settle();
    EXPECT_EQ(toast(), row.toast);
    EXPECT_TRUE(sending().empty());
    auto seen = since();
    ASSERT_FALSE(seen.empty());
    std::vector<std::string> expected;
    for (const auto& id : row.expectIds)
      expected.push_back(id == "sent" ? seen.front().body["id"].get<std::string>() : id);
    EXPECT_EQ(seen.back().body["imageIDs"], json::Value(expected));
  }
}

TEST_F(TuiSend, AttachingTellsImagesFromFilesByTheExtensionInAnyCase) {
  const std::pair<std::string, std::string> rows[] = {
      {"/x/Shot.PNG", "Image added. It goes with your next message."},
      {"/x/a.JpEg", "Image added. It goes with your next message."},
      {"/x/p.heic", "Image added. It goes with your next message."},
      {"/x/notes.txt", "File added: the agent gets its path."},
      {"/x/Makefile", "File added: the agent gets its path."},
      {"/x/png", "File added: the agent gets its path."},
  };
  for (const auto& [path, said] : rows) {
    app->attach(path);
    EXPECT_EQ(toast(), said) << path;
    EXPECT_EQ(app->attachments.back(), std::make_pair(veskText::lastComponent(path), path));
  }
  // The same path twice is two attachments.
  app->attach("/x/notes.txt");
  EXPECT_EQ(app->attachments.size(), 7u);
}

TEST_F(TuiSend, ThePicturesJpegForUploadReadBackByIdentify) {
  const std::string tiff = (home.path() / "t.tiff").string();
  const std::string heic = (home.path() / "h.heic").string();
  const std::string webp = (home.path() / "w.webp").string();
  struct Row {
    std::string file, size;
    int width, height;
  } rows[] = {
      {"p.png", "4000x3000", 1600, 1200},   {"j.jpg", "4000x3000", 1600, 1200},  {"g.gif", "4000x3000", 1600, 1200},
      {"b.bmp", "4000x3000", 1600, 1200},   {"w.webp", "4000x3000", 1600, 1200}, {"t.tiff", "4000x3000", 1600, 1200},
      {"h.heic", "4000x3000", 1600, 1200},  {"kept.png", "1600x900", 1600, 900}, {"wide.jpg", "3000x1001", 1600, 533},
      {"tall.png", "1001x3000", 533, 1600}, {"small.gif", "40x30", 40, 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const fs::path out = home.path() / row.file;
    // One source per size.
    const fs::path src = home.path() / ("src-" + row.size + ".png");
    if (!fs::exists(src)) test::magick({"-size", row.size, "gradient:red-blue", "PNG24:" + src.string()});
    if (out.extension() == ".webp")
      test::cwebp(src, out);
    else if (out.extension() == ".heic")
      ASSERT_EQ(
          process::run(*process::find("heif-enc"), {"-q", "60", "-o", out.string(), src.string()}, {.timeout = 120})
              .status,
          0);
    else
      test::magick({src.string(), out.string()});
    auto bytes = App::jpeg(out.string());
    ASSERT_TRUE(bytes);
    EXPECT_LE(bytes->size(), App::kMostUploadBytes);
    std::ofstream(home.path() / "up.jpg", std::ios::binary) << *bytes;
    auto r = process::run(*process::find("identify"), {"-format", "%m %w %h %Q", (home.path() / "up.jpg").string()});
    EXPECT_EQ(r.output, "JPEG " + std::to_string(row.width) + " " + std::to_string(row.height) + " 82");
  }
  // Nothing for what is no picture.
  EXPECT_FALSE(App::jpeg(file("empty.png", "").string()));
  EXPECT_FALSE(App::jpeg((home.path() / "missing.jpg").string()));
}

TEST_F(TuiSend, AJpegOverTheLimitIsEncodedAgainUntilItFits) {
  // Noise compresses badly: at 1600×1200 and quality 82 it is well over 700,000 bytes.
  const fs::path noise = home.path() / "noise.png";
  test::magick({"-size", "1600x1200", "xc:", "+noise", "Random", "PNG24:" + noise.string()});
  struct Row {
    size_t limit;
    std::string quality;
    bool smaller;
  } rows[] = {{App::kMostUploadBytes, "", false}, {120000, "40", true}, {20000000, "82", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    auto bytes = App::jpeg(noise.string(), row.limit);
    ASSERT_TRUE(bytes);
    EXPECT_LE(bytes->size(), row.limit);
    std::ofstream(home.path() / "up.jpg", std::ios::binary) << *bytes;
    auto r = process::run(*process::find("identify"), {"-format", "%w %Q", (home.path() / "up.jpg").string()});
    const int w = std::stoi(r.output.substr(0, r.output.find(' ')));
    const std::string q = r.output.substr(r.output.find(' ') + 1);
    if (!row.quality.empty()) EXPECT_EQ(q, row.quality);
    EXPECT_EQ(w < 1600, row.smaller);
    // The first rung that fits: at full size one of 70, 55 or 40.
    if (row.limit == App::kMostUploadBytes && w == 1600) EXPECT_TRUE(q == "70" || q == "55" || q == "40") << q;
  }
}

// --- slash commands ---

TEST_F(TuiSend, SlashCommandsByTheirToastsAndRequests) {
  routes.answer("POST", "/v1/presence", 200, R"({"mode":"away"})");
  routes.answer("POST", "/v1/mac/lock", 200, R"({"locked":true})");
  struct Row {
    std::string draft;
    std::optional<std::string> toast;
    std::vector<std::string> log;
    std::optional<std::pair<std::string, json::Value>> request;
  } rows[] = {
      {"/", std::nullopt, {"new"}, std::nullopt},
      {"/s", std::nullopt, {}, std::nullopt},  // search
      {"/st", std::nullopt, {"stop claude|c1"}, std::nullopt},
      {"/ste", std::nullopt, {"steps"}, std::nullopt},
      {"/diff", std::nullopt, {"diff"}, std::nullopt},
      {"/cli", std::nullopt, {"cli"}, std::nullopt},
      {"/answer ", "No command /answer . Type / to see them.", {}, std::nullopt},
      {"/Xyz", "No command /xyz. Type / to see them.", {}, std::nullopt},
      {"/attach", "No command /attach. Type / to see them.", {}, std::nullopt},
      {"/answer", "Nothing is waiting for you.", {}, std::nullopt},
      {"/approve", "Open a team first.", {}, std::nullopt},
      {"/merge", "Open a team first.", {}, std::nullopt},
      {"/mod", "No models to pick for this agent.", {}, std::nullopt},
      {"/away", "Questions go straight to your iPhone.", {}, {{"/v1/presence", json::Value{{"mode", "away"}}}}},
      {"/desk", "Questions show on this Mac first.", {}, {{"/v1/presence", json::Value{{"mode", "desk"}}}}},
      {"/auto", "Questions reach you wherever you are.", {}, {{"/v1/presence", json::Value{{"mode", "automatic"}}}}},
      {"/lock",
       "Locking this Mac. Agents keep working; unlock with your password or Touch ID.",
       {},
       {{"/v1/mac/lock", json::Value{{"floor", 20}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.draft);
    {
      std::lock_guard g(app->state->lock);
      app->state->toast.reset();
    }
    app->log.clear();
    clearLog();
    app->overlay = Overlay::none;
    app->draft = row.draft;
    app->cursor = 2;
    app->runSlash();
    EXPECT_EQ(app->draft, "");
    EXPECT_EQ(app->cursor, 0);
    settle();
    EXPECT_EQ(toast(), row.toast);
    EXPECT_EQ(app->log, row.log);
    auto seen = since();
    if (row.request) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, "POST");
      EXPECT_EQ(seen[0].target, row.request->first);
      EXPECT_EQ(seen[0].body, row.request->second);
    } else {
      EXPECT_TRUE(seen.empty());
    }
    if (row.draft == "/s") EXPECT_EQ(app->overlay, Overlay::search);
  }
  std::lock_guard g(app->state->lock);
  EXPECT_EQ(app->state->presence, "automatic");
}

TEST_F(TuiSend, ModeCyclesThroughFourToastsAndModelOpensThePicker) {
  const char* toasts[] = {"Plan: reads and plans, changes nothing yet.", "Edit: may change files.",
                          "Auto: also runs commands without asking.", "Mode: as set up on the Mac."};
  const char* modes[] = {"plan", "edit", "auto", ""};
  for (int i = 0; i < 4; ++i) {
    app->draft = i == 2 ? "/MODE" : "/mode";
    app->runSlash();
    EXPECT_EQ(toast(), toasts[i]);
    EXPECT_EQ(app->tabMode.at("claude|c1"), modes[i]);
  }
  app->tabMode["claude|c1"] = "weird";
  app->draft = "/mode";
  app->runSlash();
  EXPECT_EQ(app->tabMode.at("claude|c1"), "plan");
  // No tab: nothing at all.
  app->active = 5;
  {
    std::lock_guard g(app->state->lock);
    app->state->toast.reset();
  }
  app->draft = "/mode";
  app->runSlash();
  EXPECT_FALSE(toast());
  app->draft = "/stop";
  app->runSlash();
  EXPECT_TRUE(app->log.empty());
  // Models offered: the picker opens on the first.
  app->active = 0;
  {
    std::lock_guard g(app->state->lock);
    app->state->models["claude"] = {ModelChoice{"opus", "Opus"}};
  }
  app->modelPick = 3;
  app->draft = "/model";
  app->runSlash();
  EXPECT_EQ(app->overlay, Overlay::model);
  EXPECT_EQ(app->modelPick, 0);
}

TEST_F(TuiSend, TheOtherCommandsOfTheTable) {
  const auto chat = app->tabs;
  {
    std::lock_guard g(app->state->lock);
    app->state->asks = {Ask{"q1", "Go?", "claude", "proj", {"Yes"}, false}};
  }
  struct Row {
    std::string draft;
    std::function<bool()> done;
  } rows[] = {
      {"/answer", [&] { return app->overlay == Overlay::answer && app->answerPinned == "q1"; }},
      {"/help", [&] { return app->overlay == Overlay::help; }},
      {"/sidebar", [&] { return !app->sidebar && app->lastFrame.empty(); }},
      {"/sidebar", [&] { return app->sidebar; }},
      {"/close", [&] { return app->tabs.empty(); }},
      {"/quit", [&] { return app->quit; }},
  };
  for (const Row& row : rows) {
    app->overlay = Overlay::none;
    app->lastFrame = {"x"};
    app->draft = row.draft;
    app->runSlash();
    EXPECT_TRUE(row.done()) << row.draft;
  }
}

TEST_F(TuiSend, FailedLockAndPresenceSayItAndThePresenceComesBack) {
  routes.answer("POST", "/v1/presence", 500, R"({"error":"internal"})");
  routes.answer("POST", "/v1/mac/lock", 404, R"({"error":"not_found"})");
  app->draft = "/lock";
  app->runSlash();
  settle();
  EXPECT_EQ(toast(), "Couldn't lock this Mac.");
  app->draft = "/away";
  app->runSlash();
  {
    std::lock_guard g(app->state->lock);
    EXPECT_EQ(app->state->presence, "away");
  }
  settle();
  EXPECT_EQ(toast(), "Couldn't change where questions reach you.");
  std::lock_guard g(app->state->lock);
  EXPECT_EQ(app->state->presence, "automatic");
}

TEST_F(TuiSend, CyclingPresenceSendsTheNextModeWithoutAToast) {
  routes.answer("POST", "/v1/presence", 200, "{}");
  const std::pair<std::string, std::string> rows[] = {
      {"automatic", "desk"}, {"desk", "away"}, {"away", "automatic"}, {"phone", "desk"}, {"", "desk"}};
  for (const auto& [from, to] : rows) {
    SCOPED_TRACE(from);
    {
      std::lock_guard g(app->state->lock);
      app->state->presence = from;
    }
    clearLog();
    app->cyclePresence();
    {
      std::lock_guard g(app->state->lock);
      EXPECT_EQ(app->state->presence, to);
    }
    settle();
    auto seen = since();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, json::Value({{"mode", to}}));
  }
  EXPECT_FALSE(toast());
}

TEST_F(TuiSend, AttachCommandTakesAnAbsoluteOrAChatRelativePath) {
  const fs::path folder = home.path() / "proj";
  std::ofstream(folder / "notes.txt") << "n";
  std::ofstream(folder / "my shot.PNG") << "p";
  fs::create_directories(folder / "sub");
  const std::string abs = file("abs file.txt").string();
  struct Row {
    std::string draft;
    std::optional<std::string> attached;
    std::string toast;
  } rows[] = {
      {"/attach " + abs, abs, "File added: the agent gets its path."},
      {"/attach '" + abs + "'", abs, "File added: the agent gets its path."},
      {"/attach notes.txt", (folder / "notes.txt").string(), "File added: the agent gets its path."},
      {"/ATTACH my\\ shot.PNG", (folder / "my shot.PNG").string(), "Image added. It goes with your next message."},
      {"/attach \"my shot.PNG\"", (folder / "my shot.PNG").string(), "Image added. It goes with your next message."},
      {"/attach ./sub/../notes.txt", (folder / "notes.txt").string(), "File added: the agent gets its path."},
      {"/attach sub", std::nullopt, "No file at that path."},
      {"/attach missing.txt", std::nullopt, "No file at that path."},
      {"/attach /no/such/file", std::nullopt, "No file at that path."},
      {"/attach ", std::nullopt, "No file at that path."},
      {"/attach " + abs + "\nmore", std::nullopt, "No file at that path."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.draft);
    app->attachments.clear();
    app->draft = row.draft;
    app->cursor = static_cast<int>(row.draft.size());
    // Enter takes it as a command, whatever the path holds.
    app->handle({keys::Enter{}});
    EXPECT_EQ(app->draft, "");
    EXPECT_EQ(toast(), row.toast);
    if (row.attached) {
      ASSERT_EQ(app->attachments.size(), 1u);
      EXPECT_EQ(app->attachments[0].second, *row.attached);
    } else {
      EXPECT_TRUE(app->attachments.empty());
    }
  }
  settle();
  EXPECT_TRUE(service.seen().empty());
}

// --- team actions ---

class TuiTeam : public TuiSend {
 protected:
  TuiTeam() {
    app->tabs = {"team|r 1", "claude|c1"};
    app->active = 0;
    TeamRun run;
    run.goal = "Ship it";
    run.status = "running";
    run.messages = {TeamMessage{"m0", "lead", "claude", "question", "Old?", {"x"}, std::string("x")},
                    TeamMessage{"q1", "lead", "claude", "question", "Which colour?", {"red", "green", "blue"}, {}}};
    std::lock_guard g(app->state->lock);
    app->state->storeTeam("r 1", run);
  }
  static std::string runReply(const std::string& status) {
    return R"({"goal":"Ship it","status":")" + status + R"(","messages":[]})";
  }
};

const std::string kTeamPath = "/v1/vesk/r%201/";

TEST_F(TuiTeam, EnterOnATeamTabAnswersOrMessagesTheRun) {
  routes.answer("POST", kTeamPath + "answer", 200, runReply("running"));
  routes.answer("POST", kTeamPath + "message", 200, runReply("running"));
  struct Row {
    std::string draft;
    std::optional<std::pair<std::string, json::Value>> request;
    std::optional<std::string> toast;
  } rows[] = {
      {"2", {{"answer", json::Value{{"message", "q1"}, {"text", "green"}}}}, "Answered."},
      {"5", {{"message", json::Value{{"text", "5"}}}}, "Sent to the team."},
      {"!blue", {{"answer", json::Value{{"message", "q1"}, {"text", "blue"}}}}, "Answered."},
      {"! blue", {{"answer", json::Value{{"message", "q1"}, {"text", " blue"}}}}, "Answered."},
      {"  \n ", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.draft);
    // Each reply stores a run without the question; it is put back for the next row.
    {
      std::lock_guard g(app->state->lock);
      app->state->toast.reset();
      TeamRun run = app->state->teamRuns.at("r 1");
      run.messages = {TeamMessage{"q1", "lead", "claude", "question", "Which?", {"red", "green", "blue"}, {}}};
      app->state->storeTeam("r 1", run);
    }
    clearLog();
    app->draft = row.draft;
    app->handle({keys::Enter{}});
    settle();
    auto seen = since();
    EXPECT_EQ(toast(), row.toast);
    if (!row.request) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, kTeamPath + row.request->first);
    EXPECT_EQ(seen[0].body, row.request->second);
  }
  // Without an open question "!blue" goes as it is.
  {
    std::lock_guard g(app->state->lock);
    TeamRun run = app->state->teamRuns.at("r 1");
    run.messages.clear();
    app->state->storeTeam("r 1", run);
  }
  clearLog();
  app->draft = "!blue";
  app->handle({keys::Enter{}});
  settle();
  auto seen = since();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, json::Value({{"text", "!blue"}}));
}

TEST_F(TuiTeam, TeamVerbsStoreTheRunTheServiceSendsBack) {
  struct Row {
    std::string draft;
    int status;
    std::string reply;
    std::string toast, statusAfter;
  } rows[] = {
      {"/approve", 200, runReply("running"), "Approve: done.", "running"},
      {"/merge", 200, runReply("merged"), "Merge: done.", "merged"},
      {"/stop", 200, "[\"no object\"]", "Stop: done.", "merged"},
      {"/approve", 409, R"({"error":"not_review"})", "That didn't work for this team right now.", "merged"},
      {"/stop", 200, "not json", "Stop: done.", "merged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.draft + " " + std::to_string(row.status));
    routes.answer("POST", kTeamPath + row.draft.substr(1), row.status, row.reply);
    clearLog();
    app->draft = row.draft;
    app->runSlash();
    settle();
    EXPECT_EQ(toast(), row.toast);
    auto seen = since();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, json::Value::object());
    std::lock_guard g(app->state->lock);
    EXPECT_EQ(app->state->teamRuns.at("r 1").status, row.statusAfter);
  }
  // A message the service refuses (9,000 characters): the toast, the run kept.
  routes.answer("POST", kTeamPath + "message", 400, R"({"error":"bad_request"})");
  app->teamAct("message", {{"text", std::string(9000, 'a')}});
  settle();
  EXPECT_EQ(toast(), "That didn't work for this team right now.");
  // A chat tab or no tab: nothing sent, no toast.
  {
    std::lock_guard g(app->state->lock);
    app->state->toast.reset();
  }
  clearLog();
  app->active = 1;
  app->teamAct("approve", {});
  app->active = 9;
  app->teamAct("approve", {});
  settle();
  EXPECT_TRUE(since().empty());
  EXPECT_FALSE(toast());
}

}  // namespace
}  // namespace tarnwick::tui
