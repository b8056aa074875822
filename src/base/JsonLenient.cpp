#include "base/JsonLenient.hpp"

namespace tarnwick::json {

const std::string* textOf(const Value& v, std::string_view key) { return textOf(member(v, key)); }

const Value* objectOf(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_object() ? m : nullptr;
}

std::string_view textOr(const Value& v, std::string_view key, std::string_view fallback) {
  const std::string* s = textOf(v, key);
  return s ? std::string_view(*s) : fallback;
}

bool isTrue(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

bool textIs(const Value& v, std::string_view key, std::string_view expected) {
  const std::string* s = textOf(v, key);
  return s && *s == expected;
}

bool isListOfObjects(const Value* v) {
  if (!v || !v->is_array()) return false;
  for (const auto& e : *v)
    if (!e.is_object()) return false;
  return true;
}

std::vector<const Value*> objectsOf(const Value* list) {
  std::vector<const Value*> out;
  if (!isListOfObjects(list)) return out;
  out.reserve(list->size());
  for (const auto& e : *list) out.push_back(&e);
  return out;
}

}  // namespace tarnwick::json
