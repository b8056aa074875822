#pragma once
// The client of the account half of the maker's service: sign-in by e-mailed code or Apple, the
// account summary, TURN relays, and removing devices or the account. Every call but requestCode is
// signed exactly as the signaling requests are (through its own SignalingClient). Stateless.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"
#include "base/Json.hpp"
#include "connect/AccountError.hpp"
#include "connect/AccountSummary.hpp"
#include "connect/ConnectDefaults.hpp"
#include "connect/SignalingClient.hpp"

namespace tarnwick::connect {

class AccountClient {
 public:
  static constexpr std::string_view defaultBase = kDefaultServiceBase;
  static constexpr std::chrono::milliseconds kTimeout{20'000};

  // `timeout` limits the time without a byte moving on each call.
  AccountClient(std::string base, std::shared_ptr<const DeviceIdentity> identity, Executor blocking,
                std::chrono::milliseconds timeout = kTimeout, std::optional<CancelToken> stop = std::nullopt);

  const SignalingClient& signer() const { return signer_; }

  asio::awaitable<void> requestCode(std::string email) const;
  asio::awaitable<AccountSummary> verify(std::string email, std::string code, std::string kind, std::string name) const;
  asio::awaitable<AccountSummary> signInWithApple(std::string identityToken, std::string kind, std::string name) const;
  asio::awaitable<AccountSummary> me() const;
  // ICE server texts of the usable TURN relays; an answer without any gives an empty list.
  asio::awaitable<std::vector<std::string>> turn() const;
  // Both refuse a device id that is not 32 lower-case hex characters with ServiceError::badRequest,
  // before anything is sent: the id goes into the path unescaped.
  asio::awaitable<void> rename(std::string device, std::string name) const;
  asio::awaitable<void> remove(std::string device) const;
  asio::awaitable<void> deleteAccount() const;

  // One call: the body of a 2xx answer; otherwise AccountError::from the answer's "error" string
  // (empty when there is none) and its status. Transport failures pass unchanged.
  asio::awaitable<std::string> call(std::string method, std::string path, std::optional<json::Value> body,
                                    bool sign) const;

  // The relay list of a `turn` answer (throws DecodeError when it is not JSON).
  static std::vector<std::string> relayServers(std::string_view answer);
  static bool isDeviceId(std::string_view id);

 private:
  SignalingClient signer_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarnwick::connect
