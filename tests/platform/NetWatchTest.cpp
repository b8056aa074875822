// Network changes seen through the kernel's routing messages, in a network namespace of the test's
// own so that only the test changes anything: one report per burst, none before a change or after
// the stop.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/NetWatch.hpp"
#include "support/PrivateNetwork.hpp"

using namespace tarnwick::platform;
using namespace std::chrono_literals;

namespace {

void ip(const std::string& arguments) { ASSERT_EQ(std::system(("/usr/sbin/ip " + arguments).c_str()), 0) << arguments; }

// Runs the loop for `span` and gives the number of reports seen meanwhile.
int reportsWithin(asio::io_context& io, int& reports, std::chrono::milliseconds span) {
  const int before = reports;
  io.restart();
  io.run_for(span);
  return reports - before;
}

}  // namespace

TEST(NetWatch, ReportsEachChangeOfTheNetworkOnceAndNothingAfterTheStop) {
  const std::string why = tarnwick::test::enterPrivateNetwork();
  ASSERT_EQ(why, "") << "this test changes a network namespace of its own, so it runs as root";
  asio::io_context io;
  int reports = 0;
  std::string failure;
  auto watch = NetWatch::make(
      io.get_executor(), [&] { ++reports; }, &failure);
  ASSERT_TRUE(watch) << failure;
  watch->start();
  EXPECT_EQ(reportsWithin(io, reports, 600ms), 0) << "nothing changed yet";

  // Three addresses and their routes at once: one change.
  ip("addr add 10.77.0.1/24 dev lo");
  ip("addr add 10.77.0.2/24 dev lo");
  ip("addr add fd00:77::1/64 dev lo nodad");
  EXPECT_EQ(reportsWithin(io, reports, 1500ms), 1);

  // An address going away, and an interface going down and up again, each on its own.
  ip("addr del 10.77.0.2/24 dev lo");
  EXPECT_EQ(reportsWithin(io, reports, 1500ms), 1);
  ip("link set lo down");
  EXPECT_EQ(reportsWithin(io, reports, 1500ms), 1);
  ip("link set lo up");
  EXPECT_EQ(reportsWithin(io, reports, 1500ms), 1);

  // A change whose report is still settling when the watch stops is not reported.
  ip("addr add 10.77.0.3/24 dev lo");
  std::this_thread::sleep_for(50ms);
  watch->stop();
  EXPECT_EQ(reportsWithin(io, reports, 1500ms), 0);
  ip("addr del 10.77.0.3/24 dev lo");
  EXPECT_EQ(reportsWithin(io, reports, 1000ms), 0);
  watch->stop();  // twice is harmless
  EXPECT_EQ(reportsWithin(io, reports, 100ms), 0);
}
