#include "terminal/ScreenPrompt.hpp"

namespace tarnwick {

ScreenPrompt::Option ScreenPrompt::Option::fromJson(const json::Reader& r) {
  return Option{r.req<int64_t>("n"), r.req<std::string>("label")};
}

void ScreenPrompt::Option::toJson(json::Writer& w) const { w.set("n", n).set("label", label); }

ScreenPrompt ScreenPrompt::fromJson(const json::Reader& r) {
  ScreenPrompt p;
  p.question = r.req<std::string>("question");
  p.context = r.opt<std::string>("context");
  p.options = r.req<std::vector<Option>>("options");
  p.selected = r.req<int64_t>("selected");
  return p;
}

void ScreenPrompt::toJson(json::Writer& w) const {
  w.set("question", question).set("context", context).set("options", options).set("selected", selected);
}

}  // namespace tarnwick
