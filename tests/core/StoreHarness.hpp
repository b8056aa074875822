#pragma once
// A store in a temporary HOME, driven by a manual clock on a private io_context.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/FileSeal.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {

// The sender of the store tests' items unless a test names another: a script of the project "site".
inline From sender(Agent agent = Agent::script, std::string name = "A script", std::string project = "site") {
  return From{agent, std::move(name), std::move(project), std::nullopt};
}

inline CreateRequest request(std::string title = "Deploy?", std::optional<double> timeout = std::nullopt,
                             std::optional<std::vector<std::string>> options = std::nullopt) {
  CreateRequest r;
  r.title = std::move(title);
  r.from = sender();
  r.timeoutSec = timeout;
  r.options = std::move(options);
  return r;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSeal::setKeyProvider([] { return std::optional<FileSeal::Key>(FileSeal::Key{std::string(32, 'k'), false}); });
    FileSeal::setClock(clock);
    writer = StoreWriter::standard();
    wrap();
  }
  // Writes the same files without flushing them to the disk, for tests that make hundreds of items.
  void skipDiskFlushes() {
    auto plain = [](const std::filesystem::path& p, std::string_view bytes, mode_t, bool append) {
      std::ofstream(p, append ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    writer.replace = [plain](const std::filesystem::path& p, std::string_view b, mode_t m) { plain(p, b, m, false); };
    writer.append = [plain](const std::filesystem::path& p, std::string_view b, mode_t m) { plain(p, b, m, true); };
    wrap();
  }
  void wrap() {
    // Writes to a file named in `failing` throw, as a full disk would.
    auto inner = writer;
    auto guard = [this](StoreWriter::Write w) {
      return [this, w](const std::filesystem::path& p, std::string_view bytes, mode_t mode) {
        if (failing.count(p.filename().string())) throw std::runtime_error("disk full: " + p.string());
        w(p, bytes, mode);
      };
    };
    writer.replace = guard(inner.replace);
    writer.append = guard(inner.append);
    writer.replaceSealed = guard(inner.replaceSealed);
  }
  void TearDown() override {
    store.reset();
    FileSeal::setKeyProvider(nullptr);
    FileSeal::setClock(nullptr);
  }

  Store& open() {
    store.reset();
    StoreOptions options{clock, writer, origin};
    options.itemBytes = itemBytes;
    store = std::make_unique<Store>(io.get_executor(), home.path(), std::move(options));
    return *store;
  }

  // Runs one operation to its end; everything it awaits must be ready without real time passing.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = start(std::move(op));
    return finish(f);
  }
  // The outcome is handed over on `io` itself, so an operation that finishes within settle() is ready
  // when it returns (asio's use_future would hand it over from the system executor's own thread).
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    auto f = test::start(io.get_executor(), std::move(op));
    settle();
    return f;
  }
  template <class T>
  T finish(std::future<T>& f) {
    settle();
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      throw std::logic_error("the operation is still suspended");
    return f.get();
  }
  template <class T>
  bool ready(std::future<T>& f) {
    settle();
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  void settle() {
    for (int i = 0; i < 100; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  void advance(double seconds) {
    clock->advance(seconds);
    settle();
  }

  std::string state(const char* name) const {
    auto bytes = std::filesystem::exists(home.state() / name) ? home.readFile(std::filesystem::path(".tarnwick") / name)
                                                              : std::string();
    return bytes;
  }
  mode_t mode(const char* name) const {
    struct stat st {};
    if (::stat((home.state() / name).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  static Date at(const char* iso) { return *Date::parseIso(iso); }

  TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at("2026-03-01T12:00:00Z"));
  std::set<std::string> failing;
  StoreWriter writer;
  std::string origin = "https://relay.example.test";
  size_t itemBytes = StoreOptions::kItemBytes;
  std::unique_ptr<Store> store;
};

// The ServiceError kind an operation fails with, or nothing when it does not fail with one.
template <class F>
std::optional<ServiceError::Kind> errorOf(F&& f) {
  try {
    f();
  } catch (const ServiceError& e) {
    return e.kind();
  }
  return std::nullopt;
}

}  // namespace tarnwick::test
