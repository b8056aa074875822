// Golden bytes of the records' JSON, as they were before the records listed their fields: a fully
// populated and an empty record encoded, and what decoding gives for variants of the populated one.
#include <gtest/gtest.h>

#include "chats/ChatReading.hpp"
#include "chats/CustomChats.hpp"
#include "support/JsonGolden.hpp"

using namespace tarnwick;

TEST(ChatsRecordJson, EncodesAndDecodesAsBefore) {
  test::expectGolden(
      ChatReading::StartOptions::Folder{"path-1", "name-2"}, R"({"name":"name-2","path":"path-1"})",
      R"({"name":"","path":""})",
      R"(whole: ok | {}: "path" is missing | array: the value must be an object, not an array | name missing: "name" is missing | name null: "name" is missing | name wrong: "name" must be a string, not a number | name unknown: ok | path missing: "path" is missing | path null: "path" is missing | path wrong: "path" must be a string, not a number | path unknown: ok)");
  test::expectGolden(
      ChatReading::StartOptions::Model{"id-1", "name-2", "detail-3"},
      R"({"detail":"detail-3","id":"id-1","name":"name-2"})", R"({"detail":"","name":""})",
      R"(whole: ok | {}: "name" is missing | array: the value must be an object, not an array | detail missing: "detail" is missing | detail null: "detail" is missing | detail wrong: "detail" must be a string, not a number | detail unknown: ok | id missing: ok | id null: ok | id wrong: "id" must be a string, not a number | id unknown: ok | name missing: "name" is missing | name null: "name" is missing | name wrong: "name" must be a string, not a number | name unknown: ok)");
  test::expectGolden(
      ChatReading::StartOptions{
          std::vector<ChatReading::StartOptions::Folder>{ChatReading::StartOptions::Folder{"path-1", "name-2"}},
          std::map<std::string, std::vector<ChatReading::StartOptions::Model>>{
              {"models-k3", std::vector<ChatReading::StartOptions::Model>{ChatReading::StartOptions::Model{
                                "id-4", "name-5", "detail-6"}}}},
          std::vector<std::string>{"agents-7"},
          std::vector<CustomChats::Definition>{
              CustomChats::Definition{"id-8", "name-9", std::vector<std::string>{"command-10"}}}},
      R"({"agents":["agents-7"],"custom":[{"command":["command-10"],"id":"id-8","name":"name-9"}],"folders":[{"name":"name-2","path":"path-1"}],"models":{"models-k3":[{"detail":"detail-6","id":"id-4","name":"name-5"}]}})",
      R"({"agents":[],"custom":[],"folders":[],"models":{}})",
      R"(whole: ok | {}: "folders" is missing | array: the value must be an object, not an array | agents missing: "agents" is missing | agents null: "agents" is missing | agents wrong: "agents" must be an array, not an object | agents element: "agents[0]" must be a string, not a number | custom missing: "custom" is missing | custom null: "custom" is missing | custom wrong: "custom" must be an array, not an object | custom element: "custom[0]" must be an object, not an array | folders missing: "folders" is missing | folders null: "folders" is missing | folders wrong: "folders" must be an array, not an object | folders element: "folders[0]" must be an object, not an array | models missing: "models" is missing | models null: "models" is missing | models wrong: "models" must be an object, not an array)");
  test::expectGolden(
      CustomChats::Definition{"id-1", "name-2", std::vector<std::string>{"command-3"}},
      R"({"command":["command-3"],"id":"id-1","name":"name-2"})", R"({"command":[],"id":"","name":""})",
      R"(whole: ok | {}: "id" is missing | array: the value must be an object, not an array | command missing: "command" is missing | command null: "command" is missing | command wrong: "command" must be an array, not an object | command element: "command[0]" must be a string, not a number | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok | name missing: "name" is missing | name null: "name" is missing | name wrong: "name" must be a string, not a number | name unknown: ok)");
}
