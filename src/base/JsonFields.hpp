#pragma once
// A record that lists its JSON fields once gets both directions from the list:
//
//   struct Phone {
//     std::string id;
//     std::optional<Date> lastSeen;
//     static constexpr auto jsonFields =
//         json::fields(json::field("id", &Phone::id), json::field("lastSeen", &Phone::lastSeen));
//   };
//
// The member's type says the rest: a std::optional member is optional (missing or null reads as
// empty, empty is left out), any other is required; nested records, vectors, maps and named enums go
// through their codecs. Fields are read in the order listed, so the first bad one is the one named.
// A record whose JSON is not a plain mirror of its members (computed keys, migrations, cuts on
// reading) writes fromJson/toJson by hand instead.
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/Json.hpp"

namespace tarnwick::json {

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool nullWhenEmpty = false;

  // An empty optional is written as null instead of being left out (readers that test the key).
  constexpr Field writeNullWhenEmpty() const { return Field{key, member, true}; }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return std::tuple<F...>{f...};
}

namespace fieldsDetail {

template <class M>
struct Optional : std::false_type {};
template <class M>
struct Optional<std::optional<M>> : std::true_type {};

template <class T, class M>
void read(const Reader& r, T& t, const Field<T, M>& f) {
  if constexpr (Optional<M>::value) {
    t.*f.member = r.opt<typename M::value_type>(f.key);
  } else {
    t.*f.member = r.req<M>(f.key);
  }
}

template <class T, class M>
void write(Writer& w, const T& t, const Field<T, M>& f) {
  if constexpr (Optional<M>::value) {
    if (f.nullWhenEmpty && !(t.*f.member)) {
      w.setRaw(f.key, Value(nullptr));
      return;
    }
  }
  w.set(f.key, t.*f.member);
}

}  // namespace fieldsDetail

template <FieldRecord T>
T readFields(const Reader& r) {
  T t{};
  std::apply([&](const auto&... f) { (fieldsDetail::read(r, t, f), ...); }, T::jsonFields);
  return t;
}

template <FieldRecord T>
void writeFields(const T& t, Writer& w) {
  std::apply([&](const auto&... f) { (fieldsDetail::write(w, t, f), ...); }, T::jsonFields);
}

}  // namespace tarnwick::json
