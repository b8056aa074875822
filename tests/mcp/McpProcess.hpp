#pragma once
// `tarnwick mcp` as a child process with its standard input and output on pipes, in the current
// HOME (which the test points at a temporary one whose config.json names the stand-in service).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/TempHome.hpp"

namespace tarnwick::test {

// The official MCP SDK client (tests/mcp/mcp-client/client.mjs) and the node that runs it. None, with
// the calling test failed, when either is missing: both are part of the test setup, never a reason
// to skip.
struct SdkClient {
  std::string node;
  std::filesystem::path folder;
  std::string script() const { return (folder / "client.mjs").string(); }
};
std::optional<SdkClient> sdkClient();

// Writes HOME/.tarnwick/config.json for a service on `port` with this master key.
void writeConfig(const TempHome& home, int port, const std::string& token);

class McpProcess {
 public:
  McpProcess();
  ~McpProcess();
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  void write(const std::string& bytes);
  // Writes `chunk` again and again without blocking until `most` bytes are written or the input has
  // taken nothing for `stall`; returns how many bytes it took.
  size_t feedUntilStalled(const std::string& chunk, size_t most, std::chrono::milliseconds stall);
  void closeInput();
  void closeOutput();
  // The next whole line (without its line feed), or nothing when the output ends first or `limit`
  // passes (a guard against a hung test).
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything still to come until the output ends.
  std::string readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The raw wait status once the process has ended, or nothing when it still runs after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();
  void signal(int sig);
  pid_t pid() const { return pid_; }
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::string errPath_;
  std::optional<int> status_;
};

}  // namespace tarnwick::test
