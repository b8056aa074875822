// Golden bytes of the records' JSON, as they were before the records listed their fields: a fully
// populated and an empty record encoded, and what decoding gives for variants of the populated one.
#include <gtest/gtest.h>

#include "platform/KeychainFile.hpp"
#include "support/JsonGolden.hpp"

using namespace tarnwick;

TEST(PlatformRecordJson, EncodesAndDecodesAsBefore) {
  test::expectGolden(
      platform::keychainFile::FileEntry{"data-1", "label-2"}, R"({"data":"data-1","label":"label-2"})",
      R"({"data":""})",
      R"(whole: ok | {}: "data" is missing | array: the value must be an object, not an array | data missing: "data" is missing | data null: "data" is missing | data wrong: "data" must be a string, not a number | data unknown: ok | label missing: ok | label null: ok | label wrong: "label" must be a string, not a number | label unknown: ok)");
}
