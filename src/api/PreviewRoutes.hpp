#pragma once
// Beside a preview on the phone: the project's preview tools, a command tool run, a page tool added,
// and notes made on the page written for an agent.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "api/RouteTable.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"

namespace tarnwick {

class Sessions;

class PreviewRoutes {
 public:
  // `executor` (the service's pool) reads a tool's output; `blocking` reads and writes the tools files
  // and the page notes; `clock` stamps the notes.
  PreviewRoutes(std::shared_ptr<Sessions> sessions, std::filesystem::path home, Executor executor, Executor blocking,
                std::shared_ptr<Clock> clock);

  void addTo(RouteTable& table);

 private:
  asio::awaitable<HTTPResponse> tools(RouteCall call);
  asio::awaitable<HTTPResponse> run(RouteCall call);
  asio::awaitable<HTTPResponse> add(RouteCall call);
  asio::awaitable<HTTPResponse> pageNotes(RouteCall call);

  std::shared_ptr<Sessions> sessions_;
  std::filesystem::path home_;
  Executor executor_;
  Executor blocking_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace tarnwick
