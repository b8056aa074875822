#include "remote/MacClipboard.hpp"

#include "base/Actor.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick::remote {

MacClipboard::MacClipboard(std::shared_ptr<platform::ClipboardStore> store, std::shared_ptr<ScreenControl> control,
                           std::shared_ptr<Clock> clock)
    : store_(std::move(store)), control_(std::move(control)), clock_(std::move(clock)) {}

ScreenInput MacClipboard::chord(const char* key) {
  ScreenInput input;
  input.kind = "key";
  input.key = key;
  input.mods = std::vector<std::string>{"cmd"};
  return input;
}

asio::awaitable<std::optional<std::string>> MacClipboard::read() const {
  auto store = store_;
  auto job = [store] { return store->read(kLimit); };
  auto executor = store_->executor();
  auto got = co_await offload(executor, std::move(job));
  if (got.tooLong) throw ServiceError::badRequest();
  co_return got.text;
}

asio::awaitable<void> MacClipboard::write(std::string text) const {
  if (text.empty() || text.size() > kLimit) throw ServiceError::badRequest();
  auto store = store_;
  auto job = [store, text = std::move(text)] { return store->write(text); };
  auto executor = store_->executor();
  const bool taken = co_await offload(executor, std::move(job));
  if (!taken) throw ServiceError::busy();
}

asio::awaitable<std::optional<std::string>> MacClipboard::copySelection() const {
  auto store = store_;
  auto count = [store] { return store->changeCount(); };
  auto executor = store_->executor();
  const uint64_t before = co_await offload(executor, count);
  auto copy = chord("c");
  co_await control_->send(std::move(copy));
  for (int i = 0; i < kChecks; ++i) {
    co_await clock_->sleep(kCheckPause);
    const uint64_t now = co_await offload(executor, count);
    if (now != before) {
      auto text = co_await read();
      co_return text;
    }
  }
  co_return std::nullopt;
}

}  // namespace tarnwick::remote
