#pragma once
// An agent's plan-usage screen in the structured form the phone draws: labelled totals, usage bars,
// tips grouped by time span and closing notes. Also the totals of one Claude chat worked out from its
// transcript, in the shape of the report's session block.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonFields.hpp"

namespace tarnwick {

struct UsageReport {
  struct Line {
    std::string label;
    std::string value;
    static constexpr auto jsonFields =
        json::fields(json::field("label", &Line::label), json::field("value", &Line::value));
    bool operator==(const Line&) const = default;
  };
  struct Bar {
    std::string label;
    int64_t percent = 0;
    std::optional<std::string> resets;  // as shown, beginning with "Resets"
    static constexpr auto jsonFields = json::fields(
        json::field("label", &Bar::label), json::field("percent", &Bar::percent), json::field("resets", &Bar::resets));
    bool operator==(const Bar&) const = default;
  };
  struct Tip {
    std::optional<std::string> percent;  // the leading share, "12%"
    std::string text;
    std::optional<std::string> hint;  // what follows the first " · "
    static constexpr auto jsonFields = json::fields(json::field("percent", &Tip::percent),
                                                    json::field("text", &Tip::text), json::field("hint", &Tip::hint));
    bool operator==(const Tip&) const = default;
  };
  struct Group {
    std::string title;  // empty for tips before any title
    std::vector<Tip> tips;
    static constexpr auto jsonFields =
        json::fields(json::field("title", &Group::title), json::field("tips", &Group::tips));
    bool operator==(const Group&) const = default;
  };

  std::string sessionTitle = "This session";
  std::vector<Line> session;
  std::vector<Bar> bars;
  std::vector<Group> contributing;
  std::vector<std::string> notes;

  static constexpr auto jsonFields =
      json::fields(json::field("sessionTitle", &UsageReport::sessionTitle),
                   json::field("session", &UsageReport::session), json::field("bars", &UsageReport::bars),
                   json::field("contributing", &UsageReport::contributing), json::field("notes", &UsageReport::notes));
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
