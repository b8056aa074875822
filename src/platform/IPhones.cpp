#include "platform/IPhones.hpp"

#include <cstdlib>
#include <exception>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"

namespace tarnwick::platform {

namespace fs = std::filesystem;

fs::path IPhones::defaultTools() {
  const char* set = std::getenv("TARNWICK_IDEVICE_TOOLS");
  return set && *set ? fs::path(set) : fs::path("/usr/bin");
}

IPhones::IPhones(fs::path tools, double launchLimit) : tools_(std::move(tools)), launchLimit_(launchLimit) {}

IPhones::Ran IPhones::run(const std::string& tool, const std::vector<std::string>& args,
                          std::optional<double> limit) const {
  process::Options o;
  o.input = std::string();  // never the developer's terminal
  o.timeout = limit;
  o.outputOnly = true;
  Ran out;
  try {
    process::Result r = process::run((tools_ / tool).string(), args, o);
    out.status = r.status;
    out.output = std::move(r.output);
    out.timedOut = r.timedOut;
  } catch (const IntegrationError&) {  // expected: a tool that cannot start answers 127, as a shell would
    out.status = 127;
  }
  return out;
}

int IPhones::listDevices(const fs::path& file) const {
  Ran listed = run("idevice_id", {"-l"}, kAskLimit);
  if (listed.timedOut) return 9;
  if (listed.status != 0) return listed.status;
  json::Value devices = json::Value::array();
  size_t start = 0;
  while (start < listed.output.size()) {
    size_t end = listed.output.find('\n', start);
    if (end == std::string::npos) end = listed.output.size();
    const std::string id = text::trimWhitespaceAndNewlines(std::string_view(listed.output).substr(start, end - start));
    start = end + 1;
    if (id.empty()) continue;
    json::Value hardware = {{"reality", "physical"}, {"udid", id}};
    json::Value device = {{"identifier", id}};
    Ran kind = run("ideviceinfo", {"-u", id, "-k", "DeviceClass"}, kAskLimit);
    if (kind.status == 0 && !kind.timedOut) {
      const std::string value = text::trimWhitespaceAndNewlines(kind.output);
      if (!value.empty()) hardware["deviceType"] = value;
    }
    Ran name = run("ideviceinfo", {"-u", id, "-k", "DeviceName"}, kAskLimit);
    if (name.status == 0 && !name.timedOut) {
      const std::string value = text::trimWhitespaceAndNewlines(name.output);
      if (!value.empty()) device["deviceProperties"] = {{"name", value}};
    }
    device["hardwareProperties"] = std::move(hardware);
    devices.push_back(std::move(device));
  }
  json::Value list = json::Value::object();
  list["result"] = {{"devices", std::move(devices)}};
  try {
    files::atomicWrite(file, json::encode(list), 0600);
  } catch (const std::exception&) {  // expected: the caller finds no list and says so
    return 1;
  }
  return 0;
}

int IPhones::install(const std::string& id, const fs::path& ipa) const {
  return run("ideviceinstaller", {"-u", id, "-i", ipa.string()}, std::nullopt).status;
}

int IPhones::launch(const std::string& id, const std::string& bundle) const {
  Ran ran = run("idevicedebug", {"-u", id, "run", bundle}, launchLimit_);
  return ran.timedOut ? 0 : ran.status;
}

}  // namespace tarnwick::platform
