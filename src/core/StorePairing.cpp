// The store's pairing codes, paired phones and bearer authentication.
#include <algorithm>

#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "core/Credentials.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"

namespace tarnwick {

// --- public operations ---------------------------------------------------------------------------

asio::awaitable<PairingCode> Store::issuePairingCode(Date now) { return onStrand(issuePairingCodeHere(now)); }
asio::awaitable<PairingResult> Store::exchangePairingCode(std::optional<std::string> code,
                                                          std::optional<std::string> name, std::string macName,
                                                          Date now) {
  return onStrand(exchangePairingCodeHere(std::move(code), std::move(name), std::move(macName), now));
}
asio::awaitable<AccountPairing> Store::pairAccountPhone(std::string name, Date now, bool counted) {
  return onStrand(pairAccountPhoneHere(std::move(name), now, counted));
}
asio::awaitable<bool> Store::takePairingAttempt(Date now) { return onStrand(takePairingAttemptHere(now)); }
asio::awaitable<bool> Store::checkPairingProof(std::string phoneKey, PairingProofCheck proofChecks, Date now) {
  return onStrand(checkPairingProofHere(std::move(phoneKey), std::move(proofChecks), now));
}
asio::awaitable<Identity> Store::authenticate(std::optional<std::string> header, std::string master, Date now) {
  Bearer bearer = checkBearer(header, master, now);
  if (!bearer.lastSeenDue) co_return bearer.who;
  // Checked again on the strand against the phones as they are there, then refreshed.
  Identity who = co_await onStrand(authenticateHere(std::move(header), std::move(master), now));
  co_return who;
}
asio::awaitable<std::vector<PhoneSummary>> Store::listPhones() { return onStrand(listPhonesHere()); }
asio::awaitable<void> Store::removePhone(std::string idOrName) {
  return onStrand(removePhoneHere(std::move(idOrName)));
}

// --- helpers -------------------------------------------------------------------------------------

bool Store::takePairAttempt(Date now) {
  std::erase_if(pairAttempts_, [&](Date t) { return now.secondsSince(t) >= kPairAttemptWindow; });
  // A refused attempt is not recorded, so a steady stream of them does not extend the lock-out.
  if (pairAttempts_.size() >= kPairAttemptLimit) return false;
  pairAttempts_.push_back(now);
  return true;
}

bool Store::acceptablePhoneName(const std::optional<std::string>& name) {
  return name && !text::trimWhitespaceAndNewlines(*name).empty() && name->size() <= kPhoneNameMaxBytes;
}

Phone Store::makePhone(const std::string& name, Date now, std::string& key) const {
  key = Credentials::randomHex(32);
  return Phone{uuid::make(), name, Credentials::hash(key), now, now};
}

void Store::writePhones(const std::vector<Phone>& list) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  writer_.replaceSealed(phones::file(directory_), json::encode(list), 0600);
  phones_ = list;
  publishPhones();
}

void Store::publishPhones() { phonesSnapshot_.store(std::make_shared<const std::vector<Phone>>(phones_)); }

// --- pairing -------------------------------------------------------------------------------------

asio::awaitable<PairingCode> Store::issuePairingCodeHere(Date now) {
  std::string code = Credentials::code();
  while (pairing_ && Credentials::equal(pairing_->hash, Credentials::hash(code))) code = Credentials::code();
  Date expiresAt = now.addingSeconds(kPairingCodeLife);
  pairing_ = PendingPairing{Credentials::hash(code), expiresAt, 0, std::nullopt};
  co_return PairingCode{std::move(code), expiresAt};
}

asio::awaitable<PairingResult> Store::exchangePairingCodeHere(std::optional<std::string> code,
                                                              std::optional<std::string> name, std::string macName,
                                                              Date now) {
  if (!takePairAttempt(now)) throw ServiceError::tooMany();
  if (!pairing_) throw ServiceError::badCode();
  if (now >= pairing_->expiresAt || pairing_->failures > kPairingCodeMaxFailures) {
    pairing_.reset();
    throw ServiceError::badCode();
  }
  if (!Credentials::equal(Credentials::hash(code.value_or("")), pairing_->hash)) {
    ++pairing_->failures;
    throw ServiceError::badCode();
  }
  if (!acceptablePhoneName(name)) throw ServiceError::badRequest();
  std::string key;
  auto next = phones_;
  next.push_back(makePhone(*name, now, key));
  writePhones(next);
  pairing_.reset();
  co_return PairingResult{std::move(key), std::move(macName)};
}

