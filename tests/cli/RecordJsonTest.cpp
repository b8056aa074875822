// Golden bytes of the records' JSON, as they were before the records listed their fields: a fully
// populated and an empty record encoded, and what decoding gives for variants of the populated one.
#include <gtest/gtest.h>

#include "cli/CLIArguments.hpp"
#include "support/JsonGolden.hpp"

using namespace tarnwick;

TEST(CliRecordJson, EncodesAndDecodesAsBefore) {
  test::expectGolden(
      PublishRequest{"path-1", "name-2", "bundleID-3", "version-4", "icon-5", "notes-6"},
      R"({"bundleID":"bundleID-3","icon":"icon-5","name":"name-2","notes":"notes-6","path":"path-1","version":"version-4"})",
      R"({"bundleID":"","name":"","path":"","version":""})",
      R"(whole: ok | {}: "path" is missing | array: the value must be an object, not an array | bundleID missing: "bundleID" is missing | bundleID null: "bundleID" is missing | bundleID wrong: "bundleID" must be a string, not a number | bundleID unknown: ok | icon missing: ok | icon null: ok | icon wrong: "icon" must be a string, not a number | icon unknown: ok | name missing: "name" is missing | name null: "name" is missing | name wrong: "name" must be a string, not a number | name unknown: ok | notes missing: ok | notes null: ok | notes wrong: "notes" must be a string, not a number | notes unknown: ok | path missing: "path" is missing | path null: "path" is missing | path wrong: "path" must be a string, not a number | path unknown: ok | version missing: "version" is missing | version null: "version" is missing | version wrong: "version" must be a string, not a number | version unknown: ok)");
}
