// The hookup's text edits on large files: removing the server's table from Codex's TOML file and the
// marked blocks from an instruction file, on 1 MB and 4 MB of text, against `cp` of the same file.
// Prints the medians, the ratio of 4 MB to 1 MB (linear is 4) and each edit's ratio to cp.
// Usage: bench_hookup_bench [work folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Process.hpp"
#include "setup/AgentConnector.hpp"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

double medianSeconds(int runs, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A developer's TOML: tables with keys, arrays over lines, strings and comments, the server's table
// in the middle.
std::string toml(size_t bytes) {
  std::string out = "model = \"o3\"\n";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i == 500)
      out += AgentConnector::tomlServer("/opt/tarnwick/tarnwick") + "[mcp_servers.tarnwick.env]\nK = \"v\"\n";
    out += "[profiles.p" + std::to_string(i) + "]\nmodel = \"gpt\" # comment [x]\nlist = [\n  \"a\",\n  \"b\",\n]\n";
    out += "notes = \"\"\"\n[not.a.header]\n\"\"\"\n";
  }
  return out;
}

std::string markdown(size_t bytes) {
  std::string out = "# Rules\n";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i == 500) out += "<!-- mirrow:start -->\nold block\n<!-- mirrow:end -->\n";
    out += "- rule " + std::to_string(i) + ": keep functions short, and comments saying why <!-- note -->\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The files go to the given folder, else to the temporary folder.
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int runs = 15;
  struct Edit {
    const char* name;
    std::function<std::string(size_t)> make;
    std::function<void(const std::string&)> run;
  };
  std::vector<Edit> edits{
      {"tomlWithout", toml, [](const std::string& t) { AgentConnector::tomlWithout(t, "tarnwick"); }},
      {"withoutMarkedBlock", markdown,
       [](const std::string& t) {
         AgentConnector::withoutMarkedBlock(t, "<!-- mirrow:start -->", "<!-- mirrow:end -->");
       }},
  };
  std::printf("%-20s %6s %12s %12s %10s\n", "edit", "size", "median ms", "cp ms", "edit/cp");
  for (const auto& edit : edits) {
    double small = 0;
    for (size_t mb : {1, 4}) {
      std::string text = edit.make(mb << 20);
      fs::path file = work / (std::string(edit.name) + std::to_string(mb));
      files::atomicWrite(file, text);
      double seconds = medianSeconds(runs, [&] { edit.run(text); });
      double cp = medianSeconds(runs, [&] { process::run("/bin/cp", {file.string(), file.string() + ".copy"}); });
      std::printf("%-20s %4zuMB %12.2f %12.2f %10.2f\n", edit.name, mb, seconds * 1e3, cp * 1e3, seconds / cp);
      if (mb == 1) {
        small = seconds;
      } else {
        std::printf("%-20s 4MB/1MB %.2f (linear: 4, allowed: 4.5)\n", edit.name, seconds / small);
      }
    }
  }
  return 0;
}
