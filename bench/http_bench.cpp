// A loopback server with a fixed handler for load tests: GET /v1/health answers a small JSON
// object, everything else 404. Prints "port <n>" once listening and runs until SIGINT or SIGTERM.
//   bench_http_bench [--port N] [--threads N] [--network N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "server/HTTPServer.hpp"
#include "server/IOPool.hpp"

namespace {

using namespace tarnwick;

class HealthHandler : public HTTPHandler {
 public:
  asio::awaitable<Reply> handle(HTTPRequest request) override {
    if (request.method == "GET" && request.target == "/v1/health")
      co_return Reply::answer(
          HTTPResponse::json(200, std::map<std::string, std::string>{{"name", "bench"}, {"version", "0.1.0"}}));
    co_return Reply::answer(HTTPResponse::error(ServiceError::notFound()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  size_t threads = IOPool::defaultThreads;
  HTTPServer::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0)
      port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--threads") == 0)
      threads = static_cast<size_t>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--network") == 0)
      options.networkThreads = static_cast<size_t>(std::atoi(argv[i + 1]));
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the pool's threads exist, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  IOPool pool(threads);
  HTTPServer server(pool.executor(), std::make_shared<HealthHandler>(), nullptr, port, options);
  try {
    port = server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http_bench: %s\n", e.what());
    return 1;
  }
  std::printf("port %u\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  return 0;
}
