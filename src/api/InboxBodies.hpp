#pragma once
// The body the inbox's answer route reads.
#include <string>

#include "base/JsonFields.hpp"

namespace tarnwick::inboxBodies {

struct AnswerBody {
  std::string answer;
  static constexpr auto jsonFields = json::fields(json::field("answer", &AnswerBody::answer));
};

}  // namespace tarnwick::inboxBodies
