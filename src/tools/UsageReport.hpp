#pragma once
// An agent's plan-usage screen in the structured form the phone draws: labelled totals, usage bars,
// tips grouped by time span and closing notes. Also the totals of one Claude chat worked out from its
// transcript, in the shape of the report's session block.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"

namespace tarnwick {

struct UsageReport {
  struct Line {
    std::string label;
    std::string value;
    static Line fromJson(const json::Reader& r);
    void toJson(json::Writer& w) const;
    bool operator==(const Line&) const = default;
  };
  struct Bar {
    std::string label;
    int64_t percent = 0;
    std::optional<std::string> resets;  // as shown, beginning with "Resets"
    static Bar fromJson(const json::Reader& r);
    void toJson(json::Writer& w) const;
    bool operator==(const Bar&) const = default;
  };
  struct Tip {
    std::optional<std::string> percent;  // the leading share, "12%"
    std::string text;
    std::optional<std::string> hint;  // what follows the first " · "
    static Tip fromJson(const json::Reader& r);
    void toJson(json::Writer& w) const;
    bool operator==(const Tip&) const = default;
  };
  struct Group {
    std::string title;  // empty for tips before any title
    std::vector<Tip> tips;
    static Group fromJson(const json::Reader& r);
    void toJson(json::Writer& w) const;
    bool operator==(const Group&) const = default;
  };

  std::string sessionTitle = "This session";
  std::vector<Line> session;
  std::vector<Bar> bars;
  std::vector<Group> contributing;
  std::vector<std::string> notes;

  static UsageReport fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
  bool operator==(const UsageReport&) const = default;

  // The report a screen's text holds, line by line; what it does not recognise is dropped.
  static UsageReport parse(std::string_view text);

  // One Claude chat's estimated cost, wall time, code changes, tokens by model and replies, read once
  // from its transcript in 1 MiB pieces (only an unfinished line is kept between them; a last line
  // without a line feed is not read). No lines at all when the file cannot be opened. Blocking.
  static std::vector<Line> chatTotals(const std::filesystem::path& url);
  // A token count as the totals write it: 999, 1.0k, 1.2m.
  static std::string count(int64_t n);
};

}  // namespace tarnwick
