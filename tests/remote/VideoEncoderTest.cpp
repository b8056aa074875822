// The video encoder's own rules over a scripted session, and over libx264 itself: Annex-B from
// length-prefixed units, the parameter sets before key frames, forced keys that survive a failed
// encode, new sizes, the 2-frame window, and the live headers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/ScreenSocket.hpp"
#include "remote/VideoEncoder.hpp"

namespace tarnwick::remote {
namespace {

using namespace std::chrono_literals;

platform::FrameRef frameOf(int w, int h, uint8_t shade = 16) {
  auto f = std::make_shared<platform::Frame>();
  f->width = w;
  f->height = h;
  f->pixels.assign(size_t(w) * h * 3 / 2, shade);
  return f;
}

struct Out {
  std::string unit;
  bool key;
  uint64_t micros;
};

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Out> out;
  VideoEncoder::Output output() {
    return [this](std::string u, bool k, uint64_t m) {
      std::lock_guard l(mu);
      out.push_back({std::move(u), k, m});
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return out.size() >= n; });
  }
};

// A session that answers from a script: each encode's key request is recorded; failures on demand;
// an optional gate holds encode until opened.
struct Script {
  std::mutex mu;
  std::vector<bool> keys;
  std::vector<std::pair<int, int>> opened;
  int failNext = 0;
  bool gated = false;
  std::condition_variable gate;
};

