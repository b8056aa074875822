#pragma once
// Publishing through the service and answering the build pages. None of the copying, the manifest
// or the folder reads runs on the store's strand: they run on the blocking pool, one publish at a
// time under a lock of their own that a waiting publish holds no thread for, and only the inbox
// item of a finished publish reaches the store.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/Actor.hpp"
#include "base/AsyncLock.hpp"
#include "core/Config.hpp"
#include "core/Models.hpp"
#include "http/HTTPResponse.hpp"
#include "projects/BuildLibrary.hpp"

namespace tarnwick {

class Clock;
class Store;

class StoreBuilds {
 public:
  StoreBuilds(std::shared_ptr<Store> store, Executor blocking, std::shared_ptr<Clock> clock);

  // A fresh library for one call: the home folder is the store folder's parent, and the public
  // address is the one on disk now when there is one (a pairing while the service runs counts at
  // once), read without writing anything; the build secret stays the given configuration's.
  BuildLibrary library(const Config& config) const;

  // The build copied into place, then its "<app> <version> is ready" notification created; no item
  // when the publish fails.
  asio::awaitable<Item> publish(PublishRequest request, Config config);

  // The answer to a GET under "/b/", built on the blocking pool; a file is sent from its descriptor
  // by the connection, never read here. Readers do not wait for a publish: a build's files arrive
  // by whole-file moves, the manifest last. A wrong secret is notFound before anything else runs.
  asio::awaitable<HTTPResponse> buildResponse(std::string path, Config config);

  // The stored build behind an install link (BuildLibrary::localBuild), looked up on the blocking
  // pool with the given configuration's build secret.
  asio::awaitable<BuildLibrary::LocalBuild> localBuild(std::string installURL, Config config);

  // Whether `path` is "/b/<secret>" or below it, compared in constant time through digests.
  static bool secretMatches(std::string_view path, std::string_view secret);

 private:
  std::shared_ptr<Store> store_;
  Executor blocking_;
  std::shared_ptr<Clock> clock_;
  std::filesystem::path home_;
  // Publishes one at a time; one that waits for another waits here, not on a pool thread.
  std::shared_ptr<AsyncLock> publishing_ = std::make_shared<AsyncLock>();
};

}  // namespace tarnwick
