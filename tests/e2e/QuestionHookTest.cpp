// Claude Code's question hook (`tarnwick hook claude ask`) against the real service: each question
// becomes an ask on the phone in turn, the phone answers with its own key, and the hook prints the
// decision Claude Code reads, byte for byte; whatever stops it prints nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/Date.hpp"
#include "cli/Harness.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

const std::string kHead =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":)"
    R"("The developer already answered through Tarnwick (from their iPhone or the Mac's question card), so do not )"
    R"(show the question again. Their answers:\n)";
const std::string kTail = R"(\nContinue with these answers."}})";

std::string hookInput(const std::string& questions,
                      const std::string& extra = R"(,"cwd":"\/w\/shop","session_id":"s-1")") {
  return R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":)" + questions +
         "}" + extra + "}";
}
std::string question(const std::string& text, const std::string& rest = "") {
  return R"({"question":")" + text + "\"" + rest + "}";
}

class QuestionHook : public ::testing::Test {
 protected:
  void SetUp() override {
    phoneKey = service.seedPhone("Pixel");
    service.start();
  }
  std::future<Ran> hook(const std::string& input, std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.input = input;
    o.env = std::move(env);
    o.limit = 60;
    return std::async(std::launch::async, [o] { return runTarnwick({"hook", "claude", "ask"}, o); });
  }
  json::Value items() { return service.get("/v1/items?limit=500").json()["items"]; }
  // The newest item once there are `count` of them.
  json::Value awaitItem(size_t count) {
    json::Value newest;
    bool found = test::eventually(
        [&] {
          auto all = items();
          if (all.size() < count) return false;
          newest = all[0];
          return true;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    if (found) return newest;
    ADD_FAILURE() << "no item " << count;
    return json::Value::object();
  }
  void answer(const json::Value& item, const std::string& text) {
    std::string id = item["id"];
    auto r =
        service.post("/v1/items/" + id + "/answer", R"({"answer":)" + json::encode(json::Value(text)) + "}", phoneKey);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  TempHome home;
  Service service{home};
  std::string phoneKey;
};

std::string options(int n, bool described) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i)
    out += std::string(i > 1 ? "," : "") + R"({"label":"L)" + std::to_string(i) + "\"" +
           (described ? R"(,"description":"d)" + std::to_string(i) + "\"" : "") + "}";
  return out + "]";
}

TEST_F(QuestionHook, FourOfSixQuestionsAnsweredFromThePhone) {
  std::string emoji;
  for (int i = 0; i < 400; ++i) emoji += "\U0001F44D\U0001F3FD";  // one character each
  std::string title300;
  for (int i = 0; i < 300; ++i) title300 += "\U0001F44D\U0001F3FD";
  std::string questions = "[" + question("  Which labels?\\n", R"(,"options":)" + options(12, true)) + "," +
                          question("Free words?", R"(,"options":[{"description":"no label"},{"label":""}])") + "," +
                          question("Pick some", R"(,"multiSelect":true,"options":)" + options(2, false)) + "," +
                          question(emoji, R"(,"options":[{"label":"up","description":"x"},{"label":"down"}])") + "," +
                          question("Fifth?") + "," + question("Sixth?") + "]";
  auto running = hook(hookInput(questions));

  auto first = awaitItem(1);
  EXPECT_EQ(first["title"], "Which labels?");
  EXPECT_EQ(first["options"], json::parse(R"(["L1","L2","L3","L4","L5","L6","L7","L8","Answer on my Mac"])"));
  std::string lines;
  for (int i = 1; i <= 12; ++i)
    lines += (i > 1 ? "\n" : "") + std::string("L") + std::to_string(i) + ": d" + std::to_string(i);
  EXPECT_EQ(first["detail"], lines);
  EXPECT_EQ(first["from"], json::parse(R"({"agent":"claude","name":"Claude","project":"shop","session":"s-1"})"));
  EXPECT_EQ(first["kind"], "ask");
  // One deadline for the whole hook: the first question gets (nearly) all of it.
  double life = Date::parseIso(first["expiresAt"].get<std::string>())
                    ->secondsSince(*Date::parseIso(first["createdAt"].get<std::string>()));
  EXPECT_GE(life, 1498);
  EXPECT_LE(life, 1501);
  answer(first, "L9 is what I want");  // any text the phone allows

  auto second = awaitItem(2);
  EXPECT_EQ(second["title"], "Free words?");
  EXPECT_EQ(second["options"], json::parse(R"(["Answer on my Mac"])"));
  EXPECT_FALSE(second.contains("detail"));
  answer(second, "none of them");

  auto third = awaitItem(3);
  EXPECT_EQ(third["detail"], "You can pick more than one: write them in your own words.\n");
  EXPECT_EQ(third["options"], json::parse(R"(["L1","L2","Answer on my Mac"])"));
  answer(third, "L1 and L2");

  auto fourth = awaitItem(4);
  EXPECT_EQ(fourth["title"], title300);
  EXPECT_EQ(fourth["detail"], "up: x");
  answer(fourth, "up");

  Ran ran = running.get();
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, kHead + "- Which labels? \u2192 L9 is what I want\\n- Free words? \u2192 none of them\\n" +
                         "- Pick some \u2192 L1 and L2\\n- " + emoji + " \u2192 up" + kTail);
  EXPECT_EQ(items().size(), 4u) << "the fifth and sixth never reach the phone";
}

