#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "base/Errors.hpp"
#include "core/ServiceError.hpp"
#include "remote/Screen.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/FakeCaptureSource.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::remote {
namespace {

using platform::Monitor;
using namespace std::chrono_literals;

Monitor monitorOf(uint32_t id, std::string name, double w, double h, bool main) {
  Monitor m;
  m.id = id;
  m.name = std::move(name);
  m.width = w;
  m.height = h;
  m.main = main;
  m.pixelWidth = w;
  m.pointWidth = w;
  return m;
}

// The service's pools in small: one thread for the idle watchers, two for blocking calls.
struct ScreenRig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  asio::thread_pool blocking{2};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<test::FakeCaptureSource> source = std::make_shared<test::FakeCaptureSource>();
  std::shared_ptr<OwnInput> own = std::make_shared<OwnInput>();
  std::shared_ptr<Screen> screen;

  ScreenRig() {
    source->setMonitors({monitorOf(7, "HDMI-1", 1280, 1024, false), monitorOf(3, "DP-1", 1920, 1080, true)});
    screen = std::make_shared<Screen>(io.get_executor(), blocking.get_executor(), clock, source, own);
  }
  ~ScreenRig() {
    screen->stop();
    screen.reset();
    work.reset();
    io.stop();
    runner.join();
    blocking.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return test::start(io.get_executor(), std::move(task)).get();
  }
  // Moves the clock on in the watcher's steps, letting each pass run.
  void pass(double seconds) {
    for (double done = 0; done < seconds; done += Screen::kIdlePass) {
      test::eventually([&] { return clock->sleepers() > 0; }, 5s);
      clock->advance(Screen::kIdlePass);
      test::eventually([&] { return clock->sleepers() > 0 || !screen->streaming(); }, 5s);
    }
  }
};

TEST(ScreenDisplays, MainFirstNamesByKindAndEmptyOnesLeftOut) {
  Monitor builtin = monitorOf(4, "", 1512, 982, false);
  builtin.builtin = true;
  std::vector<Monitor> list{monitorOf(9, "", 800, 600, false), builtin, monitorOf(2, "DP-2", 1920, 1080, true),
                            monitorOf(5, "VIRTUAL", 0, 600, false)};
  auto shown = Screen::displaysOf(list);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], (DisplayInfo{2, "DP-2", 1920, 1080, true}));
  EXPECT_EQ(shown[1], (DisplayInfo{9, "Display", 800, 600, false}));
  EXPECT_EQ(shown[2], (DisplayInfo{4, "Built-in display", 1512, 982, false}));
  EXPECT_EQ(json::encode(shown[0]), R"({"height":1080,"id":2,"main":true,"name":"DP-2","width":1920})");
}

TEST(ScreenSize, TheSizeTable) {
  Monitor retina = monitorOf(1, "", 1512, 982, true);
  retina.pixelWidth = 3024;
  retina.pointWidth = 1512;
  EXPECT_EQ(Screen::streamSize(retina), std::make_pair(1600, 1038));
  EXPECT_EQ(Screen::streamSize(monitorOf(1, "", 1920, 1080, true)), std::make_pair(1600, 900));
  EXPECT_EQ(Screen::streamSize(monitorOf(1, "", 1366, 768, true)), std::make_pair(1366, 768));
  EXPECT_EQ(Screen::streamSize(monitorOf(1, "", 1365, 767, true)), std::make_pair(1364, 766));
  EXPECT_EQ(Screen::streamSize(monitorOf(1, "", 3001, 1999, true)), std::make_pair(1600, 1064));
  Monitor modeless = monitorOf(1, "", 700, 401, true);
  modeless.pixelWidth.reset();
  modeless.pointWidth.reset();
  EXPECT_EQ(Screen::streamSize(modeless), std::make_pair(1400, 802));
}

