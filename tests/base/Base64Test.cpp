#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Base64.hpp"

using namespace tarnwick;

namespace {

struct Vector {
  std::string bytes;
  std::string standard;
  std::string url;
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
  const std::vector<Vector> vectors = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(base64::encode(v.bytes), v.standard);
    EXPECT_EQ(base64::encodeUrl(v.bytes), v.url);
    EXPECT_EQ(base64::decode(v.standard), v.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (size_t len = 0; len <= all.size(); ++len) {
    std::string bytes = all.substr(all.size() - len);
    auto back = base64::decode(base64::encode(bytes));
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RefusesAnythingButCanonicalStandardText) {
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"missing padding", "Zg"},
      {"half the padding", "Zg="},
      {"missing padding of two", "Zm9vYg"},
      {"too much padding", "Zg==="},
      {"only padding", "===="},
      {"padding where data belongs", "Z==="},
      {"padding inside", "Zg==Zg=="},
      {"padding in the middle of a quantum", "Zg=a"},
      {"leading padding", "=Zg="},
      {"trailing line feed", "Zm9v\n"},
      {"trailing CRLF", "Zm9v\r\n"},
      {"leading space", " Zm9v"},
      {"space inside", "Zm 9v"},
      {"line break inside", "Zm9v\nYmFy"},
      {"URL-safe letters", "-_8="},
      {"other characters", "Zm9*"},
      {"NUL", std::string("Zm9\0", 4)},
      {"non-ASCII", "Zm9\xC3\xA9"},
      {"leftover bits after one byte", "Zh=="},
      {"leftover bits after two bytes", "Zm9="},
      {"leftover bits, last letter", "/+/="},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(base64::decode(text), std::nullopt);
  }
}

TEST(Base64, DecodesA32ByteKey) {
  // The sealing key form: 32 bytes, 44 characters with one "=".
  std::string key(32, '\x5A');
  std::string text = base64::encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(base64::decode(text), key);
}

}  // namespace
