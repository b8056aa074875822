#pragma once
// The house JSON rules on top of nlohmann::json. Service code never calls dump() or get<T>() directly.
//
// Writing: keys sorted, compact, "/" escaped as "\/", integral numbers without a fraction, a
// non-finite number is an EncodeError, invalid UTF-8 replaced by U+FFFD, empty optionals left out.
// Reading: a missing or null optional is empty, a missing required field or a wrong type is a
// DecodeError, integers must be integral and in range, booleans are true/false only, unknown keys
// are ignored, nothing is defaulted.
//
// A record type T takes part by listing its fields once (base/JsonFields.hpp), or, when its JSON is
// not a plain mirror of its members, by providing
//   static T fromJson(const json::Reader& r);
//   void toJson(json::Writer& w) const;
// and an enum by specialising json::EnumNames<E> with a `names` table.
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "base/Errors.hpp"

namespace tarnwick::json {

using Value = nlohmann::json;  // std::map underneath: keys always sorted

class Reader;
class Writer;

// Enum spelling table: template<> struct EnumNames<Kind> { static constexpr std::array names{
//   std::pair{Kind::ask, std::string_view("ask")}, ... }; };
template <class E>
struct EnumNames;

// A record with a `jsonFields` list; readFields/writeFields live in base/JsonFields.hpp.
template <class T>
concept FieldRecord = requires {
  T::jsonFields;
};
template <FieldRecord T>
T readFields(const Reader& r);
template <FieldRecord T>
void writeFields(const T& t, Writer& w);

template <class T>
concept Record = FieldRecord<T> || requires(const T& t, const Reader& r, Writer& w) {
  { T::fromJson(r) } -> std::same_as<T>;
  t.toJson(w);
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
};

template <class T>
struct Codec;  // static T decode(const Value&, const std::string& path); static Value encode(const T&)

// --- text ----------------------------------------------------------------------------------------

// Parses bytes as JSON; malformed text or invalid UTF-8 is a DecodeError.
Value parse(std::string_view bytes);
// The deepest nesting of arrays and objects accepted from outside, as the platform's own JSON reader
// allows: deeper input is refused before it is read, so nothing that walks a value (the encoder
// included) can exhaust the stack on it.
inline constexpr int kMaxNesting = 512;
// Whether arrays and objects in `text` nest more than `limit` deep (a scan of the bytes, strings
// skipped).
bool nestsDeeperThan(std::string_view text, int limit = kMaxNesting);
// Parses without throwing: nothing for malformed text, invalid UTF-8 or nesting beyond kMaxNesting.
std::optional<Value> tryParse(std::string_view bytes);
// Writes a value with the house rules.
std::string encode(const Value& v);
// The same, for people to read: one member per line, indented by two spaces.
std::string encodeIndented(const Value& v);
// Indented the same way but with "/" left as it is: for files that other programs and people read
// (an agent's own configuration), where the escape is noise.
std::string encodePretty(const Value& v);

template <class T>
Value toValue(const T& v) {
  return Codec<T>::encode(v);
}
template <class T>
T fromValue(const Value& v, const std::string& path = "") {
  return Codec<T>::decode(v, path);
}
template <class T>
std::string encode(const T& v) {
  return encode(toValue(v));
}
template <class T>
T decode(std::string_view bytes) {
  return fromValue<T>(parse(bytes));
}

[[noreturn]] void fail(const std::string& path, const std::string& what);
const char* typeName(const Value& v);

// Looking into values from outside without throwing: the member under `key` (null included) when
// `v` is an object that has it, and a value's text when it is text.
const Value* member(const Value& v, std::string_view key);
const std::string* textOf(const Value* v);

template <class E>
std::string_view enumName(E e) {
  for (const auto& [value, name] : EnumNames<E>::names)
    if (value == e) return name;
  return {};
}
template <class E>
std::optional<E> enumFromName(std::string_view s) {
  for (const auto& [value, name] : EnumNames<E>::names)
    if (name == s) return value;
  return std::nullopt;
}

// --- objects -------------------------------------------------------------------------------------

// Reads the fields of one object; throws DecodeError naming the path of the offending field.
class Reader {
 public:
  explicit Reader(const Value& v, std::string path = "");

  // Present and not null.
  bool has(std::string_view key) const;
  const Value& raw() const { return *v_; }
  const std::string& path() const { return path_; }
  // The value under key, or nullptr when missing or null.
  const Value* find(std::string_view key) const;

  template <class T>
  T req(std::string_view key) const {
    const Value* f = find(key);
    if (!f) fail(sub(key), "is missing");
    return Codec<T>::decode(*f, sub(key));
  }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const Value* f = find(key);
    if (!f) return std::nullopt;
    return Codec<T>::decode(*f, sub(key));
  }

 private:
  std::string sub(std::string_view key) const;
  const Value* v_;
  std::string path_;
};

