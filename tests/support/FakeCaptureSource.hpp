#pragma once
// A capture source the test drives: displays as given, starts that can be held or made to fail, and
// frames handed over when the test says. Its "capture thread" is the test's own: posted jobs wait
// in a queue until runPosted().
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/CaptureSource.hpp"

namespace tarnwick::test {

class FakeCaptureSource final : public platform::CaptureSource {
 public:
  struct Start {
    uint32_t display = 0;
    int width = 0;
    int height = 0;
  };

  std::vector<platform::Monitor> monitors() override {
    std::lock_guard lock(mu_);
    ++questions_;
    ++listings_;
    return monitors_;
  }
  // A look asks this source's questions, as a connection of its own would.
  std::unique_ptr<platform::CaptureLook> look() override {
    {
      std::lock_guard lock(mu_);
      ++looks_;
    }
    return std::make_unique<platform::SourceLook>(*this);
  }
  uint32_t mainDisplay() override { return 1; }
  bool canSee() override {
    std::lock_guard lock(mu_);
    ++questions_;
    return see_;
  }
  bool canControl() override { return true; }
  void requestAccess() override {
    std::lock_guard lock(mu_);
    ++asked_;
  }
  bool asleep(uint32_t) override {
    std::lock_guard lock(mu_);
    return asleep_;
  }
  void wake() override {
    std::lock_guard lock(mu_);
    asleep_ = false;
    ++wakes_;
  }
  std::shared_ptr<platform::CaptureStream> start(uint32_t display, int width, int height, Handlers handlers) override {
    std::unique_lock lock(mu_);
    starts_.push_back(Start{display, width, height});
    ++entered_;
    // Known from the start, so a held start's stream can be ended before start() returns.
    handlers_ = std::move(handlers);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    if (fail_) throw std::runtime_error("the display went away");
    auto stream = std::make_shared<Stream>(this);
    current_ = stream.get();
    if (frameOnStart_) {
      // A frame handed over before start() returns, as a source that captures at once may.
      auto f = std::make_shared<platform::Frame>();
      f->width = 16;
      f->height = 8;
      f->pixels.assign(16 * 8 * 3 / 2, 100);
      auto frame = handlers_.frame;
      lock.unlock();
      frame(f);
    }
    return stream;
  }
  void post(std::function<void()> job) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(job));
  }
  int64_t now() override { return 777; }

  // Test side.
  void setMonitors(std::vector<platform::Monitor> m) {
    std::lock_guard lock(mu_);
    monitors_ = std::move(m);
  }
  void setSee(bool see) {
    std::lock_guard lock(mu_);
    see_ = see;
  }
  void setAsleep(bool asleep) {
    std::lock_guard lock(mu_);
    asleep_ = asleep;
  }
  void setFrameOnStart(bool on) {
    std::lock_guard lock(mu_);
    frameOnStart_ = on;
  }
  void setFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  // Holds the next starts inside start() until release().
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  void waitEntered(int count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_ >= count; });
  }
  // A frame of the running stream, handed over on the calling thread; false with none running.
  bool deliver(int width = 16, int height = 8, uint8_t luma = 128) {
    std::function<void(platform::FrameRef)> frame;
    {
      std::lock_guard lock(mu_);
      if (!current_) return false;
      frame = handlers_.frame;
    }
    auto f = std::make_shared<platform::Frame>();
    f->width = width;
    f->height = height;
    f->pixels.assign(size_t(width) * height, luma);
    f->pixels.resize(size_t(width) * height * 3 / 2, 128);
    f->time = ++time_;
    frame(f);
    return true;
  }
  // The window system ends the running stream.
  void endStream() {
    std::function<void()> stopped;
    {
      std::lock_guard lock(mu_);
      stopped = handlers_.stopped;
      current_ = nullptr;
    }
    if (stopped) stopped();
  }
  void runPosted() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(posted_);
    }
    for (auto& job : jobs) job();
  }
  std::vector<Start> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  int wakes() {
    std::lock_guard lock(mu_);
    return wakes_;
  }
  // How often the displays were listed or the access checked.
  int questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }
  // How often the displays were listed, and how many looks (connections) were taken.
  int listings() {
    std::lock_guard lock(mu_);
    return listings_;
  }
  int looks() {
    std::lock_guard lock(mu_);
    return looks_;
  }
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  struct Stream final : platform::CaptureStream {
    explicit Stream(FakeCaptureSource* source) : source(source) {}
    void stop() override {
      std::lock_guard lock(source->mu_);
      if (stopped) return;
      stopped = true;
      ++source->stops_;
      if (source->current_ == this) source->current_ = nullptr;
    }
    FakeCaptureSource* source;
    bool stopped = false;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<platform::Monitor> monitors_;
  bool see_ = true;
  bool asleep_ = false;
  bool fail_ = false;
  bool frameOnStart_ = false;
  bool hold_ = false;
  int entered_ = 0;
  int stops_ = 0;
  int wakes_ = 0;
  int asked_ = 0;
  int questions_ = 0;
  int listings_ = 0;
  int looks_ = 0;
  int64_t time_ = 0;
  std::vector<Start> starts_;
  Stream* current_ = nullptr;
  Handlers handlers_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace tarnwick::test