asio::awaitable<bool> Store::takePairingAttemptHere(Date now) { co_return takePairAttempt(now); }

asio::awaitable<AccountPairing> Store::pairAccountPhoneHere(std::string name, Date now, bool counted) {
  if (!counted && !takePairAttempt(now)) throw ServiceError::tooMany();
  if (!acceptablePhoneName(name)) throw ServiceError::badRequest();
  std::string key;
  auto next = phones_;
  next.push_back(makePhone(name, now, key));
  std::string id = next.back().id;
  writePhones(next);
  co_return AccountPairing{std::move(key), std::move(id)};
}

asio::awaitable<bool> Store::checkPairingProofHere(std::string phoneKey, PairingProofCheck proofChecks, Date now) {
  if (!takePairAttempt(now)) co_return false;
  if (!pairing_) co_return false;
  if (now >= pairing_->expiresAt || pairing_->failures > kPairingCodeMaxFailures) {
    pairing_.reset();
    co_return false;
  }
  bool otherKey = pairing_->tunnelKey && *pairing_->tunnelKey != phoneKey;  // public keys: nothing secret
  if (otherKey || !proofChecks || !proofChecks(pairing_->hash)) {
    ++pairing_->failures;
    co_return false;
  }
  pairing_->tunnelKey = std::move(phoneKey);
  co_return true;
}

// --- authentication and phones -------------------------------------------------------------------

std::optional<size_t> Store::matchBearer(const std::optional<std::string>& header, const std::string& master,
                                         const std::vector<Phone>& list) {
  static constexpr std::string_view kPrefix = "Bearer ";
  if (!header || header->size() > kAuthorizationMaxBytes || !header->starts_with(kPrefix))
    throw ServiceError::unauthorized();
  std::string h = Credentials::hash(std::string_view(*header).substr(kPrefix.size()));
  bool isMaster = Credentials::equal(h, Credentials::hash(master));
  // Every phone is compared, whatever matched before, so the time taken tells nothing about the key.
  std::optional<size_t> matched;
  for (size_t i = 0; i < list.size(); ++i)
    if (Credentials::equal(h, list[i].keyHash)) matched = i;
  if (isMaster) return std::nullopt;
  if (!matched) throw ServiceError::unauthorized();
  return matched;
}

Store::Bearer Store::checkBearer(const std::optional<std::string>& header, const std::string& master, Date now) const {
  auto phones = phonesSnapshot();
  auto matched = matchBearer(header, master, *phones);
  if (!matched) return Bearer{Identity::mac(), false};
  const Phone& phone = (*phones)[*matched];
  return Bearer{Identity::phone(phone.id), now.secondsSince(phone.lastSeen) >= kLastSeenStep};
}

asio::awaitable<Identity> Store::authenticateHere(std::optional<std::string> header, std::string master, Date now) {
  auto matched = matchBearer(header, master, phones_);
  if (!matched) co_return Identity::mac();
  const Phone& phone = phones_[*matched];
  std::string id = phone.id;
  if (now.secondsSince(phone.lastSeen) >= kLastSeenStep) {
    auto next = phones_;
    next[*matched].lastSeen = now;
    writePhones(next);
  }
  co_return Identity::phone(std::move(id));
}

asio::awaitable<std::vector<PhoneSummary>> Store::listPhonesHere() {
  std::vector<PhoneSummary> out;
  out.reserve(phones_.size());
  for (const auto& p : phones_) out.push_back(PhoneSummary{p.id, p.name, p.createdAt, p.lastSeen});
  co_return out;
}

asio::awaitable<void> Store::removePhoneHere(std::string idOrName) {
  std::vector<const Phone*> taken;
  for (const auto& p : phones_)
    if (p.id == idOrName) taken.push_back(&p);
  if (taken.empty())
    for (const auto& p : phones_)
      if (p.name == idOrName) taken.push_back(&p);
  if (taken.empty()) throw ServiceError::notFound();
  if (taken.size() > 1) throw ServiceError::badRequest();
  Phone removed = *taken.front();

  auto keptDevices = devices_;
  std::erase_if(keptDevices, [&](const auto& entry) {
    const Device& d = entry.second;
    return d.phoneID ? *d.phoneID == removed.id : d.name == removed.name;
  });
  writeDevices(keptDevices);

  std::vector<Phone> keptPhones;
  for (const auto& p : phones_)
    if (p.id != removed.id) keptPhones.push_back(p);
  writePhones(keptPhones);
  co_return;
}

}  // namespace tarnwick
