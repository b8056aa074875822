#pragma once
// The prompts the screen tests expect ScreenReading to read off a terminal.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "terminal/ScreenPrompt.hpp"

namespace tarnwick::test {

inline ScreenPrompt promptOf(std::string question, std::optional<std::string> context,
                             std::vector<ScreenPrompt::Option> options, int64_t selected) {
  ScreenPrompt p;
  p.question = std::move(question);
  p.context = std::move(context);
  p.options = std::move(options);
  p.selected = selected;
  return p;
}

}  // namespace tarnwick::test
