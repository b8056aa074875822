#include "projects/StoreBuilds.hpp"

#include <string_view>

#include "base/Date.hpp"
#include "core/Credentials.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"

namespace tarnwick {

bool StoreBuilds::secretMatches(std::string_view path, std::string_view secret) {
  constexpr std::string_view prefix = "/b/";
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  std::string_view given = rest.substr(0, rest.find('/'));
  return Credentials::equal(Credentials::hash(given), Credentials::hash(secret));
}

StoreBuilds::StoreBuilds(std::shared_ptr<Store> store, Executor blocking, std::shared_ptr<Clock> clock)
    : store_(std::move(store)),
      blocking_(std::move(blocking)),
      clock_(std::move(clock)),
      home_(store_->directory().parent_path()) {}

BuildLibrary StoreBuilds::library(const Config& config) const {
  Config used = config;
  if (auto current = Config::currentPublicURL(home_)) used.publicURL = std::move(current);
  return BuildLibrary(home_, std::move(used));
}

asio::awaitable<Item> StoreBuilds::publish(PublishRequest request, Config config) {
  std::shared_ptr<AsyncLock> lock = publishing_;
  AsyncLock::Guard turn = co_await lock->lock();
  auto work = [this, request, config] { return library(config).publish(request); };
  BuildInfo info = co_await offload(blocking_, std::move(work));
  turn.release();
  From from = From::make(Agent::script, "Tarnwick", info.app);
  std::string title = info.app + " " + info.version + " is ready";
  CreateRequest create =
      CreateRequest::make(std::move(title), request.notes, std::nullopt, std::move(from), std::nullopt, info);
  Date now = clock_->now();
  Item item = co_await store_->create(std::move(create), Item::Kind::notify, now);
  co_return item;
}

asio::awaitable<HTTPResponse> StoreBuilds::buildResponse(std::string path, Config config) {
  // A wrong secret is answered here, before any file or the pool is touched.
  if (!secretMatches(path, config.buildSecret)) throw ServiceError::notFound();
  auto work = [this, path = std::move(path), config = std::move(config)] { return library(config).response(path); };
  HTTPResponse response = co_await offload(blocking_, std::move(work));
  co_return response;
}

asio::awaitable<BuildLibrary::LocalBuild> StoreBuilds::localBuild(std::string installURL, Config config) {
  auto work = [home = home_, installURL = std::move(installURL), config = std::move(config)] {
    return BuildLibrary(home, config).localBuild(installURL);
  };
  BuildLibrary::LocalBuild build = co_await offload(blocking_, std::move(work));
  co_return build;
}

}  // namespace tarnwick
