#include "chats/BackgroundAgents.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "agents/AgentKind.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick::backgroundAgents {

namespace fs = std::filesystem;

bool runsInBackground(const std::string& id, const fs::path& home, double limit) {
  auto program = AgentKind::of(Agent::claude).program(home);
  if (!program) return false;
  auto environment = process::currentEnvironment();
  environment["HOME"] = home.string();
  process::Child::Spec spec;
  spec.program = program->string();
  spec.args = {"agents", "--json"};
  spec.environment = std::move(environment);
  spec.pipe = process::Child::Pipe::output;

  // A private loop on this blocking thread: the output is read while the program runs, so one that
  // prints more than a pipe holds still ends, and the wait is bounded.
  asio::io_context io;
  std::shared_ptr<process::Child> child;
  try {
    child = process::Child::start(io.get_executor(), spec);
  } catch (const std::exception&) {
    return false;
  }
  // A check still running at the limit is terminated (killed when it ignores that); output that
  // something it left behind still holds open is read for a moment more, and what came by then is
  // its answer.
  std::optional<process::Child::Ending> ending;
  asio::co_spawn(io, child->endWithin(limit, 1, 0.5), [&ending](std::exception_ptr e, process::Child::Ending done) {
    if (!e) ending = std::move(done);
  });
  io.run();
  if (!ending || !ending->inTime) return false;

  auto list = json::tryParse(ending->output);
  if (!list || !list->is_array() || !fields::isListOfObjects(&*list)) return false;
  for (const json::Value* entry : fields::objectsOf(&*list))
    if (fields::textIs(*entry, "sessionId", id) && fields::textIs(*entry, "kind", "background")) return true;
  return false;
}

}  // namespace tarnwick::backgroundAgents
