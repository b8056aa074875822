#include "core/Phone.hpp"

#include "core/FileSeal.hpp"
#include "core/Models.hpp"

namespace tarnwick {

Phone Phone::fromJson(const json::Reader& r) {
  return Phone{r.req<std::string>("id"), r.req<std::string>("name"), r.req<std::string>("keyHash"),
               r.req<Date>("createdAt"), r.req<Date>("lastSeen")};
}

void Phone::toJson(json::Writer& w) const {
  w.set("id", id).set("name", name).set("keyHash", keyHash).set("createdAt", createdAt).set("lastSeen", lastSeen);
}

namespace phones {

std::filesystem::path file(const std::filesystem::path& directory) {
  return directory / std::string(initial::kPhonesFile);
}

std::vector<Phone> load(const std::filesystem::path& directory) {
  auto bytes = FileSeal::trustedData(file(directory));
  if (!bytes) return {};
  return json::decode<std::vector<Phone>>(*bytes);
}

void save(const std::filesystem::path& directory, const std::vector<Phone>& list) {
  FileSeal::write(file(directory), json::encode(list), 0600);
}

}  // namespace phones

}  // namespace tarnwick
