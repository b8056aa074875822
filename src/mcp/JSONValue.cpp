#include "mcp/JSONValue.hpp"

namespace tarnwick {

JSONValue JSONValue::ofArray(std::vector<JSONValue> elements) {
  json::Value a = json::Value::array();
  for (auto& e : elements) a.push_back(std::move(e.v_));
  return JSONValue(std::move(a));
}

JSONValue JSONValue::ofObject(std::initializer_list<std::pair<std::string, JSONValue>> members) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : members) o[k] = v.v_;
  return JSONValue(std::move(o));
}

JSONValue JSONValue::parse(std::string_view text) { return JSONValue(json::parse(text)); }

std::string JSONValue::encode() const { return json::encode(v_); }

JSONValue::Kind JSONValue::kind() const {
  switch (v_.type()) {
    case json::Value::value_t::object:
      return Kind::object;
    case json::Value::value_t::array:
      return Kind::array;
    case json::Value::value_t::string:
      return Kind::string;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return Kind::number;
    case json::Value::value_t::boolean:
      return Kind::boolean;
    default:
      return Kind::null;
  }
}

const std::string* JSONValue::string() const { return v_.is_string() ? v_.get_ptr<const std::string*>() : nullptr; }

std::optional<double> JSONValue::number() const {
  if (!v_.is_number()) return std::nullopt;
  return json::fromValue<double>(v_);
}

std::optional<bool> JSONValue::boolean() const {
  if (!v_.is_boolean()) return std::nullopt;
  return json::fromValue<bool>(v_);
}

std::optional<JSONValue> JSONValue::operator[](std::string_view key) const {
  if (!v_.is_object()) return std::nullopt;
  auto it = v_.find(key);
  if (it == v_.end()) return std::nullopt;
  return JSONValue(*it);
}

bool JSONValue::has(std::string_view key) const { return v_.is_object() && v_.find(key) != v_.end(); }

std::vector<std::string> JSONValue::keys() const {
  std::vector<std::string> out;
  if (!v_.is_object()) return out;
  for (auto it = v_.begin(); it != v_.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<JSONValue> JSONValue::elements() const {
  std::vector<JSONValue> out;
  if (!v_.is_array()) return out;
  out.reserve(v_.size());
  for (const auto& e : v_) out.emplace_back(e);
  return out;
}

void JSONValue::set(std::string_view key, JSONValue value) {
  if (v_.is_object()) v_[std::string(key)] = std::move(value.v_);
}

std::optional<JSONValue> JSONValue::remove(std::string_view key) {
  if (!v_.is_object()) return std::nullopt;
  auto it = v_.find(key);
  if (it == v_.end()) return std::nullopt;
  JSONValue out(std::move(*it));
  v_.erase(it);
  return out;
}

void JSONValue::append(JSONValue value) {
  if (v_.is_array()) v_.push_back(std::move(value.v_));
}

}  // namespace tarnwick
