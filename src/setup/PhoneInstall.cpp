#include "setup/PhoneInstall.hpp"

#include <cstdlib>
#include <exception>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Uuid.hpp"
#include "projects/BuildLibrary.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The text at `key` of an object, when it is one.
const std::string* textAt(const json::Value* object, const char* key) {
  return object && object->is_object() ? json::textOf(json::member(*object, key)) : nullptr;
}

fs::path temporaryFolder() {
  const char* set = std::getenv("TMPDIR");
  return set && *set == '/' ? fs::path(set) : fs::path("/tmp");
}

}  // namespace

std::vector<PhoneInstall::Phone> PhoneInstall::phones(std::string_view deviceList) {
  std::vector<Phone> out;
  std::optional<json::Value> list = json::tryParse(deviceList);
  if (!list || !list->is_object()) return out;
  const json::Value* result = json::member(*list, "result");
  const json::Value* devices = result && result->is_object() ? json::member(*result, "devices") : nullptr;
  if (!devices || !devices->is_array()) return out;
  for (const json::Value& device : *devices)
    if (!device.is_object()) return out;
  for (const json::Value& device : *devices) {
    const json::Value* hardware = json::member(device, "hardwareProperties");
    const std::string* reality = textAt(hardware, "reality");
    const std::string* type = textAt(hardware, "deviceType");
    if (!reality || *reality != "physical" || !type || *type != "iPhone") continue;
    const std::string* id = textAt(hardware, "udid");
    if (!id) id = json::textOf(json::member(device, "identifier"));
    if (!id || id->empty()) continue;
    const std::string* name = textAt(json::member(device, "deviceProperties"), "name");
    const std::string* state = textAt(json::member(device, "connectionProperties"), "tunnelState");
    out.push_back(Phone{*id, name ? *name : "iPhone", state ? *state : "unavailable"});
  }
  return out;
}

std::optional<PhoneInstall::Identity> PhoneInstall::ipaInfo(const fs::path& ipa) {
  process::Options o;
  o.input = std::string();
  o.outputOnly = true;
  // One byte more than the longest Info.plist taken tells a longer one apart.
  o.outputLimit = kLongestInfo + 1;
  process::Result r;
  try {
    // -W: "*" stops at "/", so the app inside a watch app or an app clip is never matched too.
    r = process::run(std::string(kUnzip), {"-p", "-W", ipa.string(), "Payload/*.app/Info.plist"}, o);
  } catch (const IntegrationError&) {  // expected: no unzip, no identity
    return std::nullopt;
  }
  if (r.status != 0 || r.capped || r.timedOut || r.output.empty()) return std::nullopt;
  auto texts =
      BuildLibrary::plistTexts(r.output, {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion"});
  if (!texts || !(*texts)[0]) return std::nullopt;
  return Identity{*(*texts)[0], Version{(*texts)[1].value_or("?"), (*texts)[2].value_or("?")}};
}

std::vector<std::string> PhoneInstall::install(const fs::path& ipa, const std::string& bundle, const Version& version,
                                               const platform::IPhones& iPhones) {
  const fs::path listFile = temporaryFolder() / ("tarnwick-devices-" + uuid::make() + ".json");
  struct Removed {
    fs::path file;
    ~Removed() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } removed{listFile};
  if (iPhones.listDevices(listFile) != 0) throw IntegrationError(std::string(kNoListing));
  std::optional<std::string> bytes;
  try {
    bytes = files::read(listFile);
  } catch (const std::exception&) {  // expected: an unreadable list is a failed listing
  }
  if (!bytes) throw IntegrationError(std::string(kNoListing));
  const std::vector<Phone> found = phones(*bytes);
  if (found.empty()) throw IntegrationError(std::string(kNoPhone));
  std::vector<std::string> lines;
  for (const Phone& phone : found) {
    if (iPhones.install(phone.id, ipa) != 0) {
      lines.push_back(unreachableLine(phone.name));
      continue;
    }
    lines.push_back(iPhones.launch(phone.id, bundle) == 0
                        ? installedLine(version.version, version.build, phone.name)
                        : installedUnopenedLine(version.version, version.build, phone.name));
  }
  return lines;
}

std::string PhoneInstall::installedLine(std::string_view version, std::string_view build, std::string_view phone) {
  return "Installed Tarnwick " + std::string(version) + " (" + std::string(build) + ") on " + std::string(phone) +
         " and opened it.";
}

std::string PhoneInstall::installedUnopenedLine(std::string_view version, std::string_view build,
                                                std::string_view phone) {
  return "Installed Tarnwick " + std::string(version) + " (" + std::string(build) + ") on " + std::string(phone) +
         ". Open it there.";
}

std::string PhoneInstall::unreachableLine(std::string_view phone) {
  return "Couldn't reach " + std::string(phone) + ": unlock it and keep it on the same Wi-Fi as this Mac.";
}

}  // namespace tarnwick
