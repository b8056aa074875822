#include "connect/PeerStore.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/Base64.hpp"
#include "base/Errors.hpp"
#include "base/MoveAside.hpp"
#include "connect/DeviceIdentity.hpp"
#include "core/FileSeal.hpp"

namespace tarnwick::connect {

std::string PeerStore::Pinned::fileJson() const {
  std::string out = "{\"id\":" + json::encode(json::Value(id));
  out += ",\"publicKey\":" + json::encode(json::Value(base64::encode(publicKey)));
  out += ",\"name\":" + json::encode(json::Value(name));
  out += ",\"pairedAt\":" + json::encode(json::Value(pairedAt.referenceSeconds()));
  if (phoneID) out += ",\"phoneID\":" + json::encode(json::Value(*phoneID));
  out += "}";
  return out;
}

PeerStore::Pinned PeerStore::Pinned::fromFileJson(const json::Reader& r) {
  Pinned p;
  p.id = r.req<std::string>("id");
  auto key = base64::decode(r.req<std::string>("publicKey"));
  if (!key) throw DecodeError("publicKey is not Base64");
  p.publicKey = std::move(*key);
  p.name = r.req<std::string>("name");
  auto at = Date::fromReferenceSeconds(r.req<double>("pairedAt"));
  if (!at) throw DecodeError("pairedAt is not a time");
  p.pairedAt = *at;
  p.phoneID = r.opt<std::string>("phoneID");
  return p;
}

json::Value PeerStore::Pinned::apiJson() const {
  json::Writer w;
  w.set("id", id).set("publicKey", base64::encode(publicKey)).set("name", name).set("pairedAt", pairedAt);
  w.set("phoneID", phoneID);
  return w.take();
}

std::string PeerStore::encodeFile(const std::vector<Pinned>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ",";
    out += records[i].fileJson();
  }
  return out + "]";
}

std::vector<PeerStore::Pinned> PeerStore::decodeFile(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value.is_array()) throw DecodeError("the pinned keys are not a JSON array");
  std::vector<Pinned> out;
  for (size_t i = 0; i < value.size(); ++i)
    out.push_back(Pinned::fromFileJson(json::Reader(value[i], "[" + std::to_string(i) + "]")));
  return out;
}

PeerStore::PeerStore(std::optional<std::filesystem::path> file, std::shared_ptr<Clock> clock)
    : file_(std::move(file)), clock_(std::move(clock)) {
  load();
}

void PeerStore::load() {
  if (!file_) return;
  auto bytes = FileSeal::trustedData(*file_);
  if (!bytes) return;
  try {
    // The later of two records with one id wins; the id is taken as stored.
    for (auto& record : decodeFile(*bytes)) peers_.insert_or_assign(record.id, std::move(record));
    return;
  } catch (const DecodeError& e) {
    peers_.clear();
    std::error_code ec;
    auto aside = files::moveAside(*file_, *clock_, ec, "unreadable");
    if (aside) {
      std::error_code sealEc;
      std::filesystem::rename(FileSeal::sidecar(*file_), FileSeal::sidecar(*aside), sealEc);
    }
    std::fprintf(stderr, "tarnwick: %s could not be read (%s); %s\n", file_->filename().c_str(), e.what(),
                 aside ? ("moved aside as " + aside->filename().string()).c_str()
                       : ("it could not be moved aside: " + ec.message()).c_str());
  }
}

void PeerStore::save() {
  if (!file_) return;
  if (file_->has_parent_path()) std::filesystem::create_directories(file_->parent_path());
  std::vector<Pinned> records;
  records.reserve(peers_.size());
  for (const auto& [id, record] : peers_) records.push_back(record);
  FileSeal::write(*file_, encodeFile(records), 0600);
}

void PeerStore::pin(std::string_view publicKey, std::string name, std::optional<std::string> phoneID) {
  auto id = DeviceIdentity::id(publicKey);
  std::lock_guard guard(lock_);
  Pinned record{id, std::string(publicKey), std::move(name), clock_->now(), std::move(phoneID)};
  if (auto it = peers_.find(id); it != peers_.end()) {
    record.pairedAt = it->second.pairedAt;
    if (!record.phoneID) record.phoneID = it->second.phoneID;
  }
  peers_.insert_or_assign(id, std::move(record));
  served_.reset();
  save();
}

std::optional<std::string> PeerStore::key(std::string_view id) const {
  std::lock_guard guard(lock_);
  auto it = peers_.find(std::string(id));
  if (it == peers_.end()) return std::nullopt;
  return it->second.publicKey;
}

std::vector<std::string> PeerStore::keysOfPhone(std::string_view phoneID) const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const auto& [id, record] : peers_)
    if (record.phoneID && *record.phoneID == phoneID) out.push_back(id);
  return out;
}

bool PeerStore::revoke(std::string_view id) {
  std::lock_guard guard(lock_);
  if (peers_.erase(std::string(id)) == 0) return false;
  served_.reset();
  save();
  return true;
}

std::vector<PeerStore::Pinned> PeerStore::allLocked() const {
  std::vector<Pinned> out;
  out.reserve(peers_.size());
  for (const auto& [id, record] : peers_) out.push_back(record);
  std::stable_sort(out.begin(), out.end(), [](const Pinned& a, const Pinned& b) { return a.pairedAt < b.pairedAt; });
  return out;
}

std::vector<PeerStore::Pinned> PeerStore::all() const {
  std::lock_guard guard(lock_);
  return allLocked();
}

std::shared_ptr<const std::string> PeerStore::servedJson() const {
  std::lock_guard guard(lock_);
  if (!served_) {
    json::Value list = json::Value::array();
    for (const auto& record : allLocked()) list.push_back(record.apiJson());
    served_ = std::make_shared<const std::string>(json::encode(list));
  }
  return served_;
}

}  // namespace tarnwick::connect
