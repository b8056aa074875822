#pragma once
// A request target ("/path?query") read as URL components, strictly by RFC 3986: the path
// percent-decoded and the query split into items. Nothing here looks at what the path means.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct TargetComponents {
  struct QueryItem {
    std::string name;                  // percent-decoded; "+" stays "+"
    std::optional<std::string> value;  // everything after the first "=", decoded; none without "="
    friend bool operator==(const QueryItem&, const QueryItem&) = default;
  };
  // Percent-decoded, so "%2F" becomes a "/" of its own.
  std::string path;
  // In order, repeats kept. "a=1&&b=2" has an empty middle item without a value; no query and a
  // bare "?" both give no items.
  std::vector<QueryItem> queryItems;
};

// Nothing when the target does not read as URL components: a target that does not begin with "/",
// a character outside the path or query grammar (such as " < > \ ^ ` { | } [ ] #), a "%" not
// followed by two hex digits, or a percent-decoded path or query part that is not UTF-8.
// A target beginning with "//" carries an authority, which is skipped: the path starts after it.
std::optional<TargetComponents> parseTarget(std::string_view target);

}  // namespace tarnwick

namespace tarnwick {

// One path segment of a request target: every byte but the unreserved ones (letters, digits, "-",
// ".", "_", "~") percent-encoded with upper-case hex, so no character of an id can change the path.
std::string encodePathSegment(std::string_view segment);

}  // namespace tarnwick
