#include "platform/Workspace.hpp"

#include "base/Process.hpp"
#include "base/Text.hpp"

namespace tarnwick::platform {

bool Workspace::handlesScheme(std::string_view scheme) const {
  if (scheme.empty()) return false;
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  try {
    process::Options options;
    options.timeout = 10;
    options.input = "";
    auto r =
        process::run("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/" + std::string(scheme)}, options);
    return r.status == 0 && !text::trimWhitespaceAndNewlines(r.output).empty();
  } catch (const std::exception&) {
    return false;  // no desktop tools: nothing is registered
  }
}

int Workspace::open(const std::string& url, double limit) const {
  process::Options options;
  options.timeout = limit;
  options.input = "";
  return process::run("/usr/bin/xdg-open", {url}, options).status;
}

}  // namespace tarnwick::platform
