#pragma once
// Tool calls as the phone shows them: one line and a detail for each call, the kind of mark the line
// gets, and the files a call names. Nothing here keeps state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"

namespace tarnwick::toolPhrasing {

// One tool call phrased for the phone: a line and the longer text shown when it is opened.
struct Phrasing {
  std::string text;
  std::optional<std::string> detail;
  bool operator==(const Phrasing&) const = default;
};

// Tool calls: the line and detail, the icon category, and the files the call names.
Phrasing describe(std::string_view tool, const json::Value& input);
std::string category(std::string_view tool, std::string_view line);
std::vector<std::string> editedFiles(std::string_view tool, const json::Value& input);

}  // namespace tarnwick::toolPhrasing