// The width and height a JPEG declares, read back by djpeg.
std::pair<int, int> jpegSize(const std::string& bytes) {
  test::TempHome home;
  auto file = home.path() / "still.jpg";
  std::ofstream(file, std::ios::binary) << bytes;
  std::string command = "djpeg -pnm '" + file.string() + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return {-1, -1};
  char kind[3] = {};
  int w = -1, h = -1;
  if (std::fscanf(out, "%2s %d %d", kind, &w, &h) != 3) w = h = -1;
  ::pclose(out);
  return {w, h};
}

// The size heif-info reports for a HEIC file's primary image.
std::pair<int, int> heicSize(const std::string& bytes) {
  test::TempHome home;
  auto file = home.path() / "still.heic";
  std::ofstream(file, std::ios::binary) << bytes;
  std::string command = "heif-info '" + file.string() + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return {-1, -1};
  char line[512];
  int w = -1, h = -1;
  while (std::fgets(line, sizeof line, out)) {
    if (std::sscanf(line, "image: %dx%d", &w, &h) == 2) break;
  }
  ::pclose(out);
  return {w, h};
}

Image imageOf(int w, int h) {
  Image image;
  image.width = w;
  image.height = h;
  image.pixels.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = uint8_t(i * 7);
  return image;
}

TEST(ScreenEncode, ScalesDownOnlyAndKeepsTheShape) {
  Image image = imageOf(1600, 1038);
  EXPECT_EQ(jpegSize(Screen::encode(image, 1, false, 0.55)), std::make_pair(1, 1));
  EXPECT_EQ(jpegSize(Screen::encode(image, 2400, false, 0.55)), std::make_pair(1600, 1038));
  EXPECT_EQ(jpegSize(Screen::encode(image, 800, false, 0.55)), std::make_pair(800, 519));
  EXPECT_EQ(jpegSize(Screen::encode(image, 0, false, 0.55)), std::make_pair(1, 1));
  EXPECT_TRUE(Screen::encode(Image{}, 100, false, 0.55).empty());
}

TEST(ScreenEncode, HeicScalesDownOnlyToo) {
  Image image = imageOf(1600, 1038);
  EXPECT_EQ(heicSize(Screen::encode(image, 1, true, 0.55)), std::make_pair(1, 1));
  EXPECT_EQ(heicSize(Screen::encode(image, 2400, true, 0.55)), std::make_pair(1600, 1038));
  EXPECT_EQ(heicSize(Screen::encode(image, 801, true, 0.55)), std::make_pair(801, 519));
  EXPECT_TRUE(Screen::encode(Image{}, 100, true, 0.55).empty());
}

TEST(ScreenConvert, AnNv12FrameBecomesItsBitmap) {
  platform::Frame frame;
  frame.width = 4;
  frame.height = 2;
  frame.pixels.assign(8, 255);   // white in full range
  frame.pixels.resize(12, 128);  // no colour
  auto image = Screen::convert(frame);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 4);
  EXPECT_EQ(image->pixels.size(), 32u);
  EXPECT_GE(image->pixels[0], 250);
  frame.pixels.resize(5);
  EXPECT_FALSE(Screen::convert(frame));
}