// Builds one object; empty optionals are left out.
class Writer {
 public:
  Writer() : v_(Value::object()) {}
  template <class T>
  Writer& set(std::string_view key, const T& value) {
    v_[std::string(key)] = Codec<T>::encode(value);
    return *this;
  }
  template <class T>
  Writer& set(std::string_view key, const std::optional<T>& value) {
    if (value) v_[std::string(key)] = Codec<T>::encode(*value);
    return *this;
  }
  Writer& set(std::string_view key, const char* value) { return set(key, std::string(value)); }
  Writer& setRaw(std::string_view key, Value value) {
    v_[std::string(key)] = std::move(value);
    return *this;
  }
  Value take() { return std::move(v_); }

 private:
  Value v_;
};

// --- codecs --------------------------------------------------------------------------------------

template <>
struct Codec<Value> {
  static Value decode(const Value& v, const std::string&) { return v; }
  static Value encode(const Value& v) { return v; }
};

template <>
struct Codec<std::string> {
  static std::string decode(const Value& v, const std::string& path) {
    if (!v.is_string()) fail(path, std::string("must be a string, not ") + typeName(v));
    return v.get_ref<const std::string&>();
  }
  static Value encode(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
  static bool decode(const Value& v, const std::string& path) {
    if (!v.is_boolean()) fail(path, std::string("must be true or false, not ") + typeName(v));
    return v.get<bool>();
  }
  static Value encode(bool b) { return b; }
};

template <>
struct Codec<double> {
  static double decode(const Value& v, const std::string& path) {
    if (!v.is_number()) fail(path, std::string("must be a number, not ") + typeName(v));
    return v.get<double>();
  }
  static Value encode(double d) { return d; }
};

// Integers: an integral value in the type's range; 2.0 reads as 2, 2.5 and 1e30 fail.
template <std::integral I>
requires(!std::same_as<I, bool>) struct Codec<I> {
  static I decode(const Value& v, const std::string& path) {
    using L = std::numeric_limits<I>;
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(L::max())) fail(path, "is out of range");
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (i < 0) fail(path, "is out of range");
        if (static_cast<uint64_t>(i) > static_cast<uint64_t>(L::max())) fail(path, "is out of range");
      } else {
        if (i < static_cast<int64_t>(L::min()) || i > static_cast<int64_t>(L::max())) fail(path, "is out of range");
      }
      return static_cast<I>(i);
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) fail(path, "must be a whole number");
      // Exclusive upper bound: max()+1 is exactly representable as a double, max() may not be.
      if (d < static_cast<double>(L::min()) || d >= std::ldexp(1.0, L::digits)) fail(path, "is out of range");
      return static_cast<I>(d);
    }
    fail(path, std::string("must be a whole number, not ") + typeName(v));
  }
  static Value encode(I i) { return i; }
};

template <>
struct Codec<Date> {
  static Date decode(const Value& v, const std::string& path) {
    if (!v.is_string()) fail(path, std::string("must be a date, not ") + typeName(v));
    auto d = Date::parseIso(v.get_ref<const std::string&>());
    if (!d) fail(path, "is not a date of the form 2026-01-31T12:00:00Z");
    return *d;
  }
  static Value encode(Date d) { return d.iso(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> decode(const Value& v, const std::string& path) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::decode(v, path);
  }
  static Value encode(const std::optional<T>& o) { return o ? Codec<T>::encode(*o) : Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> decode(const Value& v, const std::string& path) {
    if (!v.is_array()) fail(path, std::string("must be an array, not ") + typeName(v));
    std::vector<T> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) out.push_back(Codec<T>::decode(v[i], path + "[" + std::to_string(i) + "]"));
    return out;
  }
  static Value encode(const std::vector<T>& xs) {
    Value a = Value::array();
    for (const auto& x : xs) a.push_back(Codec<T>::encode(x));
    return a;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Value& v, const std::string& path) {
    if (!v.is_object()) fail(path, std::string("must be an object, not ") + typeName(v));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it)
      out.emplace(it.key(), Codec<T>::decode(it.value(), path + "." + it.key()));
    return out;
  }
  static Value encode(const std::map<std::string, T>& m) {
    Value o = Value::object();
    for (const auto& [k, x] : m) o[k] = Codec<T>::encode(x);
    return o;
  }
};

template <NamedEnum E>
struct Codec<E> {
  static E decode(const Value& v, const std::string& path) {
    if (!v.is_string()) fail(path, std::string("must be a string, not ") + typeName(v));
    auto e = enumFromName<E>(v.get_ref<const std::string&>());
    if (!e) fail(path, "has an unknown value \"" + v.get<std::string>() + "\"");
    return *e;
  }
  static Value encode(E e) { return std::string(enumName(e)); }
};

template <Record T>
struct Codec<T> {
  static T decode(const Value& v, const std::string& path) {
    if (!v.is_object()) fail(path, std::string("must be an object, not ") + typeName(v));
    if constexpr (FieldRecord<T>) {
      return readFields<T>(Reader(v, path));
    } else {
      return T::fromJson(Reader(v, path));
    }
  }
  static Value encode(const T& t) {
    Writer w;
    if constexpr (FieldRecord<T>) {
      writeFields(t, w);
    } else {
      t.toJson(w);
    }
    return w.take();
  }
};

}  // namespace tarnwick::json
