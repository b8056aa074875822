// The clipboard thread on a virtual display of the test's own, with xclip as the other program: a
// mebibyte handed over in pieces, refused targets, the change count, and the text written read back.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/X11Clipboard.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

std::string clipboardShell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Runs a job on the clipboard's thread and waits for it.
template <class F>
auto onClipboard(platform::X11Clipboard& clipboard, F f) {
  std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
  auto done = task.get_future();
  asio::post(clipboard.executor(), [&task] { task(); });
  return done.get();
}

TEST(X11Clipboard, AMebibyteGoesToAnotherProgramInPieces) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xclip")) << "xclip is not installed (scripts/setup installs it)";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  platform::X11Clipboard clipboard(display.name());
  std::string text(1'048'576, 'x');
  for (size_t i = 0; i < text.size(); i += 101) text[i] = char('a' + i % 26);
  ASSERT_TRUE(onClipboard(clipboard, [&] { return clipboard.write(text); }));
  const std::string on = "DISPLAY=" + display.name() + " ";
  EXPECT_EQ(clipboardShell(on + "/usr/bin/xclip -o -selection clipboard"), text);
  auto targets = clipboardShell(on + "/usr/bin/xclip -o -selection clipboard -t TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "TIMESTAMP"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  }
  // A target it does not have is refused.
  EXPECT_EQ(clipboardShell(on + "/usr/bin/xclip -o -selection clipboard -t image/png 2>/dev/null"), "");
  // Our own text reads back without asking the server.
  auto read = onClipboard(clipboard, [&] { return clipboard.read(1'048'576); });
  ASSERT_TRUE(read.text);
  EXPECT_EQ(*read.text, text);
  EXPECT_FALSE(onClipboard(clipboard, [&] { return clipboard.read(1000); }).text);
}

TEST(X11Clipboard, AnotherProgramTakingTheClipboardCountsAsAChange) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xclip")) << "xclip is not installed (scripts/setup installs it)";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  platform::X11Clipboard clipboard(display.name());
  const uint64_t before = onClipboard(clipboard, [&] { return clipboard.changeCount(); });
  ASSERT_TRUE(onClipboard(clipboard, [&] { return clipboard.write("ours"); }));
  home.writeFile("theirs.txt", "theirs");
  Child xclip("/bin/sh", {"sh", "-c",
                          "DISPLAY=" + display.name() + " exec /usr/bin/xclip -quiet -selection clipboard -i '" +
                              (home.path() / "theirs.txt").string() + "'"});
  EXPECT_TRUE(eventually(
      [&] {
        auto got = onClipboard(clipboard, [&] { return clipboard.read(100); });
        return got.text && *got.text == "theirs";
      },
      20s));
  EXPECT_GE(onClipboard(clipboard, [&] { return clipboard.changeCount(); }), before + 2);
}

}  // namespace
}  // namespace tarnwick::test
