#include "connect/DirectPairing.hpp"

#include "connect/PairingProof.hpp"
#include "core/Store.hpp"

namespace tarnwick::connect {

asio::awaitable<bool> checkDirectPairing(Store& store, std::string proof, std::string phoneKey, std::string macID,
                                         std::string nonce, Date now) {
  Store::PairingProofCheck matches = [proof, phoneKey, macID, nonce](const std::string& pendingHash) {
    return pairingProof::check(proof, pendingHash, phoneKey, macID, nonce);
  };
  bool ok = co_await store.checkPairingProof(phoneKey, std::move(matches), now);
  co_return ok;
}

}  // namespace tarnwick::connect
