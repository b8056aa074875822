#pragma once
// A numbered question an agent's terminal shows, as its screen reads and as the service and the phone
// pass it on.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/JsonFields.hpp"

namespace tarnwick {

// A numbered choice an agent's terminal shows.
struct ScreenPrompt {
  struct Option {
    int64_t n = 0;
    std::string label;

    static constexpr auto jsonFields = json::fields(json::field("n", &Option::n), json::field("label", &Option::label));
    bool operator==(const Option&) const = default;
  };
  std::string question;
  std::optional<std::string> context;
  std::vector<Option> options;
  int64_t selected = 0;

  static constexpr auto jsonFields =
      json::fields(json::field("question", &ScreenPrompt::question), json::field("context", &ScreenPrompt::context),
                   json::field("options", &ScreenPrompt::options), json::field("selected", &ScreenPrompt::selected));
  bool operator==(const ScreenPrompt&) const = default;
};

}  // namespace tarnwick
