// The live terminal socket of the real service, driven by python3-websockets and node's ws as a
// phone: windows of at most 32 KiB, the silent terminal's empty message, the exit, the resize table,
// a terminal closed elsewhere, a close frame and a new socket from the last offset, two sockets.
#include <gtest/gtest.h>

#include <chrono>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

struct TerminalSocket : ::testing::Test {
  void SetUp() override {
    home.writeFile(".zshrc", "");
    phone = service.seedPhone("Ana");
    service.start();
    auto opened = service.post("/v1/terminals", "", phone);
    ASSERT_EQ(opened.status, 201);
    id = opened.json()["id"].get<std::string>();
  }
  // Runs a shell command in the terminal and waits until it printed `marker`.
  void print(const std::string& command, const std::string& marker) {
    json::Value in = json::Value::object();
    in["text"] = command + "; echo " + marker + "\n";
    ASSERT_EQ(service.post("/v1/terminals/" + id + "/input", json::encode(in), phone).status, 200);
    const std::string shown = marker.substr(0, marker.find('$'));
    ASSERT_TRUE(eventually(
        [&] {
          auto r = service.get("/v1/terminals/" + id + "/output?wait=0", phone);
          auto text = base64::decode(r.json()["data"].get<std::string>()).value_or("");
          return text.rfind(shown + std::string("9")) != std::string::npos;
        },
        std::chrono::seconds(10)));
  }
  json::Value client(const std::string& program, std::vector<std::string> args) {
    process::Options o;
    o.timeout = 90;
    auto r = process::run(program, args, o);
    EXPECT_EQ(r.status, 0) << r.output;
    std::string last = r.output;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    auto parsed = json::tryParse(last);
    EXPECT_TRUE(parsed) << r.output;
    return parsed ? *parsed : json::Value::object();
  }
  json::Value python(const std::string& scenario, const std::string& key = "") {
    return client("/usr/bin/python3", {TARNWICK_TEST_DATA "/remote/terminal_socket_client.py",
                                       std::to_string(service.port()), key.empty() ? phone : key, id, scenario});
  }
  // Windows of at most 32,768 bytes, `more` on all but the last, offsets running on.
  static void expectWindows(const json::Value& windows, int64_t end) {
    ASSERT_GE(windows.size(), 4u);
    int64_t next = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
      const bool last = i + 1 == windows.size();
      EXPECT_EQ(windows[i][0].get<int64_t>(), last ? end - 32768 * int64_t(i) : 32768) << i;
      EXPECT_EQ(windows[i][1].get<bool>(), !last) << i;
      EXPECT_EQ(windows[i][2].get<int64_t>(), next) << i;
      next = windows[i][3].get<int64_t>();
    }
    EXPECT_EQ(next, end);
  }

  TempHome home;
  Service service{home};
  std::string phone, id;
};

TEST_F(TerminalSocket, OutputComesInWindowsOfThirtyTwoKibibytes) {
  print("head -c 100000 /dev/zero | tr '\\0' x", "W-$((3*3))");
  auto seen = python("windows");
  expectWindows(seen["windows"], seen["end"].get<int64_t>());
  auto node =
      client("/usr/bin/node", {TARNWICK_TEST_DATA "/remote/ws-client/terminal.js", std::to_string(service.port()),
                               phone, id, std::to_string(seen["end"].get<int64_t>())});
  expectWindows(node["windows"], seen["end"].get<int64_t>());
  // The master token opens no shell stream.
  EXPECT_EQ(client("/usr/bin/node", {TARNWICK_TEST_DATA "/remote/ws-client/terminal.js", std::to_string(service.port()),
                                     service.masterKey(), id, "1"})["refused"],
            401);
}

TEST_F(TerminalSocket, ASilentTerminalSendsAnEmptyWindowEveryTwentySeconds) {
  auto seen = python("silent");
  EXPECT_EQ(seen["message"]["data"], "");
  EXPECT_EQ(seen["message"]["next"], seen["end"]);
  EXPECT_EQ(seen["message"]["running"], true);
  EXPECT_GE(seen["seconds"].get<double>(), 19.5);
  EXPECT_LT(seen["seconds"].get<double>(), 25);
}

TEST_F(TerminalSocket, TheExitIsTheLastWindowAndAKeyAfterItCloses) {
  auto seen = python("exit");
  EXPECT_EQ(seen["last"]["running"], false);
  EXPECT_EQ(seen["last"]["exitCode"], 7);
  EXPECT_EQ(seen["afterExit"].size(), 0u);
  EXPECT_EQ(seen["closedByKey"], true);
}

TEST_F(TerminalSocket, ResizesInBoundsApplyAndOthersClose) {
  auto seen = python("resize");
  EXPECT_EQ(seen["size"], true);
  for (const std::string bad : {"cols 9", "rows 301", "cols text", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(seen[bad]["closed"], true);
    EXPECT_EQ(seen[bad]["errors"].size(), 0u);
  }
  // None of it closed the terminal.
  EXPECT_EQ(service.get("/v1/terminals", phone).json()[0]["running"], true);
}

TEST_F(TerminalSocket, ATerminalClosedElsewhereIsToldAsDisconnected) {
  auto seen = python("closed");
  EXPECT_EQ(seen["delete"], 200);
  EXPECT_EQ(seen["messages"], json::parse(R"([{"error":"disconnected"}])"));
  EXPECT_EQ(seen["closed"], true);
}

TEST_F(TerminalSocket, ACloseFrameLeavesTheTerminalForTheNextSocket) {
  print("head -c 100000 /dev/zero | tr '\\0' y", "V-$((3*3))");
  auto seen = python("resume");
  EXPECT_EQ(seen["running"], true);
  EXPECT_EQ(seen["same"], true);
  auto both = python("two");
  EXPECT_EQ(both["same"], true);
  EXPECT_EQ(both["a"], both["end"]);
}

}  // namespace
}  // namespace tarnwick::test