TEST(ScreenFrames, NumbersGoOnAcrossASwitchAndAnIdleStop) {
  ScreenRig rig;
  // The first look starts the capture of the main display, at its size.
  auto none = rig.run(rig.screen->frame(std::nullopt, 0, 0));
  EXPECT_FALSE(none);
  ASSERT_EQ(rig.source->starts().size(), 1u);
  EXPECT_EQ(rig.source->starts()[0].display, 3u);
  EXPECT_EQ(rig.source->starts()[0].width, 1600);
  EXPECT_EQ(rig.source->starts()[0].height, 900);

  ASSERT_TRUE(rig.source->deliver());
  auto first = rig.run(rig.screen->frame(std::nullopt, 0, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 1);
  EXPECT_EQ(first->display, 3u);
  EXPECT_EQ(jpegSize(*first->bytes), std::make_pair(16, 8));
  // The same frame again is the same bytes; nothing newer is nothing.
  auto again = rig.run(rig.screen->frame(std::nullopt, 0, 0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, first->bytes);
  EXPECT_FALSE(rig.run(rig.screen->frame(std::nullopt, 1, 0)));

  // Another display switches the one stream.
  EXPECT_FALSE(rig.run(rig.screen->frame(7, 1, 0)));
  ASSERT_EQ(rig.source->starts().size(), 2u);
  EXPECT_EQ(rig.source->starts()[1].display, 7u);
  EXPECT_EQ(rig.source->starts()[1].width, 1280);
  EXPECT_EQ(rig.source->stops(), 1);
  ASSERT_TRUE(rig.source->deliver());
  auto second = rig.run(rig.screen->frame(7, 0, 0));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 2);
  EXPECT_EQ(second->display, 7u);

  // Nobody asks for 20 seconds: the stream stops; the next look starts anew and numbering goes on.
  rig.pass(20);
  ASSERT_TRUE(test::eventually([&] { return !rig.screen->streaming(); }, 5s));
  // The stop itself runs on the blocking pool once the stream is out.
  EXPECT_TRUE(test::eventually([&] { return rig.source->stops() == 2; }, 5s));
  EXPECT_FALSE(rig.run(rig.screen->frame(7, 0, 0)));
  ASSERT_TRUE(rig.source->deliver());
  auto third = rig.run(rig.screen->frame(7, 0, 0));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->seq, 3);
}

TEST(ScreenFrames, AFrameHandedOverWhileTheStartReturnsIsKept) {
  ScreenRig rig;
  rig.source->setFrameOnStart(true);
  auto first = rig.run(rig.screen->frame(std::nullopt, 0, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 1);
  EXPECT_EQ(first->display, 3u);
}

TEST(ScreenFrames, AnUnknownDisplayCapturesTheMainOne) {
  ScreenRig rig;
  EXPECT_FALSE(rig.run(rig.screen->frame(12345, 0, 0)));
  ASSERT_TRUE(rig.source->deliver());
  auto still = rig.run(rig.screen->frame(12345, 0, 0));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->display, 3u);
}

TEST(ScreenFrames, AWaitEndsWhenAFrameComes) {
  ScreenRig rig;
  EXPECT_FALSE(rig.run(rig.screen->image(std::nullopt, 0, 0)));
  auto waiting = test::start(rig.io.get_executor(), rig.screen->image(std::nullopt, 0, 2));
  ASSERT_TRUE(test::eventually([&] { return rig.clock->sleepers() > 0; }, 5s));
  ASSERT_TRUE(rig.source->deliver());
  // The frame wakes the wait; the clock moving on in small steps changes nothing.
  while (waiting.wait_for(1ms) != std::future_status::ready) rig.clock->advance(0.008);
  auto still = waiting.get();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->seq, 1);
  EXPECT_EQ(still->image->width, 16);
}

TEST(ScreenFrames, AFailedStartFailsItsStarterAndTheOtherSeesNothing) {
  ScreenRig rig;
  rig.source->hold();
  rig.source->setFail(true);
  auto starter = test::start(rig.io.get_executor(), rig.screen->frame(std::nullopt, 0, 0));
  rig.source->waitEntered(1);
  // A start is under way: the second does not start another and finds no frame.
  EXPECT_FALSE(rig.run(rig.screen->frame(std::nullopt, 0, 0)));
  EXPECT_EQ(rig.source->starts().size(), 1u);
  rig.source->release();
  EXPECT_THROW(starter.get(), std::runtime_error);
  EXPECT_FALSE(rig.screen->streaming());
  // The next request starts anew.
  rig.source->setFail(false);
  EXPECT_FALSE(rig.run(rig.screen->frame(std::nullopt, 0, 0)));
  EXPECT_EQ(rig.source->starts().size(), 2u);
  EXPECT_TRUE(rig.screen->streaming());
}