class ScriptedSession final : public platform::H264Session {
 public:
  ScriptedSession(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  const std::string& sps() const override { return sps_; }
  const std::string& pps() const override { return pps_; }
  std::optional<Unit> encode(const uint8_t*, int64_t time, bool key) override {
    std::unique_lock l(s_->mu);
    s_->gate.wait(l, [&] { return !s_->gated; });
    s_->keys.push_back(key);
    if (s_->failNext > 0) {
      --s_->failNext;
      return std::nullopt;
    }
    return Unit{std::string("\0\0\0\2\x65\x01", 6), key, time};
  }
  std::optional<Unit> flush() override { return std::nullopt; }

 private:
  std::shared_ptr<Script> s_;
  std::string sps_ = "\x67S";
  std::string pps_ = "\x68P";
};

VideoEncoder::Opener scripted(std::shared_ptr<Script> s) {
  return [s](int w, int h, int) -> std::unique_ptr<platform::H264Session> {
    std::lock_guard l(s->mu);
    s->opened.push_back({w, h});
    return std::make_unique<ScriptedSession>(s);
  };
}

TEST(VideoEncoder, AnnexBFromLengthPrefixedUnits) {
  const std::string two = std::string("\0\0\0\5", 4) + "abcde" + std::string("\0\0\0\3", 4) + "xyz";
  const std::string start("\0\0\0\1", 4);
  struct Row {
    const char* name;
    std::string units;
    bool key;
    std::optional<std::string> expected;
  };
  std::vector<Row> rows = {
      {"two units", two, false, start + "abcde" + start + "xyz"},
      {"a key frame gets the parameter sets first", two, true,
       start + "S" + start + "P" + start + "abcde" + start + "xyz"},
      {"trailing bytes are ignored", two + "\1\2", false, start + "abcde" + start + "xyz"},
      {"a zero length drops the frame", std::string("\0\0\0\0abc", 7), false, std::nullopt},
      {"a length past the end drops the frame",
       std::string("\0\0\0\x09"
                   "abc",
                   7),
       false, std::nullopt},
      {"nothing", "", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VideoEncoder::annexB(row.units, row.key, "S", "P"), row.expected);
  }
  EXPECT_EQ(VideoEncoder::annexB(two, true, "", "P"), start + "P" + start + "abcde" + start + "xyz");
  EXPECT_EQ(VideoEncoder::micros(0), 0u);
  EXPECT_EQ(VideoEncoder::micros(-5), 0u);
  EXPECT_EQ(VideoEncoder::micros(1'500'000), 1'500'000u);
}

TEST(VideoEncoder, KeyFramesAtTheStartAfterAFailureAndForANewSize) {
  auto script = std::make_shared<Script>();
  Recorder rec;
  VideoEncoder encoder(4'000'000, rec.output(), scripted(script));
  auto feed = [&](int w, int h, int64_t t) {
    for (int i = 0; i < 500 && encoder.inFlight() > 0; ++i) std::this_thread::sleep_for(2ms);
    encoder.encode(frameOf(w, h), t);
    for (int i = 0; i < 500 && encoder.inFlight() > 0; ++i) std::this_thread::sleep_for(2ms);
  };
  feed(64, 32, 1'000);
  feed(64, 32, 2'000);
  encoder.forceKey();
  {
    std::lock_guard l(script->mu);
    script->failNext = 1;
  }
  feed(64, 32, 3'000);  // fails: the key request stays
  feed(64, 32, 4'000);
  feed(64, 32, 5'000);
  feed(64, 32, 4'100'000);  // 4 s of frame time after the last key frame
  feed(32, 16, 4'200'000);  // a new size: a new session, a key frame
  std::lock_guard l(script->mu);
  EXPECT_EQ(script->keys, (std::vector<bool>{true, false, true, true, false, true, true}));
  EXPECT_EQ(script->opened, (std::vector<std::pair<int, int>>{{64, 32}, {32, 16}}));
  std::lock_guard r(rec.mu);
  ASSERT_EQ(rec.out.size(), 6u);
  EXPECT_EQ(rec.out[0].unit, std::string("\0\0\0\1\x67S\0\0\0\1\x68P\0\0\0\1\x65\x01", 18));
  EXPECT_TRUE(rec.out[0].key);
  EXPECT_EQ(rec.out[1].unit, std::string("\0\0\0\1\x65\x01", 6));
  EXPECT_EQ(rec.out[1].micros, 2'000u);
}

TEST(VideoEncoder, AThirdFrameWhileTwoAreInFlightIsDropped) {
  auto script = std::make_shared<Script>();
  script->gated = true;
  Recorder rec;
  VideoEncoder encoder(4'000'000, rec.output(), scripted(script));
  for (int i = 1; i <= 5; ++i) encoder.encode(frameOf(16, 16), i * 1000);
  EXPECT_EQ(encoder.inFlight(), 2);
  {
    std::lock_guard l(script->mu);
    script->gated = false;
  }
  script->gate.notify_all();
  ASSERT_TRUE(rec.waitFor(2));
  for (int i = 0; i < 500 && encoder.inFlight() > 0; ++i) std::this_thread::sleep_for(2ms);
  encoder.encode(frameOf(16, 16), 9000);
  ASSERT_TRUE(rec.waitFor(3));
  std::lock_guard r(rec.mu);
  EXPECT_EQ(rec.out[0].micros, 1000u);
  EXPECT_EQ(rec.out[1].micros, 2000u);
  EXPECT_EQ(rec.out[2].micros, 9000u);
}

// libx264 itself: the first unit is a key frame with SPS and PPS, and "key" is honoured.
TEST(VideoEncoder, Libx264GivesAnnexBKeyFrames) {
  Recorder rec;
  VideoEncoder encoder(4'000'000, rec.output());
  for (int i = 0; i < 6; ++i) {
    if (i == 4) encoder.forceKey();
    for (int k = 0; k < 1000 && encoder.inFlight() > 0; ++k) std::this_thread::sleep_for(2ms);
    encoder.encode(frameOf(320, 180, static_cast<uint8_t>(20 * i)), 1'000'000 + i * 16'667);
    ASSERT_TRUE(rec.waitFor(size_t(i + 1))) << "libx264 gave no frame (is it installed? scripts/setup)";
  }
  std::lock_guard r(rec.mu);
  ASSERT_EQ(rec.out.size(), 6u);
  EXPECT_TRUE(rec.out[0].key);
  EXPECT_EQ(rec.out[0].unit.substr(0, 5), std::string("\0\0\0\1\x67", 5));
  EXPECT_FALSE(rec.out[1].key);
  EXPECT_TRUE(rec.out[4].key);
  EXPECT_EQ(rec.out[5].micros, uint64_t(1'000'000 + 5 * 16'667));
}

TEST(ScreenSocket, HeadersAndDisplayIds) {
  EXPECT_EQ(ScreenSocket::stillHeader(7, 0x01020304, 0.5f, 1.0f),
            std::string("\0\0\0\x07\x01\x02\x03\x04\x3f\x00\x00\x00\x3f\x80\x00\x00", 16));
  auto video = ScreenSocket::videoHeader(true, 3, 9, 0.0f, 0.25f, 1'500'000);
  EXPECT_EQ(video, std::string("\x02\x01\0\0\0\x03\0\0\0\x09\0\0\0\0\x3e\x80\0\0\0\0\0\0\0\x16\xe3\x60", 26));
  struct Row {
    json::Value v;
    std::optional<uint32_t> id;
  };
  std::vector<Row> rows = {{json::Value(2), 2u},
                           {json::Value(2.5), std::nullopt},
                           {json::Value(-1), std::nullopt},
                           {json::Value(4294967295.0), 4294967295u},
                           {json::Value(4294967296.0), std::nullopt},
                           {json::Value(1e308), std::nullopt},
                           {json::Value("2"), std::nullopt},
                           {json::Value(true), std::nullopt}};
  for (const auto& row : rows) EXPECT_EQ(ScreenSocket::displayId(&row.v), row.id) << row.v.dump();
  PointerWatch::Reading r;
  r.displays = {{.id = 1, .x = 0, .y = 0, .width = 100, .height = 50, .main = true},
                {.id = 2, .x = 100, .y = 0, .width = 200, .height = 100, .main = false}};
  EXPECT_EQ(PointerWatch::fractions(r, 1), (std::pair<float, float>{0.5f, 0.5f}));
  r.pointer = platform::InputPoint{150, 25};
  EXPECT_EQ(PointerWatch::fractions(r, 2), (std::pair<float, float>{0.25f, 0.25f}));
  EXPECT_EQ(PointerWatch::fractions(r, 1), (std::pair<float, float>{1.5f, 0.5f}));
  EXPECT_EQ(PointerWatch::fractions(r, 77), (std::pair<float, float>{1.5f, 0.5f}));
  EXPECT_EQ(PointerWatch::mainOf(r), 1u);
}

}  // namespace
}  // namespace tarnwick::remote
