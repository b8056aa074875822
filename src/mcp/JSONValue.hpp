#pragma once
// One JSON value of the agent tool server's messages, as a tagged union of six cases: object, array,
// string, number, boolean, null. It holds a house json::Value underneath, so it reads and writes
// with the house rules (sorted keys, "\/", whole numbers without a fraction). Numbers keep the form
// they were read in: an integer id or a large integer argument comes back exactly as sent, where a
// 64-bit floating-point value would change every integer beyond 2^53.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Json.hpp"

namespace tarnwick {

class JSONValue {
 public:
  enum class Kind { object, array, string, number, boolean, null };

  JSONValue() = default;  // null
  explicit JSONValue(json::Value v) : v_(std::move(v)) {}

  static JSONValue null() { return JSONValue(); }
  static JSONValue ofBool(bool b) { return JSONValue(json::Value(b)); }
  static JSONValue ofInteger(int64_t i) { return JSONValue(json::Value(i)); }
  static JSONValue ofString(std::string s) { return JSONValue(json::Value(std::move(s))); }
  static JSONValue ofArray(std::vector<JSONValue> elements = {});
  static JSONValue ofObject(std::initializer_list<std::pair<std::string, JSONValue>> members = {});

  // Reads one JSON text (UTF-8). Throws DecodeError when it is not exactly one JSON value, or when
  // arrays and objects nest more than 512 deep.
  static JSONValue parse(std::string_view text);
  // The house encoding. Throws EncodeError (a number that is not finite).
  std::string encode() const;

  Kind kind() const;
  bool isObject() const { return v_.is_object(); }
  bool isArray() const { return v_.is_array(); }
  bool isBool() const { return v_.is_boolean(); }

  // The payload of the string / number / boolean case; nothing for any other case.
  const std::string* string() const;
  std::optional<double> number() const;
  std::optional<bool> boolean() const;

  // Member lookup: the member when this is an object that has `key`, nothing otherwise (also when
  // this is no object at all).
  std::optional<JSONValue> operator[](std::string_view key) const;
  bool has(std::string_view key) const;
  // The keys of an object in sorted order; empty for every other case.
  std::vector<std::string> keys() const;
  // The elements of an array; empty for every other case.
  std::vector<JSONValue> elements() const;

  // Builders. set and remove act on objects only, append on arrays only; otherwise nothing happens.
  void set(std::string_view key, JSONValue value);
  // Takes the member out and returns it.
  std::optional<JSONValue> remove(std::string_view key);
  void append(JSONValue value);

  const json::Value& raw() const { return v_; }

  // Same case and equal payloads; numbers compare as floating-point values.
  friend bool operator==(const JSONValue& a, const JSONValue& b) { return a.v_ == b.v_; }

 private:
  json::Value v_;
};

}  // namespace tarnwick
