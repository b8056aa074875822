#pragma once
// The body the inbox's answer route reads.
#include <string>

#include "base/Json.hpp"

namespace tarnwick::inboxBodies {

struct AnswerBody {
  std::string answer;
  static AnswerBody fromJson(const json::Reader& r) { return {r.req<std::string>("answer")}; }
  void toJson(json::Writer& w) const { w.set("answer", answer); }
};

}  // namespace tarnwick::inboxBodies
