#include <gtest/gtest.h>

#include "http/Target.hpp"

namespace tarnwick {
namespace {

TEST(PathSegment, KeepsUnreservedAndEncodesTheRest) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"a/b", "a%2Fb"},
      {"..", ".."},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"%41", "%2541"},
      {"x|y", "x%7Cy"},
      {"é", "%C3%A9"},
      {std::string("\0\x7f", 2), "%00%7F"},
      {"+&=", "%2B%26%3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodePathSegment(c.in), c.out) << c.in;
}

TEST(PathSegment, DecodesBackToOneSegment) {
  for (std::string id : {"a/b/../c", "sp ace", "q?x=1", "ümlaut/✓"}) {
    auto parsed = parseTarget("/v1/sessions/" + encodePathSegment(id) + "/feed");
    ASSERT_TRUE(parsed) << id;
    EXPECT_EQ(parsed->path, "/v1/sessions/" + id + "/feed");
  }
}

}  // namespace
}  // namespace tarnwick
