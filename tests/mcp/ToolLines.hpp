#pragma once
// The lines the in-process tool server tests send an agent's way, and what they read back out of a
// tool's reply.
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "base/Json.hpp"

namespace tarnwick::test {

inline constexpr const char* kInitClaude =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"claude-code"}}})";

inline std::string toolCall(const std::string& name, const std::string& arguments, int id = 2) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}";
}

// The tool reply's text and isError, read out of a whole reply line.
struct ToolReply {
  std::string text;
  bool isError = false;
  friend bool operator==(const ToolReply&, const ToolReply&) = default;
};
inline std::ostream& operator<<(std::ostream& o, const ToolReply& r) {
  return o << r.text << (r.isError ? " (error)" : "");
}

inline ToolReply toolReply(const std::optional<std::string>& line) {
  if (!line) throw std::runtime_error("no reply");
  json::Value v = json::parse(*line);
  if (!v.contains("result")) throw std::runtime_error("not a result: " + *line);
  const json::Value& r = v["result"];
  return {json::fromValue<std::string>(r["content"][0]["text"]), json::fromValue<bool>(r["isError"])};
}

}  // namespace tarnwick::test
