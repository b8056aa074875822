#pragma once
// What the phone may do with the screen, and the displays it can choose from: the answer of the
// screen routes, which the command line decodes too.
#include <cstdint>
#include <string>
#include <vector>

#include "base/JsonFields.hpp"

namespace tarnwick::remote {

struct DisplayInfo {
  uint32_t id = 0;
  std::string name;
  double width = 0;
  double height = 0;
  bool main = false;

  bool operator==(const DisplayInfo&) const = default;
  static constexpr auto jsonFields =
      json::fields(json::field("id", &DisplayInfo::id), json::field("name", &DisplayInfo::name),
                   json::field("width", &DisplayInfo::width), json::field("height", &DisplayInfo::height),
                   json::field("main", &DisplayInfo::main));
};

struct ScreenState {
  std::vector<DisplayInfo> displays;
  bool canSee = false;
  bool canControl = false;
  bool tapEvents = true;
  bool clipboard = true;

  static constexpr auto jsonFields = json::fields(
      json::field("displays", &ScreenState::displays), json::field("canSee", &ScreenState::canSee),
      json::field("canControl", &ScreenState::canControl), json::field("tapEvents", &ScreenState::tapEvents),
      json::field("clipboard", &ScreenState::clipboard));
};

}  // namespace tarnwick::remote
