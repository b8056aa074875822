#pragma once
// Lenient reading of values other programs wrote (agents' logs and settings, hook input): a member
// that is missing, null or of another JSON type counts as absent, and nothing here throws. Records of
// our own are read strictly with json::Reader instead.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"

namespace tarnwick::json {

// How one C++ type is read leniently from a value: nothing when the value is not of that type.
// Integers follow the strict rules (integral, in range).
template <class T>
struct Lenient;

template <>
struct Lenient<std::string> {
  static std::optional<std::string> read(const Value& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get_ref<const std::string&>();
  }
};
// A view into the value's own text: valid while the value is.
template <>
struct Lenient<std::string_view> {
  static std::optional<std::string_view> read(const Value& v) {
    if (!v.is_string()) return std::nullopt;
    return std::string_view(v.get_ref<const std::string&>());
  }
};
template <>
struct Lenient<bool> {
  static std::optional<bool> read(const Value& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }
};
template <>
struct Lenient<double> {
  static std::optional<double> read(const Value& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
  }
};
template <std::integral I>
requires(!std::same_as<I, bool>) struct Lenient<I> {
  static std::optional<I> read(const Value& v) {
    using L = std::numeric_limits<I>;
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(L::max())) return std::nullopt;
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(L::max())) return std::nullopt;
      } else {
        if (i < static_cast<int64_t>(L::min()) || i > static_cast<int64_t>(L::max())) return std::nullopt;
      }
      return static_cast<I>(i);
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      // Exclusive upper bound: max()+1 is exactly representable as a double, max() may not be.
      if (d < static_cast<double>(L::min()) || d >= std::ldexp(1.0, L::digits)) return std::nullopt;
      return static_cast<I>(d);
    }
    return std::nullopt;
  }
};

// A value itself as a T; nothing when it is of another type.
template <class T>
std::optional<T> lenient(const Value& v) {
  return Lenient<T>::read(v);
}

// The member under `key` as a T; nothing when `v` is no object, or the member is missing, null or of
// another type.
template <class T>
std::optional<T> field(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m) return std::nullopt;
  return Lenient<T>::read(*m);
}
// The same, with `fallback` for an absent member.
template <class T>
T field(const Value& v, std::string_view key, T fallback) {
  std::optional<T> found = field<T>(v, key);
  return found ? std::move(*found) : std::move(fallback);
}

// Without copying: the member's text, or the member itself when it is an object; nullptr otherwise.
const std::string* textOf(const Value& v, std::string_view key);
const Value* objectOf(const Value& v, std::string_view key);
// The member's text, or `fallback` (a view into the value, valid while it is).
std::string_view textOr(const Value& v, std::string_view key, std::string_view fallback = {});
// Whether the member is the boolean true; whether it is text equal to `expected`.
bool isTrue(const Value& v, std::string_view key);
bool textIs(const Value& v, std::string_view key, std::string_view expected);
// A list whose every element is an object; a list holding anything else is no such list.
bool isListOfObjects(const Value* v);
// The elements of such a list; empty for any other value.
std::vector<const Value*> objectsOf(const Value* list);

}  // namespace tarnwick::json
