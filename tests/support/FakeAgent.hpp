#pragma once
// The agents' programs as tests see them: tests/support/fake-agent linked into a home's ~/.local/bin
// under the agent's name, the answers it plays for a call, and the log of how it was run.
#include <filesystem>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"

namespace tarnwick::test {

struct FakeAgent {
  // Links the fake into home/.local/bin as `name` ("claude", "codex").
  static void install(const std::filesystem::path& home, const std::string& name) {
    auto bin = home / ".local" / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::remove(bin / name);
    std::filesystem::create_symlink(std::filesystem::path(TARNWICK_TEST_DATA) / "support" / "fake-agent", bin / name);
  }
  // What `name args...` prints, its exit status and how long it takes, when run for the account
  // whose folder is `folder` (the home folder for a "main" account).
  static void answer(const std::filesystem::path& folder, const std::string& name, const std::vector<std::string>& args,
                     const std::string& output, int status = 0, double sleep = 0) {
    std::string key = name;
    for (const auto& a : args) key += "_" + a;
    for (auto& c : key)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) c = '_';
    json::Value v = {{"output", output}, {"status", status}, {"sleep", sleep}};
    std::filesystem::create_directories(folder / ".fake-agent");
    files::atomicWrite(folder / ".fake-agent" / (key + ".json"), json::encode(v));
  }
  // Every run so far, oldest first.
  static std::vector<json::Value> log(const std::filesystem::path& home) {
    std::vector<json::Value> out;
    auto bytes = files::read(home / ".fake-agent" / "log.jsonl").value_or("");
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      if (auto v = json::tryParse(std::string_view(bytes).substr(start, end - start))) out.push_back(*v);
      start = end + 1;
    }
    return out;
  }
};

}  // namespace tarnwick::test
