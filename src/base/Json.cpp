#include "base/Json.hpp"

#include <cstring>

namespace tarnwick::json {

namespace {

// Integral doubles are written as integers (2.0 -> "2"); non-finite numbers cannot be written.
// Only doubles within 2^53 are folded: beyond that the integer form would claim digits the double
// does not hold.
void normalise(Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
    case Value::value_t::array:
      for (auto& child : v) normalise(child);
      break;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) throw EncodeError("a number that is not finite cannot be written as JSON");
      if (std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) {
        if (d == 0) {
          v = int64_t{0};
        } else {
          v = static_cast<int64_t>(d);
        }
      }
      break;
    }
    default:
      break;
  }
}

bool needsNormalising(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
    case Value::value_t::array:
      for (const auto& child : v)
        if (needsNormalising(child)) return true;
      return false;
    case Value::value_t::number_float:
      return true;
    default:
      return false;
  }
}

// A "/" can occur in the output only inside a string (keys are strings too), so escaping every one
// of them is exact.
std::string escapeSlashes(std::string s) {
  size_t n = 0;
  for (char c : s) n += (c == '/');
  if (n == 0) return s;
  std::string out;
  out.reserve(s.size() + n);
  for (char c : s) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Value parse(std::string_view bytes) {
  try {
    return Value::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(std::string("the data is not valid JSON: ") + e.what());
  }
}

bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p++;
    if (c == '"') {
      // Skip the string: to the next quote that no backslash escapes.
      for (;;) {
        const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
        if (!q) return false;
        const char* quote = static_cast<const char*>(q);
        size_t slashes = 0;
        for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++slashes;
        p = quote + 1;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<Value> tryParse(std::string_view bytes) {
  if (nestsDeeperThan(bytes)) return std::nullopt;
  Value v = Value::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {

std::string encodeWith(const Value& v, int indent) {
  std::string text;
  if (needsNormalising(v)) {
    Value copy = v;
    normalise(copy);
    text = copy.dump(indent, ' ', false, Value::error_handler_t::replace);
  } else {
    text = v.dump(indent, ' ', false, Value::error_handler_t::replace);
  }
  return escapeSlashes(std::move(text));
}

}  // namespace

std::string encode(const Value& v) { return encodeWith(v, -1); }

std::string encodeIndented(const Value& v) { return encodeWith(v, 2); }

void fail(const std::string& path, const std::string& what) {
  throw DecodeError((path.empty() ? std::string("the value") : "\"" + path + "\"") + " " + what);
}

const char* typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::object:
      return "an object";
    case Value::value_t::array:
      return "an array";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "a number";
    default:
      return "something else";
  }
}

Reader::Reader(const Value& v, std::string path) : v_(&v), path_(std::move(path)) {
  if (!v.is_object()) fail(path_, std::string("must be an object, not ") + typeName(v));
}

const Value* Reader::find(std::string_view key) const {
  auto it = v_->find(key);
  if (it == v_->end() || it->is_null()) return nullptr;
  return &*it;
}

bool Reader::has(std::string_view key) const { return find(key) != nullptr; }

std::string Reader::sub(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

}  // namespace tarnwick::json
