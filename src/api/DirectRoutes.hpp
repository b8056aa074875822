#pragma once
// The tunnel's routes (its status, a phone pinning its key, the invitation link, revoking a pinned
// key) and the routes of this computer's sign-in at the maker's account service. Both reach the
// tunnel manager through the composition's slot; without one every route but GET /v1/direct is 404.
#include <asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>

#include "api/RouteTable.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Store;
class Presence;
namespace connect {
class Direct;
class DirectSlot;
}  // namespace connect

// Removes the paired phone that a phone pairing again replaces and logs "replaced phone <first 8>";
// a failure (the phone gone meanwhile) is ignored.
asio::awaitable<void> removeReplacedPhone(std::shared_ptr<Store> store, std::shared_ptr<connect::Direct> direct,
                                          std::string phoneID);

class DirectRoutes {
 public:
  DirectRoutes(std::shared_ptr<Store> store, std::shared_ptr<const Presence> presence, std::shared_ptr<Clock> clock,
               std::string macName, std::shared_ptr<const connect::DirectSlot> direct);
  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> status(RouteCall call);
  asio::awaitable<HTTPResponse> pin(RouteCall call);
  asio::awaitable<HTTPResponse> invite(RouteCall call);
  asio::awaitable<HTTPResponse> revoke(RouteCall call);

  std::shared_ptr<Store> store_;
  std::shared_ptr<const Presence> presence_;
  std::shared_ptr<Clock> clock_;
  std::string macName_;
  std::shared_ptr<const connect::DirectSlot> direct_;
};

class DirectAccountRoutes {
 public:
  DirectAccountRoutes(std::shared_ptr<const Presence> presence, std::string macName,
                      std::shared_ptr<const connect::DirectSlot> direct);
  void addTo(RouteTable& table);

  // An account body: a JSON object of texts, anything else an empty one.
  static std::map<std::string, std::string> fields(std::string_view body);
  // Runs an account call: a refusal of the account service is 200 {"error": code}.
  static asio::awaitable<HTTPResponse> accountClause(asio::awaitable<HTTPResponse> work);

 private:
  asio::awaitable<HTTPResponse> summary(RouteCall call);
  asio::awaitable<HTTPResponse> code(RouteCall call);

  asio::awaitable<HTTPResponse> summaryHere(std::shared_ptr<connect::Direct> direct);
  asio::awaitable<HTTPResponse> codeHere(std::shared_ptr<connect::Direct> direct, std::string email);
  // The calls that change the sign-in or the account's devices, each answered with the fresh summary.
  enum class Change { verify, apple, remove, deleteAccount };
  asio::awaitable<HTTPResponse> changed(RouteCall call, Change change);
  asio::awaitable<HTTPResponse> changeHere(std::shared_ptr<connect::Direct> direct, Change change,
                                           std::map<std::string, std::string> map);
  asio::awaitable<void> confirmSignIn();
  std::shared_ptr<connect::Direct> direct() const;

  std::shared_ptr<const Presence> presence_;
  std::string macName_;
  std::shared_ptr<const connect::DirectSlot> direct_;
};

}  // namespace tarnwick