TEST(ScreenFrames, APollThatJoinedAFailedStartFailsWithTheClockStandingStill) {
  ScreenRig rig;
  rig.source->hold();
  rig.source->setFail(true);
  auto starter = test::start(rig.io.get_executor(), rig.screen->frame(std::nullopt, 0, 0));
  rig.source->waitEntered(1);
  // A poll that joins the start under way and waits for its frames.
  auto joined = test::start(rig.io.get_executor(), rig.screen->frame(std::nullopt, 0, 5));
  ASSERT_TRUE(test::eventually([&] { return rig.clock->sleepers() >= 1; }, 5s));
  rig.source->release();
  EXPECT_THROW(starter.get(), std::runtime_error);
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(joined.get(), std::runtime_error);
  EXPECT_EQ(rig.source->starts().size(), 1u);
}

TEST(ScreenFrames, AFrameWakesAWaitWithoutWaitingForTheNextLook) {
  ScreenRig rig;
  EXPECT_FALSE(rig.run(rig.screen->image(std::nullopt, 0, 0)));
  auto waiting = test::start(rig.io.get_executor(), rig.screen->image(std::nullopt, 0, 2));
  // The idle watcher's nap and the wait's.
  ASSERT_TRUE(test::eventually([&] { return rig.clock->sleepers() >= 2; }, 5s));
  ASSERT_TRUE(rig.source->deliver());
  // The clock stands still: only the frame's signal can end the nap.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto still = waiting.get();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->seq, 1);
}

TEST(ScreenFrames, PollsOfARunningCaptureAskTheWindowSystemNothing) {
  ScreenRig rig;
  EXPECT_FALSE(rig.run(rig.screen->frame(std::nullopt, 0, 0)));
  ASSERT_TRUE(rig.source->deliver());
  const int asked = rig.source->questions();
  for (int i = 0; i < 3; ++i) {
    auto still = rig.run(rig.screen->frame(std::nullopt, 0, 0));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->display, 3u);
    EXPECT_TRUE(rig.run(rig.screen->frame(3, 0, 0)));
  }
  EXPECT_EQ(rig.source->questions(), asked);
  // Another display is a switch, checked as a first poll is.
  EXPECT_FALSE(rig.run(rig.screen->frame(7, 1, 0)));
  EXPECT_GT(rig.source->questions(), asked);
  EXPECT_EQ(rig.source->starts().size(), 2u);
}

TEST(ScreenFrames, AStreamEndedUnderAWaitFailsItAndTheNextRequestStartsAnew) {
  ScreenRig rig;
  ASSERT_TRUE(rig.run(rig.screen->image(std::nullopt, 0, 0)) == std::nullopt);
  ASSERT_TRUE(rig.source->deliver());
  auto waiting = test::start(rig.io.get_executor(), rig.screen->image(std::nullopt, 1, 5));
  // The idle watcher's nap and the wait's look.
  ASSERT_TRUE(test::eventually([&] { return rig.clock->sleepers() >= 2; }, 5s));
  rig.source->endStream();
  while (waiting.wait_for(1ms) != std::future_status::ready) rig.clock->advance(0.008);
  EXPECT_THROW(waiting.get(), std::runtime_error);
  EXPECT_EQ(rig.source->starts().size(), 1u);
  EXPECT_FALSE(rig.run(rig.screen->image(std::nullopt, 1, 0)));
  EXPECT_EQ(rig.source->starts().size(), 2u);
  ASSERT_TRUE(rig.source->deliver());
  auto next = rig.run(rig.screen->image(std::nullopt, 1, 0));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 2);
}

TEST(ScreenFrames, AStreamEndedUnderAWaitWakesItWithTheClockStandingStill) {
  ScreenRig rig;
  ASSERT_TRUE(rig.run(rig.screen->frame(std::nullopt, 0, 0)) == std::nullopt);
  auto waiting = test::start(rig.io.get_executor(), rig.screen->frame(std::nullopt, 0, 5));
  ASSERT_TRUE(test::eventually([&] { return rig.clock->sleepers() >= 2; }, 5s));
  rig.source->endStream();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(waiting.get(), std::runtime_error);
}

