#pragma once
// One entry of the file keychain: keychain.json = {"<service>": {"<account>": {"data": "<base64>",
// "label": "..."}}}.
#include <optional>
#include <string>

#include "base/JsonFields.hpp"

namespace tarnwick::platform::keychainFile {

struct FileEntry {
  std::string data;  // base64
  std::optional<std::string> label;

  static constexpr auto jsonFields =
      json::fields(json::field("data", &FileEntry::data), json::field("label", &FileEntry::label));
};

}  // namespace tarnwick::platform::keychainFile
