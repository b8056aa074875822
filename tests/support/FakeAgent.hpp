#pragma once
// The agents' programs as tests see them: tests/support/fake-agent linked into a home's ~/.local/bin
// under the agent's name, the answers and scenarios it plays, the log of how it was run and the
// events of its runs (typed bytes, signals, sizes, exits). The program itself describes both logs
// and the scenario format.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"

namespace tarnwick::test {

struct FakeAgent {
  // Every name an agent's program goes by.
  static std::vector<std::string> names() { return {"claude", "codex", "agent", "cursor-agent", "agy", "gemini"}; }
  // The same program answers as GitHub's gh under that name (its pull request and workflow runs in
  // the home's .fake-agent/gh-pr.json and gh-runs.json); it is no agent, so installAll leaves it out.
  static constexpr const char* kGitHub = "gh";
  // The Codex thread a new headless Codex chat reports (HEADLESS_THREAD in the program).
  static inline const std::string kHeadlessThread = "0199c0de-7a1e-4b2c-9d3e-5f6a7b8c9d0e";
  static std::filesystem::path program() {
    return std::filesystem::path(TARNWICK_TEST_DATA) / "support" / "fake-agent";
  }
  static std::filesystem::path bin(const std::filesystem::path& home) { return home / ".local" / "bin"; }
  // Links the fake into home/.local/bin as `name` ("claude", "codex").
  static void install(const std::filesystem::path& home, const std::string& name) {
    std::filesystem::create_directories(bin(home));
    std::filesystem::remove(bin(home) / name);
    std::filesystem::create_symlink(program(), bin(home) / name);
  }
  // Links it under every agent name.
  static void installAll(const std::filesystem::path& home) {
    for (const auto& name : names()) install(home, name);
  }
  // A search path that finds the fakes first: home/.local/bin, then this process's own PATH.
  static std::string path(const std::filesystem::path& home) {
    const char* own = std::getenv("PATH");
    return bin(home).string() + ":" + (own ? own : "/usr/bin:/bin");
  }
  // What `name args...` prints (`output`, then `error` on standard error), its exit status and how
  // long it takes, when run for the account whose folder is `folder` (the home folder for a "main"
  // account).
  static void answer(const std::filesystem::path& folder, const std::string& name, const std::vector<std::string>& args,
                     const std::string& output, int status = 0, double sleep = 0, const std::string& error = "") {
    std::string key = name;
    for (const auto& a : args) key += "_" + a;
    for (auto& c : key)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) c = '_';
    json::Value v = {{"output", output}, {"error", error}, {"status", status}, {"sleep", sleep}};
    std::filesystem::create_directories(folder / ".fake-agent");
    files::atomicWrite(folder / ".fake-agent" / (key + ".json"), json::encode(v));
  }
  // Every run so far, oldest first.
  static std::vector<json::Value> log(const std::filesystem::path& home) {
    return lines(home / ".fake-agent" / "log.jsonl");
  }
  // Whether a run was an account's status check (the service makes one for each account when it
  // starts, and again every ten minutes).
  static bool statusCheck(const json::Value& run) {
    const json::Value& args = run["args"];
    return args == json::Value({"auth", "status", "--json"}) || args == json::Value({"login", "status"});
  }
  // The runs so far that were no status check, oldest first.
  static std::vector<json::Value> work(const std::filesystem::path& home) {
    std::vector<json::Value> out;
    for (auto& run : log(home))
      if (!statusCheck(run)) out.push_back(run);
    return out;
  }
  // Every event of every run so far, oldest first; with `pid`, only that run's.
  static std::vector<json::Value> events(const std::filesystem::path& home, int pid = 0) {
    auto all = lines(home / ".fake-agent" / "events.jsonl");
    if (pid == 0) return all;
    std::vector<json::Value> out;
    for (auto& e : all)
      if (e.value("pid", 0) == pid) out.push_back(std::move(e));
    return out;
  }
  // The events of one kind ("input", "signal", "exit", ...).
  static std::vector<json::Value> events(const std::filesystem::path& home, std::string_view kind, int pid = 0) {
    std::vector<json::Value> out;
    for (auto& e : events(home, pid))
      if (e.value("event", "") == kind) out.push_back(std::move(e));
    return out;
  }
  // Every byte typed into the runs' terminals, in order; with `pid`, into that run's.
  static std::string typed(const std::filesystem::path& home, int pid = 0) {
    std::string out;
    for (const auto& e : events(home, "input", pid)) {
      std::string hex = e.value("hex", "");
      for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
  }

 private:
  static std::vector<json::Value> lines(const std::filesystem::path& file) {
    std::vector<json::Value> out;
    auto bytes = files::read(file).value_or("");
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
