#pragma once
// A small stand-in for the service's inbox on a loopback port: it creates items for POST /v1/ask and
// /v1/notify, lists them (GET /v1/items), answers them (POST /v1/items/<id>/answer, also with a phone
// key), holds GET /v1/items/<id>/wait until the item is answered or expired, and answers any path
// from a table the test fills instead. Every request is recorded.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.hpp"
#include "core/Models.hpp"
#include "http/HTTPRequest.hpp"
#include "http/HTTPResponse.hpp"

namespace tarnwick::test {

class FakeInbox {
 public:
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // A phone's key: lists and answers items as the phone does.
  static constexpr const char* kPhoneKey = "phone-key-for-tests";

  FakeInbox();
  ~FakeInbox();
  FakeInbox(const FakeInbox&) = delete;
  FakeInbox& operator=(const FakeInbox&) = delete;

  int port() const { return port_; }
  // A configuration that points a client at this service with its key.
  Config config() const;

  // Answers every request to `method path` (the path without its query) with this response instead.
  void answer(const std::string& method, const std::string& path, HTTPResponse response);
  // A wait is answered with the item still waiting after this long, so the client polls again.
  void holdWaitsFor(std::chrono::milliseconds hold);

  // The created items in order of creation.
  std::vector<Item> items() const;
  // Blocks until at least `count` items exist (a guard against a hung test, not a timing).
  std::vector<Item> awaitItems(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) const;
  // Blocks until at least `count` waits are being held.
  void awaitWaiters(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) const;
  void answerItem(const std::string& id, const std::string& answer);
  void expireItem(const std::string& id);

  std::vector<HTTPRequest> requests() const;

 private:
  void acceptLoop();
  void serveConnection(int fd);
  HTTPResponse route(const HTTPRequest& request);

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::vector<int> openFds_;
  std::vector<Item> items_;
  std::vector<HTTPRequest> requests_;
  std::map<std::string, HTTPResponse> answers_;
  std::optional<std::chrono::milliseconds> hold_;
  size_t waiters_ = 0;
};

}  // namespace tarnwick::test
