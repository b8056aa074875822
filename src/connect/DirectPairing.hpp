#pragma once
// Whether a tunnel pairing proof was made with the store's pending pairing code, for this phone key,
// this computer and this offer's nonce. It runs on the store, so tunnel proofs and the API's own
// pairing share one attempt limit and one code with its failures.
#include <asio/awaitable.hpp>
#include <string>

#include "base/Date.hpp"

namespace tarnwick {
class Store;
}

namespace tarnwick::connect {

asio::awaitable<bool> checkDirectPairing(Store& store, std::string proof, std::string phoneKey, std::string macID,
                                         std::string nonce, Date now);

}  // namespace tarnwick::connect