TEST_F(QuestionHook, AnswerOnMyMacEndsItSilently) {
  auto running = hook(hookInput("[" + question("One?") + "," + question("Two?") + "," + question("Three?") + "]", ""));
  auto first = awaitItem(1);
  EXPECT_EQ(first["from"], json::parse(R"({"agent":"claude","name":"Claude","project":""})"));
  answer(first, "yes");
  answer(awaitItem(2), "Answer on my Mac");
  Ran ran = running.get();
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(items().size(), 2u) << "the third question never reaches the phone";
}

TEST_F(QuestionHook, ABlankLaterQuestionDropsTheEarlierAnswers) {
  auto running = hook(hookInput("[" + question("One?") + "," + question(" \\n\\t ") + "]"));
  answer(awaitItem(1), "yes");
  Ran ran = running.get();
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0]["status"], "answered");
}

TEST_F(QuestionHook, InputThatAsksNothingPrintsNothing) {
  std::vector<std::string> inputs{
      "",
      "not json",
      "[1]",
      R"({"tool_name":"askuserquestion","tool_input":{"questions":[{"question":"Q?"}]}})",
      R"({"tool_input":{"questions":[{"question":"Q?"}]}})",
      R"({"tool_name":"AskUserQuestion","tool_input":{"questions":[]}})",
      R"({"tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Q?"},3]}})",
      R"({"tool_name":"AskUserQuestion","tool_input":[]})",
      hookInput("[" + question("   ") + "]"),
      hookInput("[" + question("Q?", R"(,"options":[{"label":"  "}])") + "]"),  // refused by the service
  };
  for (const auto& input : inputs) {
    Ran ran = hook(input).get();
    EXPECT_EQ(ran.status, 0) << input;
    EXPECT_EQ(ran.out, "") << input;
    EXPECT_EQ(ran.err, "") << input;
  }
  EXPECT_EQ(items().size(), 0u);
}

TEST_F(QuestionHook, AnExpiredItemEndsTheWait) {
  // With three seconds for the whole hook the item expires in the inbox before anyone answers.
  auto running =
      hook(hookInput("[" + question("Slow?") + "]"), {{"TARNWICK_ASK_SECONDS", "3"}, {"TARNWICK_ASK_MARGIN", "0"}});
  auto item = awaitItem(1);
  double life = Date::parseIso(item["expiresAt"].get<std::string>())
                    ->secondsSince(*Date::parseIso(item["createdAt"].get<std::string>()));
  EXPECT_LE(life, 3);
  Ran ran = running.get();
  EXPECT_EQ(ran.out, "");
  EXPECT_LT(ran.seconds, 10);
  EXPECT_EQ(items()[0]["status"], "expired");
  // No answer is taken afterwards.
  std::string id = item["id"];
  EXPECT_NE(service.post("/v1/items/" + id + "/answer", R"({"answer":"late"})", phoneKey).status, 200);
}

TEST_F(QuestionHook, TooLittleTimeLeftRaisesNoFurtherQuestion) {
  auto running = hook(hookInput("[" + question("One?") + "," + question("Two?") + "]"),
                      {{"TARNWICK_ASK_SECONDS", "6"}, {"TARNWICK_ASK_MARGIN", "4"}});
  auto first = awaitItem(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  answer(first, "yes");
  Ran ran = running.get();
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(items().size(), 1u);
}

TEST_F(QuestionHook, NoServiceOrNoConfiguration) {
  service.stop();
  Ran down = hook(hookInput("[" + question("Q?") + "]")).get();
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(down.err, "");
  TempHome empty;
  Ran bare = hook(hookInput("[" + question("Q?") + "]"), {{"HOME", empty.path().string()}}).get();
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, "");
}

}  // namespace
}  // namespace tarnwick::test
