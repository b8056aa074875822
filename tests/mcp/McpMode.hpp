#pragma once
// What the tests of `tarnwick mcp` as a child process share: the stand-in service it talks to, the
// configuration naming it, and the lines an agent sends first and most.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "FakeInbox.hpp"
#include "McpProcess.hpp"

namespace tarnwick::test {

inline constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"claude-code"}}})";

inline std::string ask(int id, const std::string& question) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"ask_developer","arguments":{"question":")" + question + R"("}}})";
}

class McpModeFixture : public ::testing::Test {
 protected:
  McpModeFixture() {
    ::signal(SIGPIPE, SIG_IGN);
    writeConfig(home, fake.port(), FakeInbox::kToken);
  }
  bool exitedCleanly(McpProcess& p) {
    auto st = p.waitExit();
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
  }

  TempHome home;
  FakeInbox fake;
};

}  // namespace tarnwick::test
