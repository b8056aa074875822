#pragma once
// One entry of the file keychain: keychain.json = {"<service>": {"<account>": {"data": "<base64>",
// "label": "..."}}}.
#include <optional>
#include <string>

#include "base/Json.hpp"

namespace tarnwick::platform::keychainFile {

struct FileEntry {
  std::string data;  // base64
  std::optional<std::string> label;

  static FileEntry fromJson(const json::Reader& r) {
    return FileEntry{r.req<std::string>("data"), r.opt<std::string>("label")};
  }
  void toJson(json::Writer& w) const { w.set("data", data).set("label", label); }
};

}  // namespace tarnwick::platform::keychainFile
