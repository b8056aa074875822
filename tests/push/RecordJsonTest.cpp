// Golden bytes of the records' JSON, as they were before the records listed their fields: a fully
// populated and an empty record encoded, and what decoding gives for variants of the populated one.
#include <gtest/gtest.h>

#include "push/PushAvailability.hpp"
#include "push/PushPayload.hpp"
#include "push/RelayEnvelope.hpp"
#include "support/JsonGolden.hpp"

using namespace tarnwick;

TEST(PushRecordJson, EncodesAndDecodesAsBefore) {
  test::expectGolden(
      PushAvailability{"mode-1", 2}, R"({"devices":2,"mode":"mode-1"})", R"({"devices":0,"mode":""})",
      R"(whole: ok | {}: "mode" is missing | array: the value must be an object, not an array | devices missing: "devices" is missing | devices null: "devices" is missing | devices wrong: "devices" must be a whole number, not a string | devices fraction: "devices" must be a whole number | devices wide: ok | devices negative: ok | mode missing: "mode" is missing | mode null: "mode" is missing | mode wrong: "mode" must be a string, not a number | mode unknown: ok)");
  test::expectGolden(
      PushPayload::Alert{"title-1", "body-2", "subtitle-3"},
      R"({"body":"body-2","subtitle":"subtitle-3","title":"title-1"})", R"({"body":"","title":""})",
      R"(whole: ok | {}: "title" is missing | array: the value must be an object, not an array | body missing: "body" is missing | body null: "body" is missing | body wrong: "body" must be a string, not a number | body unknown: ok | subtitle missing: ok | subtitle null: ok | subtitle wrong: "subtitle" must be a string, not a number | subtitle unknown: ok | title missing: "title" is missing | title null: "title" is missing | title wrong: "title" must be a string, not a number | title unknown: ok)");
  test::expectGolden(
      PushPayload::Aps{PushPayload::Alert{"title-1", "body-2", "subtitle-3"}, "sound-4", "thread-id-5", "category-6",
                       "interruption-level-7", 8},
      R"({"alert":{"body":"body-2","subtitle":"subtitle-3","title":"title-1"},"category":"category-6","interruption-level":"interruption-level-7","mutable-content":8,"sound":"sound-4","thread-id":"thread-id-5"})", R"({"alert":{"body":"","title":""},"mutable-content":1,"thread-id":""})", R"(whole: ok | {}: "alert" is missing | array: the value must be an object, not an array | alert missing: "alert" is missing | alert null: "alert" is missing | alert wrong: "alert" must be an object, not an array | category missing: ok | category null: ok | category wrong: "category" must be a string, not a number | category unknown: ok | interruption-level missing: ok | interruption-level null: ok | interruption-level wrong: "interruption-level" must be a string, not a number | interruption-level unknown: ok | mutable-content missing: "mutable-content" is missing | mutable-content null: "mutable-content" is missing | mutable-content wrong: "mutable-content" must be a whole number, not a string | mutable-content fraction: "mutable-content" must be a whole number | mutable-content wide: ok | mutable-content negative: ok | sound missing: ok | sound null: ok | sound wrong: "sound" must be a string, not a number | sound unknown: ok | thread-id missing: "thread-id" is missing | thread-id null: "thread-id" is missing | thread-id wrong: "thread-id" must be a string, not a number | thread-id unknown: ok)");
  test::expectGolden(
      PushPayload::Payload{PushPayload::Aps{PushPayload::Alert{"title-1", "body-2", "subtitle-3"}, "sound-4",
                                            "thread-id-5", "category-6", "interruption-level-7", 8},
                           "itemId-9", "kind-10", BuildInfo{"app-11", "version-12", "installUrl-13", "iconUrl-14"},
                           "agent-15", "senderName-16", "icon-17"},
      R"({"agent":"agent-15","aps":{"alert":{"body":"body-2","subtitle":"subtitle-3","title":"title-1"},"category":"category-6","interruption-level":"interruption-level-7","mutable-content":8,"sound":"sound-4","thread-id":"thread-id-5"},"build":{"app":"app-11","iconUrl":"iconUrl-14","installUrl":"installUrl-13","version":"version-12"},"icon":"icon-17","itemId":"itemId-9","kind":"kind-10","senderName":"senderName-16"})", R"({"agent":"","aps":{"alert":{"body":"","title":""},"mutable-content":1,"thread-id":""},"itemId":"","kind":"","senderName":""})", R"(whole: ok | {}: "aps" is missing | array: the value must be an object, not an array | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: ok | aps missing: "aps" is missing | aps null: "aps" is missing | aps wrong: "aps" must be an object, not an array | build missing: ok | build null: ok | build wrong: "build" must be an object, not an array | icon missing: ok | icon null: ok | icon wrong: "icon" must be a string, not a number | icon unknown: ok | itemId missing: "itemId" is missing | itemId null: "itemId" is missing | itemId wrong: "itemId" must be a string, not a number | itemId unknown: ok | kind missing: "kind" is missing | kind null: "kind" is missing | kind wrong: "kind" must be a string, not a number | kind unknown: ok | senderName missing: "senderName" is missing | senderName null: "senderName" is missing | senderName wrong: "senderName" must be a string, not a number | senderName unknown: ok)");
  test::expectGolden(
      RelayEnvelope::Request{"deviceID-1", "itemID-2", 3, "encryptionKeyID-4", "sealed-5"},
      R"({"deviceID":"deviceID-1","encryptionKeyID":"encryptionKeyID-4","issuedAt":3,"itemID":"itemID-2","sealed":"sealed-5"})",
      R"({"deviceID":"","encryptionKeyID":"","issuedAt":0,"itemID":"","sealed":""})",
      R"(whole: ok | {}: "deviceID" is missing | array: the value must be an object, not an array | deviceID missing: "deviceID" is missing | deviceID null: "deviceID" is missing | deviceID wrong: "deviceID" must be a string, not a number | deviceID unknown: ok | encryptionKeyID missing: "encryptionKeyID" is missing | encryptionKeyID null: "encryptionKeyID" is missing | encryptionKeyID wrong: "encryptionKeyID" must be a string, not a number | encryptionKeyID unknown: ok | issuedAt missing: "issuedAt" is missing | issuedAt null: "issuedAt" is missing | issuedAt wrong: "issuedAt" must be a whole number, not a string | issuedAt fraction: "issuedAt" must be a whole number | issuedAt wide: ok | issuedAt negative: ok | itemID missing: "itemID" is missing | itemID null: "itemID" is missing | itemID wrong: "itemID" must be a string, not a number | itemID unknown: ok | sealed missing: "sealed" is missing | sealed null: "sealed" is missing | sealed wrong: "sealed" must be a string, not a number | sealed unknown: ok)");
}
