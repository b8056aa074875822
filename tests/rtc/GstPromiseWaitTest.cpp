// A webrtcbin promise that never gets its reply ends the wait at its limit instead of holding the
// caller for good.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "connect/GstLibrary.hpp"
#include "connect/GstPromiseWait.hpp"
#include "connect/GstRtc.hpp"

using namespace tarnwick::connect;
using namespace std::chrono_literals;

TEST(GstPromiseWaitTest, APromiseNobodyRepliesToEndsAtItsLimit) {
  std::string why;
  auto rtc = makeGstRtc(&why);  // loads and starts GStreamer
  ASSERT_TRUE(rtc) << why;
  GstLibrary lib = GstLibrary::load();
  ASSERT_TRUE(lib.ready);
  GstPromiseWait waiting(lib);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waiting.wait(300ms), GST_PROMISE_RESULT_INTERRUPTED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(lib.gst_promise_get_reply(waiting.promise()), nullptr);
}
