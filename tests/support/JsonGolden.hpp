#pragma once
// Golden checks of a record's JSON: the bytes of a populated and an empty record, and what decoding
// gives for variants of the populated one, compared with the text a test keeps as literals.
//
// For each key of the sample (sorted): the sample without it, with it null, with a value of another
// type; a text also as an unknown word (an enum or a date refuses it), a number also with a fraction,
// beyond 32 bits and negative, a list also with its first element of another type. Each variant reads
// "<key> <variant>: ok" when it decodes and encodes again to itself as the house rules write it (null
// members left out), the error when it does not decode, and the bytes it encodes to otherwise; the
// variants are joined by " | ".
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Errors.hpp"
#include "base/Json.hpp"

namespace tarnwick::test {

// An enum value other than the first of its spellings, for records filled with values that differ
// from their defaults.
template <class E>
E otherEnum() {
  return json::EnumNames<E>::names[1].first;
}

// A value of another JSON type than `v`.
inline json::Value otherType(const json::Value& v) {
  if (v.is_string()) return 7;
  if (v.is_number()) return "7";
  if (v.is_boolean()) return "true";
  if (v.is_array()) return json::Value::object();
  return json::Value::array();
}

inline std::vector<std::pair<std::string, json::Value>> goldenVariants(const json::Value& sample) {
  std::vector<std::pair<std::string, json::Value>> out;
  out.emplace_back("whole", sample);
  out.emplace_back("{}", json::Value::object());
  out.emplace_back("array", json::Value::array());
  for (auto it = sample.begin(); it != sample.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& value = it.value();
    auto with = [&](std::string label, json::Value v) {
      json::Value changed = sample;
      changed[key] = std::move(v);
      out.emplace_back(key + " " + label, std::move(changed));
    };
    json::Value without = sample;
    without.erase(key);
    out.emplace_back(key + " missing", std::move(without));
    with("null", nullptr);
    with("wrong", otherType(value));
    if (value.is_string()) with("unknown", "zzz");
    if (value.is_number()) {
      with("fraction", value.get<double>() + 0.5);
      with("wide", int64_t{4294967296});
      with("negative", -1);
    }
    if (value.is_array() && !value.empty()) {
      json::Value list = value;
      list[0] = otherType(list[0]);
      with("element", std::move(list));
    }
  }
  return out;
}

template <class T>
std::string goldenOutcome(const json::Value& variant) {
  json::Value expected = variant;
  if (expected.is_object())
    for (auto it = expected.begin(); it != expected.end();) it = it.value().is_null() ? expected.erase(it) : ++it;
  try {
    std::string again = json::encode(json::fromValue<T>(variant));
    return again == json::encode(expected) ? "ok" : "-> " + again;
  } catch (const DecodeError& e) {
    return e.what();
  }
}

// What every variant of `sample` gives.
template <class T>
std::string goldenOutcomes(std::string_view sample) {
  std::string out;
  for (const auto& [label, variant] : goldenVariants(json::parse(sample)))
    out += (out.empty() ? "" : " | ") + label + ": " + goldenOutcome<T>(variant);
  return out;
}

template <class T>
void expectGolden(const T& populated, std::string_view populatedBytes, std::string_view emptyBytes,
                  std::string_view outcomes) {
  SCOPED_TRACE(std::string(populatedBytes));
  EXPECT_EQ(json::encode(populated), populatedBytes);
  EXPECT_EQ(json::encode(T{}), emptyBytes);
  EXPECT_EQ(goldenOutcomes<T>(populatedBytes), outcomes);
}

}  // namespace tarnwick::test