TEST(ScreenFrames, ACancelledWaitEndsWithTheClockStandingStill) {
  ScreenRig rig;
  ASSERT_TRUE(rig.run(rig.screen->frame(std::nullopt, 0, 0)) == std::nullopt);
  // The request's own cancellation, as the server's drain or a closed connection sends it.
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> outcome;
  auto ended = outcome.get_future();
  auto done = [&outcome](std::exception_ptr e, std::optional<Jpeg>) { outcome.set_value(e); };
  asio::co_spawn(rig.io.get_executor(), rig.screen->frame(std::nullopt, 0, 10),
                 asio::bind_cancellation_slot(cancel.slot(), std::move(done)));
  ASSERT_TRUE(test::eventually([&] { return rig.clock->sleepers() >= 2; }, 5s));
  asio::post(rig.io.get_executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  auto error = ended.get();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), Cancelled);
}

TEST(ScreenFrames, AStreamEndedByTheWindowSystemLetsItsEncodersGo) {
  ScreenRig rig;
  ASSERT_TRUE(rig.run(rig.screen->frame(std::nullopt, 0, 0)) == std::nullopt);
  ASSERT_TRUE(rig.source->deliver());
  ASSERT_TRUE(rig.run(rig.screen->frame(std::nullopt, 0, 0)));
  EXPECT_EQ(rig.screen->encodersKept(), 1u);
  rig.source->endStream();
  EXPECT_EQ(rig.screen->encodersKept(), 0u);
}

TEST(ScreenFrames, APollWithoutAStreamLooksOnceAndListsOnce) {
  ScreenRig rig;
  EXPECT_FALSE(rig.run(rig.screen->frame(std::nullopt, 0, 0)));
  EXPECT_EQ(rig.source->looks(), 1);
  EXPECT_EQ(rig.source->listings(), 1);
  // Access and the list: one question each.
  EXPECT_EQ(rig.source->questions(), 2);
  ASSERT_EQ(rig.source->starts().size(), 1u);
  // A switch is a poll without a stream of its display: the same again.
  EXPECT_FALSE(rig.run(rig.screen->frame(7, 0, 0)));
  EXPECT_EQ(rig.source->looks(), 2);
  EXPECT_EQ(rig.source->listings(), 2);
  EXPECT_EQ(rig.source->starts().size(), 2u);
}

TEST(ScreenFrames, AStartOfAnotherDisplayWaitsForTheOneUnderWay) {
  ScreenRig rig;
  rig.source->hold();
  auto first = test::start(rig.io.get_executor(), rig.screen->frame(3, 0, 0));
  rig.source->waitEntered(1);
  // Display 7 while 3 is being started: the poll does not return before its own stream exists.
  auto second = test::start(rig.io.get_executor(), rig.screen->frame(7, 0, 0));
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  rig.source->release();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  ASSERT_EQ(rig.source->starts().size(), 2u);
  EXPECT_EQ(rig.source->starts()[1].display, 7u);
  EXPECT_EQ(rig.screen->streaming(), 7u);
  ASSERT_TRUE(rig.source->deliver());
  auto still = rig.run(rig.screen->frame(7, 0, 0));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->display, 7u);
}

TEST(ScreenFrames, AStartThatOutlivesTheStopIsNotInstalled) {
  ScreenRig rig;
  rig.source->hold();
  auto starter = test::start(rig.io.get_executor(), rig.screen->frame(std::nullopt, 0, 0));
  rig.source->waitEntered(1);
  rig.screen->stop();
  rig.source->release();
  EXPECT_THROW(starter.get(), std::runtime_error);
  EXPECT_FALSE(rig.screen->streaming());
  EXPECT_EQ(rig.source->stops(), 1);
}

// The polls' answers, each frame 1 in the very same bytes (one encoding): those bytes; none, after a
// failure, when a poll did not end or got no frame.
std::shared_ptr<const std::string> oneEncodingOf(std::vector<std::future<std::optional<Jpeg>>>& polls) {
  std::shared_ptr<const std::string> bytes;
  for (auto& poll : polls) {
    if (poll.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a poll did not end";
      return nullptr;
    }
    auto still = poll.get();
    if (!still) {
      ADD_FAILURE() << "a poll got no frame";
      return nullptr;
    }
    EXPECT_EQ(still->seq, 1);
    if (!bytes) bytes = still->bytes;
    EXPECT_EQ(still->bytes, bytes);
  }
  return bytes;
}

