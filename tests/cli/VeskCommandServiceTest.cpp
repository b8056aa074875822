// `tarnwick vesk` through the real executable against the real `tarnwick serve`: what each shape
// prints of the service's answers, the refusals of the service in each family's words, and a
// stopped service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harness.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "support/VeskCommandTexts.hpp"
#include "support/VeskTeam.hpp"

namespace tarnwick::test {
namespace {

const std::string kUnknown = "00000000-0000-4000-8000-000000000000";

class VeskCommandService : public VeskTeamFixture {
 protected:
  // The head only answers: the run stays in planning until the test plans it.
  VeskCommandService()
      : VeskTeamFixture(json::Value{
            {"programs", {{"claude", {{"tty", "any"}, {"stay", false}, {"steps", {{{"chat", "On it."}}}}}}}}}) {}
};

TEST_F(VeskCommandService, EachShapeAgainstTheService) {
  auto r =
      runTarnwick({"vesk", "new", R"({"goal":"Add dark mode","project":"~/work","head":"claude","arms":["codex"]})"},
                  {.limit = 140});
  ASSERT_EQ(r.status, 0) << r.err;
  const VeskRun run = json::decode<VeskRun>(r.out);
  const std::string upper = text::upper(run.id);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // The expected standard output: the body of this GET as the service now answers it, else `out`.
    std::string sameAs, out, err;
  };
  const std::string refused = "Tarnwick couldn't do that: The Tarnwick service could not complete the request (HTTP ";
  const std::vector<Case> cases = {
      {"list", {"vesk", "list"}, 0, "/v1/vesk", "", ""},
      {"show, in capitals", {"vesk", "show", upper}, 0, "/v1/vesk/" + run.id, "", ""},
      {"the head's token use", {"vesk", "usage", upper}, 0, "/v1/vesk/" + run.id + "/usage", "", ""},
      {"a word in the team chat, the answer's text alone",
       {"vesk", "say", upper, R"({"text":"Keep it small."})"},
       0,
       "",
       "Posted to the team chat.\n",
       ""},
      {"show of no run", {"vesk", "show", kUnknown}, 1, "", "", refused + "404)"},
      {"usage of no run", {"vesk", "usage", kUnknown}, 1, "", "", refused + "404)"},
      {"a new run that is no JSON", {"vesk", "new", "goal=x"}, 1, "", "", refused + "400)"},
      {"an approval of no plan", {"vesk", "approve", run.id}, 1, "", "", kVeskCouldNotRecord},
      {"a verb on no run", {"vesk", "stop", kUnknown}, 1, "", "", kVeskCouldNotRecord},
      {"removing no run", {"vesk", "remove", kUnknown}, 1, "", "", kVeskCouldNotRecord},
      {"a member's report the service refuses",
       {"vesk", "done", run.id, R"({"task":"t9"})"},
       1,
       "",
       "",
       kVeskCouldNotRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = runTarnwick(c.args, {.limit = 140});
    EXPECT_EQ(got.status, c.status);
    if (!c.sameAs.empty()) {
      auto reply = service.get(c.sameAs);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(got.out, reply.body + "\n");
    } else {
      EXPECT_EQ(got.out, c.out);
    }
    EXPECT_TRUE(got.err.starts_with(c.err)) << got.err;
    EXPECT_TRUE(c.err.empty() || got.err.ends_with("\n")) << got.err;
  }

  // The answer to the developer's message is the run, printed raw.
  r = runTarnwick({"vesk", "message", run.id, R"({"text":"Hi."})"}, {.limit = 140});
  ASSERT_EQ(r.status, 0) << r.err;
  const VeskRun messaged = json::decode<VeskRun>(r.out);
  EXPECT_EQ(messaged.id, run.id);
  EXPECT_EQ(messaged.messages.back().text, "Hi.");

  // Stopping prints the run as stopped; removing it leaves nothing to show.
  r = runTarnwick({"vesk", "stop", upper}, {.limit = 140});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::decode<VeskRun>(r.out).status, "stopped");
  r = runTarnwick({"vesk", "remove", upper}, {.limit = 140});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(service.get("/v1/vesk/" + run.id).status, 404);

  service.stop();
  r = runTarnwick({"vesk", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Tarnwick couldn't do that: The Tarnwick service isn't running. Start it with: tarnwick install-service\n");
  r = runTarnwick({"vesk", "say", run.id, R"({"text":"hi"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kVeskCouldNotRecord);
}

}  // namespace
}  // namespace tarnwick::test
