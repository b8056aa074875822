// The screen against xterm.js (@xterm/headless 6.0.0, tests/terminal/xterm) on seeded streams made only
// of sequences both read the same way: the visible rows and the non-blank scrollback must agree.
// SharedStream keeps out the constructs this screen reads differently on purpose; each has a case in
// VirtualScreenTest.cpp (TextOnlyReadings, EdgeCases).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VirtualScreenStreams.hpp"
#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/TempHome.hpp"
#include "terminal/VirtualScreen.hpp"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

struct Stream {
  int rows, cols;
  std::vector<std::string> pieces;
  std::string bytes() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

struct Shown {
  std::vector<std::string> lines, scrollback;
  std::string error;
  bool operator==(const Shown&) const = default;
};

std::vector<std::string> screenLines(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) out.push_back(item.is_string() ? item.get<std::string>() : "<not a string>");
  return out;
}

std::string listed(const Shown& s) {
  if (!s.error.empty()) return "  error: " + s.error + "\n";
  std::string out;
  for (const auto& l : s.scrollback) out += "  sb|" + l + "\n";
  for (const auto& l : s.lines) out += "    |" + l + "\n";
  return out;
}

Shown ours(int rows, int cols, const std::string& bytes) {
  VirtualScreen screen(rows, cols);
  screen.feed(bytes);
  return {screen.lines(), {screen.scrollback().begin(), screen.scrollback().end()}, ""};
}

class Xterm {
 public:
  explicit Xterm(const TempHome& home) : home_(home) {}

  // Fails the test (and gives nothing) when node or the package is missing.
  bool ready() {
    node_ = process::find("node");
    if (!node_) {
      ADD_FAILURE() << "node is missing; scripts/setup installs it";
      return false;
    }
    if (!std::filesystem::exists(folder_ / "node_modules" / "@xterm" / "headless" / "package.json")) {
      ADD_FAILURE() << "@xterm/headless is not installed in " << folder_ << "; scripts/setup installs it";
      return false;
    }
    return true;
  }

  // What xterm.js shows after each (rows, cols, bytes); empty when the run failed.
  std::vector<Shown> show(const std::vector<std::tuple<int, int, std::string>>& screens) {
    json::Value batch = json::Value::array();
    for (const auto& [rows, cols, bytes] : screens) {
      json::Value item = json::Value::object();
      item["rows"] = rows;
      item["cols"] = cols;
      item["base64"] = base64::encode(bytes);
      batch.push_back(item);
    }
    home_.writeFile("streams.json", json::encode(batch));
    process::Options options;
    options.timeout = 90;
    options.cwd = folder_.string();
    auto result = process::run(
        *node_, {(folder_ / "screen.mjs").string(), "--batch", (home_.path() / "streams.json").string()}, options);
    if (result.status != 0) {
      ADD_FAILURE() << "screen.mjs failed: " << result.output.substr(0, 2000);
      return {};
    }
    json::Value answers;
    try {
      answers = json::parse(result.output);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON from screen.mjs: " << e.what() << "\n" << result.output.substr(0, 2000);
      return {};
    }
    if (!answers.is_array() || answers.size() != screens.size()) {
      ADD_FAILURE() << "screen.mjs gave " << answers.size() << " answers for " << screens.size() << " screens";
      return {};
    }
    std::vector<Shown> out;
    for (const auto& a : answers) {
      Shown s{screenLines(a["lines"]), screenLines(a["scrollback"]), ""};
      if (a.contains("error")) s.error = a["error"].is_string() ? a["error"].get<std::string>() : "?";
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  const TempHome& home_;
  std::filesystem::path folder_ = std::filesystem::path(TARNWICK_TEST_DATA) / "terminal" / "xterm";
  std::optional<std::string> node_;
};

// The first piece of a differing stream after which the two screens differ, with both screens
// before and after it.
std::string narrowed(Xterm& xterm, const Stream& s) {
  std::vector<std::tuple<int, int, std::string>> prefixes;
  std::string bytes;
  for (const auto& p : s.pieces) {
    bytes += p;
    prefixes.emplace_back(s.rows, s.cols, bytes);
  }
  auto theirs = xterm.show(prefixes);
  for (size_t k = 0; k < theirs.size(); ++k) {
    auto mine = ours(s.rows, s.cols, std::get<2>(prefixes[k]));
    if (mine == theirs[k]) continue;
    std::string before = k ? std::get<2>(prefixes[k - 1]) : "";
    auto mineBefore = ours(s.rows, s.cols, before);
    return "first differing piece " + std::to_string(k) + ": \"" + shown(s.pieces[k]) + "\" after \"" +
           shown(before, 4000) + "\"\nboth before it:\n" + listed(mineBefore) + "ours after it:\n" + listed(mine) +
           "xterm after it:\n" + listed(theirs[k]);
  }
  return "(no single piece found)";
}

TEST(VirtualScreenXterm, AgreesOnSharedSequences) {
  TempHome home;
  Xterm xterm(home);
  ASSERT_TRUE(xterm.ready());

  const std::vector<std::pair<int, int>> sizes = {{4, 10}, {6, 12}, {3, 17}, {10, 30}, {12, 40}, {24, 80}};
  std::vector<Stream> streams;
  std::vector<std::tuple<int, int, std::string>> screens;
  for (size_t k = 0; k < sizes.size(); ++k) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
      auto [rows, cols] = sizes[k];
      SharedStream maker(rows, cols, uint32_t(k * 1000) + seed);
      maker.make(80);
      streams.push_back({rows, cols, maker.pieces()});
      screens.emplace_back(rows, cols, streams.back().bytes());
    }
  }
  auto theirs = xterm.show(screens);
  ASSERT_EQ(theirs.size(), streams.size());

  int failures = 0;
  for (size_t k = 0; k < streams.size() && failures < 3; ++k) {
    const auto& s = streams[k];
    auto mine = ours(s.rows, s.cols, std::get<2>(screens[k]));
    if (mine == theirs[k]) continue;
    ++failures;
    ADD_FAILURE() << "stream " << k << " on " << s.rows << "x" << s.cols << " differs\nours:\n"
                  << listed(mine) << "xterm:\n"
                  << listed(theirs[k]) << narrowed(xterm, s);
  }
}

}  // namespace