TEST(ScreenFrames, FiftyPollersShareOneEncoding) {
  ScreenRig rig;
  EXPECT_FALSE(rig.run(rig.screen->frame(std::nullopt, 0, 0)));
  std::vector<std::future<std::optional<Jpeg>>> polls;
  for (int i = 0; i < 50; ++i) polls.push_back(test::start(rig.io.get_executor(), rig.screen->frame(3, 0, 5)));
  // Every poll waits (the idle watcher naps too), woken by the one frame.
  ASSERT_TRUE(test::eventually([&] { return rig.clock->sleepers() >= 51; }, 10s));
  ASSERT_TRUE(rig.source->deliver());
  auto bytes = oneEncodingOf(polls);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(jpegSize(*bytes), std::make_pair(16, 8));
}

// Pollers on several network threads, and a bitmap wait beside them: each thread's JPEG polls are
// woken on that thread once the one encoding is done, and the bitmap wait by the frame itself.
TEST(ScreenFrames, PollersOnSeveralThreadsAndABitmapWaitAllGetTheFrame) {
  ScreenRig rig;
  EXPECT_FALSE(rig.run(rig.screen->frame(std::nullopt, 0, 0)));
  std::vector<std::unique_ptr<asio::io_context>> threads;
  std::vector<std::thread> runners;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
  for (int t = 0; t < 3; ++t) {
    threads.push_back(std::make_unique<asio::io_context>());
    works.push_back(asio::make_work_guard(*threads.back()));
    runners.emplace_back([io = threads.back().get()] { io->run(); });
  }
  std::vector<std::future<std::optional<Jpeg>>> polls;
  for (int i = 0; i < 30; ++i) polls.push_back(test::start(threads[i % 3]->get_executor(), rig.screen->frame(3, 0, 5)));
  auto bitmap = test::start(rig.io.get_executor(), rig.screen->image(3, 0, 5));
  ASSERT_TRUE(test::eventually([&] { return rig.clock->sleepers() >= 32; }, 10s));
  ASSERT_TRUE(rig.source->deliver());
  auto bytes = oneEncodingOf(polls);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bitmap.wait_for(10s), std::future_status::ready);
  auto image = bitmap.get();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->seq, 1);
  // A poll after the frame finds its JPEG made.
  auto later = rig.run(rig.screen->frame(3, 0, 0));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->bytes, bytes);
  works.clear();
  for (auto& r : runners) r.join();
}

TEST(ScreenFrames, WithoutAccessNothingStarts) {
  ScreenRig rig;
  rig.source->setSee(false);
  try {
    rig.run(rig.screen->frame(std::nullopt, 0, 0));
    FAIL() << "no refusal";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ServiceError::Kind::needsPermission);
  }
  EXPECT_TRUE(rig.source->starts().empty());
  auto state = rig.run(rig.screen->state());
  EXPECT_FALSE(state.canSee);
  EXPECT_TRUE(state.tapEvents);
  ASSERT_EQ(state.displays.size(), 2u);
  EXPECT_EQ(state.displays[0].id, 3u);
  auto asked = rig.run(rig.screen->requestAccess());
  EXPECT_EQ(rig.source->asked(), 1);
  EXPECT_FALSE(asked.canSee);
}

TEST(ScreenFrames, ASleepingDisplayIsWokenAndTheWakeStamped) {
  ScreenRig rig;
  rig.source->setAsleep(true);
  EXPECT_GT(rig.own->since(rig.clock->now()), 1e6);
  EXPECT_FALSE(rig.run(rig.screen->frame(std::nullopt, 0, 0)));
  EXPECT_EQ(rig.source->wakes(), 1);
  EXPECT_EQ(rig.own->since(rig.clock->now()), 0);
}

