#include "base/Json.hpp"

#include "base/JsonKeeping.hpp"

// RapidJSON scans strings sixteen bytes at a time where the processor has SSE2 (every x86-64 has).
#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <charconv>
#include <cstring>

#include "base/Text.hpp"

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

std::optional<Value> quickParse(std::string_view bytes, KeepMember keep = nullptr);

}  // namespace

Value parse(std::string_view bytes) {
  // Refused before it is parsed: a megabyte of "[" would otherwise become a million arrays (some
  // 50 MB) before it failed.
  if (nestsDeeperThan(bytes)) throw DecodeError("the data is not valid JSON: too many nested arrays or objects");
  if (auto quick = quickParse(bytes)) return std::move(*quick);
  // What the quick reader refuses or is unsure of, nlohmann decides, with its own words for the fault.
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

namespace {

// Builds the value from RapidJSON's reading events, as nlohmann's own reader would: numbers from
// their text (an integer that does not fit becomes a double), a repeated key keeps its last value.
// Any event it is unsure of stops the reading, and the caller then leaves the text to nlohmann.
// With `keep`, a member whose key it refuses is read (and checked) but not built, as nlohmann's
// parse callback drops it; its depth is the number of arrays and objects open around the key.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  explicit Builder(KeepMember keep = nullptr) : keep_(keep) {}
  Value root;

  bool Null() { return put(nullptr); }
  bool Bool(bool b) { return put(b); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* end = s + n;
    if (std::string_view(s, n).find_first_of(".eE") == std::string_view::npos) {
      // nlohmann keeps a number without a sign as unsigned, one with a minus as signed.
      if (*s == '-') {
        int64_t i = 0;
        auto r = std::from_chars(s, end, i);
        if (r.ec == std::errc() && r.ptr == end) return put(i);
      } else {
        uint64_t u = 0;
        auto r = std::from_chars(s, end, u);
        if (r.ec == std::errc() && r.ptr == end) return put(u);
      }
    }
    // Correctly rounded, as strtod is; a number beyond a double's range (which nlohmann refuses
    // when it overflows and reads as zero when it underflows) is left to nlohmann.
    double d = 0;
    auto r = std::from_chars(s, end, d);
    return r.ec == std::errc() && r.ptr == end && put(d);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (hasSurrogate(s, n)) return false;
    if (dropping()) return put(nullptr);
    return put(std::string(s, n));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (hasSurrogate(s, n)) return false;
    if (skipped_ > 0) return true;
    if (keep_ && !keep_(static_cast<int>(open_.size()), std::string_view(s, n))) {
      dropNext_ = true;
      return true;
    }
    key_.assign(s, n);
    return true;
  }
  bool StartObject() { return open(Value::object()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  KeepMember keep_;
  // Open arrays and objects, innermost last. Their places stay put: an object's members are nodes,
  // and an array only grows while it is the innermost, when none of its elements is open.
  std::vector<Value*> open_;
  std::string key_;
  // Arrays and objects open inside a dropped member, and whether the next value is a dropped one.
  int skipped_ = 0;
  bool dropNext_ = false;

  bool dropping() const { return skipped_ > 0 || dropNext_; }

  Value* place(Value&& v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    return &top.get_ref<Value::object_t&>().insert_or_assign(std::move(key_), std::move(v)).first->second;
  }
  bool put(Value&& v) {
    if (dropping()) {
      dropNext_ = false;
      return true;
    }
    place(std::move(v));
    return true;
  }
  bool open(Value&& v) {
    if (dropping()) {
      dropNext_ = false;
      ++skipped_;
      return true;
    }
    open_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    open_.pop_back();
    return true;
  }
  // A lone "\uDC00" escape comes out of this RapidJSON as the bytes of a surrogate (ED B0 80),
  // which is no UTF-8; nlohmann refuses such text.
  static bool hasSurrogate(const char* s, size_t n) {
    const char* end = s + n;
    for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, '\xED', static_cast<size_t>(end - p)))); ++p)
      if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    return false;
  }
};

// The value of `bytes` read with RapidJSON, several times faster than nlohmann's reader on long
// strings; nothing where RapidJSON refuses the text or is unsure, so that nlohmann decides those.
// Text that is valid UTF-8 throughout is valid inside every string, so RapidJSON need not check it
// again; a NUL byte (which nlohmann takes for the end of the text) is left to nlohmann as well, and
// so is text too long for RapidJSON's 32-bit string lengths.
std::optional<Value> quickParse(std::string_view bytes, KeepMember keep) {
  if (bytes.size() >= std::numeric_limits<rapidjson::SizeType>::max() ||
      std::memchr(bytes.data(), '\0', bytes.size()) || !text::isValidUtf8(bytes))
    return std::nullopt;
  // Read in place, from a copy that ends in the NUL the reader stops at. Its sixteen-byte reads
  // start at or before that NUL, so sixteen spare bytes keep every one inside the buffer.
  std::string copy;
  copy.reserve(bytes.size() + 16);
  copy.assign(bytes);
  rapidjson::InsituStringStream in(copy.data());
  rapidjson::Reader reader;
  Builder builder(keep);
  if (!reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag>(in, builder))
    return std::nullopt;
  return std::move(builder.root);
}

}  // namespace

std::optional<Value> tryParse(std::string_view bytes) {
  if (nestsDeeperThan(bytes)) return std::nullopt;
  if (auto quick = quickParse(bytes)) return quick;
  Value v = Value::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<Value> tryParseKeeping(std::string_view bytes, KeepMember keep) {
  if (nestsDeeperThan(bytes)) return std::nullopt;
  if (auto quick = quickParse(bytes, keep)) return quick;
  auto callback = [keep](int depth, Value::parse_event_t event, Value& parsed) {
    if (event != Value::parse_event_t::key) return true;
    return keep(depth, parsed.get_ref<const std::string&>());
  };
  Value v = Value::parse(bytes.begin(), bytes.end(), callback, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {

std::string dumpNormalised(const Value& v, int indent) {
  if (!needsNormalising(v)) return v.dump(indent, ' ', false, Value::error_handler_t::replace);
  Value copy = v;
  normalise(copy);
  return copy.dump(indent, ' ', false, Value::error_handler_t::replace);
}

std::string encodeWith(const Value& v, int indent) { return escapeSlashes(dumpNormalised(v, indent)); }

}  // namespace

std::string encode(const Value& v) { return encodeWith(v, -1); }

std::string encodeIndented(const Value& v) { return encodeWith(v, 2); }

std::string encodePretty(const Value& v) { return dumpNormalised(v, 2); }

void fail(const std::string& path, const std::string& what) {
  throw DecodeError((path.empty() ? std::string("the value") : "\"" + path + "\"") + " " + what);
}

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* textOf(const Value* v) { return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr; }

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
