#include "api/ActionRoutes.hpp"
#include "api/BuildRoutes.hpp"
#include "api/ChangesRoutes.hpp"
#include "api/PreviewRoutes.hpp"
#include "api/SiteRoutes.hpp"
#include "base/Text.hpp"
#include "chats/Sessions.hpp"
#include "connect/Direct.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "projects/Actions.hpp"
#include "projects/CIWatch.hpp"
#include "projects/Sites.hpp"
#include "projects/StoreBuilds.hpp"
#include "server/Modules.hpp"

namespace tarnwick::modules {

namespace {

constexpr size_t kNoticeCharacters = 8000;

// A finished run in the inbox, pushed to the phones at once.
asio::awaitable<void> runNotice(std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                                std::shared_ptr<Clock> clock, ActionRun run) {
  std::string shown = run.state == "succeeded" ? "completed" : run.state;
  std::string title = run.name + " " + shown;
  std::string detail = run.project + " \u00b7 " + shown + "\n\n" + text::suffix(run.output, kNoticeCharacters);
  From from = From::make(Agent::script, "Tarnwick Actions", run.project);
  CreateRequest request = CreateRequest::make(std::move(title), std::move(detail), std::nullopt, std::move(from),
                                              std::nullopt, std::nullopt, run.id);
  std::optional<Item> item;
  try {
    auto created = co_await store->create(std::move(request), Item::Kind::notify, clock->now());
    item = std::move(created);
  } catch (...) {  // expected: a run whose notice the store refuses ends without one
    co_return;
  }
  if (push) co_await push->enqueue(std::move(*item), false);
}

asio::awaitable<connect::LocalBuild> tunnelBuild(LocalBuildLookup lookup, std::string installURL) {
  auto finding = lookup(std::move(installURL));
  BuildLibrary::LocalBuild found = co_await std::move(finding);
  connect::LocalBuild build;
  build.file = std::move(found.ipa);
  build.bundle = std::move(found.bundle);
  build.version = std::move(found.version);
  build.title = std::move(found.title);
  co_return build;
}

// A build relayed through the tunnel running now (it starts after the listener, and may never).
asio::awaitable<std::string> relayThroughTunnel(std::shared_ptr<const connect::DirectSlot> slot, std::string installURL,
                                                LocalBuildLookup lookup) {
  auto direct = slot ? slot->get() : nullptr;
  if (!direct) throw ServiceError::notFound();
  connect::BuildLookup found = [lookup = std::move(lookup)](std::string link) {
    return tunnelBuild(lookup, std::move(link));
  };
  auto relaying = direct->relay(std::move(installURL), std::move(found));
  std::string link = co_await std::move(relaying);
  co_return link;
}

}  // namespace

ProjectsBuilt buildProjects(const Ground& ground, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                            std::shared_ptr<Sessions> sessions) {
  ProjectsBuilt built;
  Actions::Completion completion = [store, push, clock = ground.clock](ActionRun run) {
    return runNotice(store, push, clock, std::move(run));
  };
  built.actions =
      std::make_shared<Actions>(ground.executor, ground.blocking, ground.home, std::move(completion), ground.clock);
  built.module.install<ActionRoutes>(built.actions, sessions, ground.home, ground.blocking);
  built.sites = std::make_shared<Sites>(ground.executor, ground.blocking, ground.home, ground.clock, Sites::Source{},
                                        Sites::Probe{}, ground.outbound);
  built.module.install<SiteRoutes>(built.sites, ground.config);
  built.module.install<ChangesRoutes>(sessions, ground.blocking);
  built.ci = std::make_shared<CIWatch>(ground.executor, ground.blocking, sessions, sessions, store, push, ground.home,
                                       ground.clock);
  built.module.add(loops::ciPolling, [ci = built.ci](Date now) { return ci->poll(now); });
  built.module.install<PreviewRoutes>(std::move(sessions), ground.home, ground.executor, ground.blocking, ground.clock);
  built.builds = std::make_shared<StoreBuilds>(store, ground.blocking, ground.clock);
  BuildRelay relay = [slot = std::shared_ptr<const connect::DirectSlot>(ground.direct)](std::string installURL,
                                                                                        LocalBuildLookup lookup) {
    return relayThroughTunnel(slot, std::move(installURL), std::move(lookup));
  };
  built.module.install<BuildRoutes>(built.builds, push, ground.config, std::move(relay));
  built.module.add(loops::pump, [actions = built.actions](Date now) { return actions->tickSchedules(now); });
  return built;
}

}  // namespace tarnwick::modules
