#pragma once
// One parsed HTTP request as the parser hands it to the router (and as the local client's
// transport sends it). A plain value: every field is public and may be changed.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct HTTPRequest {
  // Upper-case letters only, as received ("GET", "POST", ...).
  std::string method;
  // Exactly as received: "/" followed by a path and optionally "?" and a query; never decoded here.
  std::string target;
  // One entry per header: names lower-cased, values trimmed of surrounding blanks.
  std::map<std::string, std::string> headers;
  // Exactly "content-length" bytes; empty without that header.
  std::string body;

  // The value of a header, looked up by its lower-case name.
  std::optional<std::string> header(std::string_view lowerName) const;

  friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

}  // namespace tarnwick
