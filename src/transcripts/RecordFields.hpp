#pragma once
// Reading the fields of agents' transcript records: a key that is missing or holds another JSON type
// counts as absent, and nothing here throws. Also the small text rules several record readers share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonLenient.hpp"

namespace tarnwick::fields {

// The lenient field readers (base/JsonLenient), under the names the record readers use.
using json::isListOfObjects;
using json::isTrue;
using json::member;
using json::objectOf;
using json::objectsOf;
using json::textIs;
using json::textOf;
using json::textOr;

// The last component of a path (a view into it); trailing slashes do not count, a path of slashes
// is "/".
std::string_view lastComponent(std::string_view path);
// The first non-empty line of a command (the whole text when it has none), cut to 70 characters
// followed by "…".
std::string shortCommand(std::string_view command);
// The path of a "file://" address, percent-decoded; nothing when it does not read as one.
std::optional<std::string> fileURLPath(std::string_view address);
// The length of the run of ASCII letters, digits and underscores that starts at `at`.
size_t nameRun(std::string_view s, size_t at);
// The first name of one of this service's own agent tools in code: "mcp__mirrow__" or
// "mcp__tarnwick__" followed by ASCII letters, digits or underscores.
std::optional<std::string_view> ownToolName(std::string_view code);

// The title without a final "\s\(\d{1,3}\)" (the " (2)" a copied chat's title gets), which may
// stand before one final line terminator, as the pattern's "$" allows.
std::string withoutCopyNumber(std::string_view title);

}  // namespace tarnwick::fields