TEST(ScreenIdle, StopsBetween15And20SecondsAfterTheLastLook) {
  ScreenRig rig;
  EXPECT_FALSE(rig.run(rig.screen->frame(std::nullopt, 0, 0)));
  rig.pass(15);
  EXPECT_TRUE(rig.screen->streaming());
  rig.pass(5);
  ASSERT_TRUE(test::eventually([&] { return !rig.screen->streaming(); }, 5s));
  EXPECT_TRUE(test::eventually([&] { return rig.source->stops() == 1; }, 5s));
}

TEST(ScreenIdle, NeverWhileASinkIsRegistered) {
  ScreenRig rig;
  std::atomic<int> calls{0};
  auto watching = rig.run(rig.screen->watch(std::nullopt, [&](platform::FrameRef, int64_t) { ++calls; }));
  EXPECT_EQ(watching.display, 3u);
  rig.pass(60);
  EXPECT_TRUE(rig.screen->streaming());
  ASSERT_TRUE(rig.source->deliver());
  EXPECT_EQ(calls, 1);
  rig.screen->unwatch(watching.id);
  rig.pass(20);
  ASSERT_TRUE(test::eventually([&] { return !rig.screen->streaming(); }, 5s));
}

TEST(ScreenWatch, TheFirstCallComesOnTheCaptureThreadWithTheHeldFrame) {
  ScreenRig rig;
  EXPECT_FALSE(rig.run(rig.screen->frame(std::nullopt, 0, 0)));
  ASSERT_TRUE(rig.source->deliver());
  std::vector<int64_t> times;
  auto watching = rig.run(rig.screen->watch(3, [&](platform::FrameRef f, int64_t t) {
    EXPECT_EQ(f->width, 16);
    times.push_back(t);
  }));
  EXPECT_TRUE(times.empty());
  rig.source->runPosted();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0], 777);
  // Frames of the stream follow with their own times; a watcher of another display gets none.
  std::atomic<int> other{0};
  auto elsewhere = rig.run(rig.screen->watch(7, [&](platform::FrameRef, int64_t) { ++other; }));
  EXPECT_EQ(elsewhere.display, 7u);
  ASSERT_TRUE(rig.source->deliver());
  rig.source->runPosted();
  EXPECT_EQ(other, 1);  // its stream's frame
  rig.screen->unwatch(watching.id);
  rig.screen->unwatch("no such watcher");
}

TEST(ScreenWatch, AStreamThatEndsUnderItsWatchersIsStartedAgain) {
  ScreenRig rig;
  auto watching = rig.run(rig.screen->watch(7, [](platform::FrameRef, int64_t) {}));
  ASSERT_EQ(rig.source->starts().size(), 1u);
  rig.source->endStream();
  EXPECT_FALSE(rig.screen->streaming());
  rig.pass(5);
  ASSERT_TRUE(test::eventually([&] { return rig.source->starts().size() == 2; }, 5s));
  EXPECT_EQ(rig.source->starts()[1].display, 7u);
  ASSERT_TRUE(test::eventually([&] { return rig.screen->streaming() == 7u; }, 5s));
  rig.screen->unwatch(watching.id);
}

TEST(ScreenWatch, AStreamEndedWhileItStartsFailsTheWatch) {
  ScreenRig rig;
  rig.source->hold();
  auto watching = test::start(rig.io.get_executor(), rig.screen->watch(3, [](platform::FrameRef, int64_t) {}));
  rig.source->waitEntered(1);
  // The window system ends the stream before its start has returned.
  rig.source->endStream();
  rig.source->release();
  EXPECT_THROW(watching.get(), std::runtime_error);
  EXPECT_FALSE(rig.screen->streaming());
  EXPECT_EQ(rig.source->stops(), 1);
}

TEST(OwnInputTime, SinceTheLastNote) {
  OwnInput own;
  Date t = Date::fromSeconds(1'800'000'000);
  EXPECT_GT(own.since(t), 1e9);
  own.note(t);
  EXPECT_EQ(own.since(t.addingSeconds(3)), 3);
}

}  // namespace
}  // namespace tarnwick::remote
