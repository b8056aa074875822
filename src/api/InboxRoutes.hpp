#pragma once
// The inbox endpoints (ask, notify, list, read, wait, answer) and what the answer endpoint hands on to
// the services that own terminals, command runs and CI fix offers. Those services pass their
// operations in when the service is composed; until one does, its hand-off behaves as that service
// would with nothing to act on.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/RouteTable.hpp"
#include "base/Date.hpp"
#include "core/Models.hpp"

namespace tarnwick {

class Store;
class PushService;
class Presence;
class Delivery;

namespace inbox {

// The answer that opens the terminal instead of typing, and what is stored for anything typed (so
// that a typed password is never kept).
inline constexpr std::string_view kOpenTerminal = "Open the terminal";
inline constexpr std::string_view kSent = "Sent";

struct Handoffs {
  // Types bytes into a phone terminal; `secret` when the request said what is typed is hidden.
  // Absent: there are no terminals, so the terminal is gone (404).
  std::function<asio::awaitable<void>(std::string terminalID, std::string bytes, bool secret)> typeInto;
  // Lets the CI watcher act on an answer to one of its own fix offers; a refusal fails the answer.
  std::function<asio::awaitable<void>(std::string itemID, std::string answer)> ciAnswer;
  // Settles a command an agent asked to run as the developer, as the answer to item `itemID`; its
  // failure is ignored.
  std::function<asio::awaitable<void>(std::string runID, bool approve, std::string itemID)> decide;
};

}  // namespace inbox

class InboxRoutes {
 public:
  // `push` may be absent: items are then stored and nobody is notified.
  InboxRoutes(std::shared_ptr<Store> store, std::shared_ptr<PushService> push, std::shared_ptr<const Delivery> delivery,
              std::shared_ptr<const Presence> presence, inbox::Handoffs handoffs, std::shared_ptr<Clock> clock);

  void addTo(RouteTable& table);

 private:
  // Answers to a terminal's input request that are being typed right now. Two answers to one request
  // must never both reach the terminal: the second one would land at the shell prompt, typed password
  // and all, and stay in the shell's history.
  class InputClaims {
   public:
    class Claim {
     public:
      Claim(InputClaims* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
      Claim(Claim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(std::move(o.id_)) {}
      Claim(const Claim&) = delete;
      ~Claim() {
        if (owner_) owner_->release(id_);
      }

     private:
      InputClaims* owner_;
      std::string id_;
    };
    std::optional<Claim> take(const std::string& id);

   private:
    void release(const std::string& id);
    std::mutex mu_;
    std::set<std::string> ids_;
  };

  asio::awaitable<HTTPResponse> ask(RouteCall call);
  asio::awaitable<HTTPResponse> notify(RouteCall call);
  asio::awaitable<HTTPResponse> list(RouteCall call);
  asio::awaitable<HTTPResponse> read(RouteCall call);
  asio::awaitable<HTTPResponse> wait(RouteCall call);
  static asio::awaitable<HTTPResponse> waitFor(std::shared_ptr<Store> store, std::string id, double timeout);
  asio::awaitable<HTTPResponse> withdraw(RouteCall call);
  asio::awaitable<HTTPResponse> answer(RouteCall call);
  asio::awaitable<HTTPResponse> createItem(RouteCall call, Item::Kind kind);
  asio::awaitable<HTTPResponse> answerInput(std::string id, std::string answer);

  std::shared_ptr<Store> store_;
  std::shared_ptr<PushService> push_;
  std::shared_ptr<const Delivery> delivery_;
  std::shared_ptr<const Presence> presence_;
  inbox::Handoffs handoffs_;
  std::shared_ptr<Clock> clock_;
  InputClaims claims_;
};

}  // namespace tarnwick
