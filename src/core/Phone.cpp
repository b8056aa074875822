#include "core/Phone.hpp"

#include "core/FileSeal.hpp"
#include "core/Models.hpp"

namespace tarnwick {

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
