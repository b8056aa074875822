#include "http/HTTPRequest.hpp"

namespace tarnwick {

std::optional<std::string> HTTPRequest::header(std::string_view lowerName) const {
  auto it = headers.find(std::string(lowerName));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarnwick
