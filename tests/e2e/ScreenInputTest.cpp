// The phone's input through the real service on a virtual display of the test's own: the pointer
// where xdotool says it is, text typed into a real terminal byte for byte, wheel buttons and the
// Control chord seen by xev, the refusals, and the announcement on a private session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Keychain.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// A command's standard output (through the shell). A virtual display now and then refuses a
// connection made right after another one, so a command that fails is tried again a few times.
std::string inputShell(const std::string& command) {
  std::string out;
  for (int attempt = 0; attempt < 5; ++attempt) {
    out.clear();
    int status = -1;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      status = ::pclose(p);
    }
    if (status == 0) break;
    std::this_thread::sleep_for(200ms);
  }
  return out;
}

// A shell line that runs an X client until it has started: tried again when the display refused it.
std::string untilStarted(const std::string& client) { return "until " + client + "; do sleep 0.3; done"; }

std::string inputFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void needInputTools(std::initializer_list<const char*> tools) {
  for (const char* tool : tools) {
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is not installed (scripts/setup installs it)";
  }
}

// A service on the display, and a phone's key.
struct InputRig {
  VirtualDisplay display;
  TempHome home;
  Service service{home};
  std::string key;

  explicit InputRig(VirtualDisplay::Options options = {.width = 800, .height = 600}) : display(options) {}
  // False when the display did not come up.
  bool start(const std::string& bus = "") {
    if (display.name().empty()) return false;
    service.setEnv("DISPLAY", display.name());
    service.setEnv("WAYLAND_DISPLAY", "");
    service.setEnv("DBUS_SESSION_BUS_ADDRESS", bus.empty() ? "unix:path=/nonexistent" : bus);
    key = service.seedPhone("Phone");
    service.start();
    return true;
  }
  Reply input(const std::string& body) const { return service.post("/v1/screen/input", body, key); }
  std::string on() const { return "DISPLAY=" + display.name() + " "; }
  // "x y" of the pointer as xdotool reads it.
  std::string pointer() const {
    auto out = inputShell(on() + "/usr/bin/xdotool getmouselocation --shell");
    std::string x, y;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("X=", 0) == 0) x = line.substr(2);
      if (line.rfind("Y=", 0) == 0) y = line.substr(2);
    }
    return x + " " + y;
  }
};

TEST(ScreenInput, TheMasterTokenMayNotPostInput) {
  needInputTools({"/usr/bin/xdotool"});
  InputRig rig;
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  auto reply = rig.service.post("/v1/screen/input", R"({"kind":"move","x":0.25,"y":0.25})");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"error":"unauthorized"})");
  EXPECT_NE(rig.pointer(), "200 150");
}

TEST(ScreenInput, ThePointerGoesWhereThePhoneSays) {
  needInputTools({"/usr/bin/xdotool"});
  InputRig rig;
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  auto reply = rig.input(R"({"kind":"move","x":0.5,"y":0.5})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(rig.pointer(), "400 300");
  ASSERT_EQ(rig.input(R"([{"kind":"move","x":1.0,"y":-0.2},{"kind":"moveBy","dx":-0.25}])").status, 200);
  EXPECT_EQ(rig.pointer(), "599 0");
  // A huge fraction clamps to the edge.
  ASSERT_EQ(rig.input(R"({"kind":"click","x":1e308,"y":0.5,"count":2})").status, 200);
  EXPECT_EQ(rig.pointer(), "799 300");
}

TEST(ScreenInput, BadBatchesAreRefusedBeforeAnything) {
  needInputTools({"/usr/bin/xdotool"});
  InputRig rig;
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  ASSERT_EQ(rig.input(R"({"kind":"move","x":0.25,"y":0.25})").status, 200);
  std::string many = "[";
  for (int i = 0; i < 51; ++i) many += std::string(i ? "," : "") + R"({"kind":"move","x":0.5,"y":0.5})";
  many += "]";
  for (const std::string& body :
       {many, std::string("7"), std::string("\"move\""), std::string(R"({"kind":"click","count":1e20})"),
        std::string(R"({"x":0.5})"), std::string(R"({"kind":"key","key":"f13"})"), std::string(R"({"kind":"text"})"),
        std::string(R"({"kind":"text","text":""})"),
        std::string(R"({"kind":"text","text":")") + std::string(4001, 'x') + "\"}"}) {
    auto reply = rig.input(body);
    EXPECT_EQ(reply.status, 400) << body.substr(0, 60);
    EXPECT_EQ(reply.body, R"({"error":"bad_request"})");
  }
  EXPECT_EQ(rig.pointer(), "200 150");
  // The move before a bad key stays done; the click after it is not performed.
  auto reply =
      rig.input(R"([{"kind":"move","x":0.5,"y":0.5},{"kind":"key","key":"hyper"},{"kind":"move","x":0.75,"y":0.75}])");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(rig.pointer(), "400 300");
}

TEST(ScreenInput, WithoutXTestNothingCanBeControlled) {
  needInputTools({"/usr/bin/xdotool"});
  InputRig rig({.width = 800, .height = 600, .arguments = {"-extension", "XTEST"}});
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  auto state = rig.service.get("/v1/screen");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.json()["canControl"], false);
  auto reply = rig.input(R"([{"kind":"move","x":0.5,"y":0.5}])");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, R"({"error":"needs_permission"})");
}

// A terminal at the top left running `cat` into a file, ready once its window is mapped.
struct InputTerminal {
  std::filesystem::path file;
  std::unique_ptr<Child> xterm;

  // `resources`: an -xrm line; `shown`: a line the terminal shows before it reads.
  InputTerminal(const InputRig& rig, const std::string& resources = "", const std::string& shown = "")
      : file(rig.home.path() / "typed.txt") {
    std::vector<std::string> argv{"env",
                                  "DISPLAY=" + rig.display.name(),
                                  "LANG=C.UTF-8",
                                  "LC_ALL=C.UTF-8",
                                  "/usr/bin/xterm",
                                  "-u8",
                                  "-geometry",
                                  "80x20+0+0"};
    if (!resources.empty()) {
      argv.push_back("-xrm");
      argv.push_back(resources);
    }
    for (const char* a : {"-e", "/bin/sh", "-c"}) argv.emplace_back(a);
    argv.push_back("stty -echo; printf '%s\\n' '" + shown + "'; exec cat > '" + file.string() + "'");
    std::string line;
    for (const auto& a : argv) {
      std::string quoted = "'";
      for (char ch : a) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      line += quoted + "' ";
    }
    xterm =
        std::make_unique<Child>("/bin/sh", std::vector<std::string>{"sh", "-c", untilStarted(line)}, rig.home.path());
  }
  bool ready(const InputRig& rig) const {
    return eventually(
        [&] {
          return std::filesystem::exists(file) &&
                 !inputShell(rig.on() + "/usr/bin/xdotool search --onlyvisible --class xterm 2>/dev/null").empty();
        },
        60s);
  }
};

TEST(ScreenInput, TextIsTypedIntoATerminalByteForByte) {
  needInputTools({"/usr/bin/xterm", "/usr/bin/xdotool"});
  const std::string text = "Hello, World! 123 ~`@#$%^&*()_+{}|:\"<>? é ü ß Ñ 中文字 日本 😀🎉 ok";
  // An emoji across a piece's edge too: 15 letters before it.
  const std::string edge = "abcdefghijklmno😀z";
  // 150 characters no key carries (the virtual keyboard has a few dozen spare keycodes), each after
  // a letter: the spares are mapped again and again within one input.
  std::string many;
  for (char32_t cp = 0x4e00; cp < 0x4e00 + 150; ++cp) {
    many += char('a' + cp % 26);
    many += char(0xe0 | (cp >> 12));
    many += char(0x80 | ((cp >> 6) & 0x3f));
    many += char(0x80 | (cp & 0x3f));
  }
  // 80 such characters each after 120 letters, a line each: thousands of keys typed in a round of the
  // spares before they are mapped again, which the terminal takes a good while to read.
  std::vector<nlohmann::json> longRounds(3, "");
  std::string longText;
  for (char32_t cp = 0x5e00; cp < 0x5e00 + 80; ++cp) {
    std::string piece;
    for (int i = 0; i < 120; ++i) piece += char('a' + (cp + i) % 26);
    piece += char(0xe0 | (cp >> 12));
    piece += char(0x80 | ((cp >> 6) & 0x3f));
    piece += char(0x80 | (cp & 0x3f));
    piece += '\n';
    auto& round = longRounds[size_t(cp - 0x5e00) * longRounds.size() / 80];
    round = round.get<std::string>() + piece;
    longText += piece;
  }
  nlohmann::json longBody = nlohmann::json::array();
  for (const auto& round : longRounds) longBody.push_back({{"kind", "text"}, {"text", round}});
  struct Case {
    const char* name;
    nlohmann::json body;
    std::string expected;
  };
  const Case cases[] = {
    {"symbols, accents, CJK and emoji",
     {{{"kind", "text"}, {"text", text}},
      {{"kind", "key"}, {"key", "return"}},
      {{"kind", "text"}, {"text", edge + "\n"}}},
     text + "\n" + edge + "\n"},
#if !defined(__SANITIZE_ADDRESS__)
    // The spares are mapped again once a terminal reading a key in a tenth of a millisecond has read
    // the keys typed on them, and half a second more; one slowed down more than that (as every
    // program is under the sanitizers on a busy machine) reads some of them late.
    {"more characters than spare keycodes", {{{"kind", "text"}, {"text", many + "\n"}}}, many + "\n"},
    {"long rounds on the spare keycodes", longBody, longText},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputRig rig;
    ASSERT_TRUE(rig.start()) << "Xvfb did not start";
    InputTerminal terminal(rig);
    ASSERT_TRUE(terminal.ready(rig)) << "xterm did not come up";
    // The keyboard follows the pointer (no window manager): the pointer into the terminal first.
    ASSERT_EQ(rig.input(R"({"kind":"move","x":0.1,"y":0.1})").status, 200);
    // xterm loads its CJK font at the first such character and meanwhile reads the keys queued behind
    // it late, against a keyboard map that has moved on: one typed and awaited first leaves the case
    // itself to a terminal in its steady state.
    const std::string warm = "\u4e2d\n";
    nlohmann::json warmBody = nlohmann::json::array();
    warmBody.push_back({{"kind", "text"}, {"text", warm}});
    ASSERT_EQ(rig.input(warmBody.dump()).status, 200);
    ASSERT_TRUE(eventually([&] { return inputFileText(terminal.file) == warm; }, 20s)) << inputFileText(terminal.file);
    auto reply = rig.input(c.body.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(eventually([&] { return inputFileText(terminal.file) == warm + c.expected; }, 20s))
        << inputFileText(terminal.file);
    // The keyboard map is as it was soon after: no spare keycode is left mapped.
    EXPECT_TRUE(eventually(
        [&] {
          auto map = inputShell(rig.on() + "/usr/bin/xmodmap -pk 2>/dev/null");
          return map.find("(0x1001f600)") == std::string::npos && map.find("(0x00e9)") == std::string::npos &&
                 map.find("(0x1004e2d)") == std::string::npos && map.find("(0x1004e00)") == std::string::npos;
        },
        20s));
  }
}

TEST(ScreenInput, XevSeesTheWheelButtonsAndTheControlChord) {
  needInputTools({"/usr/bin/xev", "/usr/bin/xwininfo"});
  InputRig rig;
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  const auto log = rig.home.path() / "xev.txt";
  Child xev("/bin/sh", {"sh", "-c",
                        untilStarted(rig.on() + "/usr/bin/xev -geometry 400x300+0+0 -event button -event keyboard > '" +
                                     log.string() + "'")});
  // xev says its window's number once it made it; the window is mapped when it reports the expose.
  ASSERT_TRUE(eventually([&] { return inputFileText(log).find("Outer window is") != std::string::npos; }, 60s))
      << "xev did not come up";
  ASSERT_TRUE(eventually(
      [&] {
        return inputShell(rig.on() + "/usr/bin/xwininfo -name 'Event Tester' 2>/dev/null").find("IsViewable") !=
               std::string::npos;
      },
      20s))
      << inputShell(rig.on() + "/usr/bin/xwininfo -root -tree");
  auto reply = rig.input(R"([{"kind":"scroll","x":0.2,"y":0.2,"dy":25,"dx":-3},{"kind":"scroll","dy":-10,"dx":10},)"
                         R"({"kind":"key","key":"c","mods":["CMD"]},{"kind":"rightClick"}])");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto count = [&](const std::string& what) {
    auto text = inputFileText(log);
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count("ButtonRelease") == 1 + 2 + 1 + 1 + 1 + 1; }, 20s)) << inputFileText(log);
  auto text = inputFileText(log);
  // dy 25: three clicks of button 4; dx -3: one of 7; then one each of 5 and 6; the right click is 3.
  EXPECT_EQ(count("button 4,"), 2u * 3);
  EXPECT_EQ(count("button 7,"), 2u * 1);
  EXPECT_EQ(count("button 5,"), 2u * 1);
  EXPECT_EQ(count("button 6,"), 2u * 1);
  EXPECT_EQ(count("button 3,"), 2u * 1);
  // Control (Command's stand-in) held over c.
  auto control = text.find("(keysym 0xffe3, Control_L)");
  auto c = text.find("(keysym 0x63, c)");
  ASSERT_NE(control, std::string::npos) << text;
  ASSERT_NE(c, std::string::npos) << text;
  EXPECT_LT(control, c);
  EXPECT_NE(text.find("state 0x4, keycode", control), std::string::npos);
}

TEST(ScreenInput, NoModifierOrButtonStaysHeldAfterAnUpOrWhenTheServiceStops) {
  needInputTools({"/usr/bin/xev", "/usr/bin/xwininfo", "/usr/bin/xdotool"});
  InputRig rig;
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  const auto log = rig.home.path() / "xev.txt";
  Child xev("/bin/sh", {"sh", "-c",
                        untilStarted(rig.on() + "/usr/bin/xev -geometry 400x300+0+0 -event button -event keyboard > '" +
                                     log.string() + "'")});
  ASSERT_TRUE(eventually([&] { return inputFileText(log).find("Outer window is") != std::string::npos; }, 60s))
      << "xev did not come up";
  ASSERT_TRUE(eventually(
      [&] {
        return inputShell(rig.on() + "/usr/bin/xwininfo -name 'Event Tester' 2>/dev/null").find("IsViewable") !=
               std::string::npos;
      },
      20s));
  auto presses = [&] {
    std::vector<std::string> states;
    auto text = inputFileText(log);
    for (size_t at = text.find("ButtonPress"); at != std::string::npos; at = text.find("ButtonPress", at + 1)) {
      auto state = text.find("state ", at);
      if (state == std::string::npos) break;
      states.push_back(text.substr(state + 6, text.find(',', state) - state - 6));
    }
    return states;
  };
  // A shift-drag whose up names no modifier: the click after it has no Shift.
  ASSERT_EQ(rig.input(R"([{"kind":"down","x":0.1,"y":0.1,"mods":["shift"]},{"kind":"move","x":0.2,"y":0.2},)"
                      R"({"kind":"up"},{"kind":"click","x":0.2,"y":0.2}])")
                .status,
            200);
  ASSERT_TRUE(eventually([&] { return presses().size() == 2; }, 20s)) << inputFileText(log);
  EXPECT_EQ(presses()[0], "0x1");
  EXPECT_EQ(presses()[1], "0x0");
  // A shift-press never let go: the service lets go of both when it stops.
  ASSERT_EQ(rig.input(R"({"kind":"down","x":0.1,"y":0.1,"mods":["shift"]})").status, 200);
  ASSERT_TRUE(eventually([&] { return presses().size() == 3; }, 20s)) << inputFileText(log);
  EXPECT_EQ(presses()[2], "0x1");
  rig.service.stop();
  inputShell(rig.on() + "/usr/bin/xdotool mousemove 100 100 click 1");
  ASSERT_TRUE(eventually([&] { return presses().size() == 4; }, 20s)) << inputFileText(log);
  EXPECT_EQ(presses()[3], "0x0");
}

// A session bus of the test's own; `address` is empty when it did not start.
struct PrivateBus {
  std::string address;
  pid_t pid = -1;
  PrivateBus() {
    FILE* out = ::popen("/usr/bin/dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char line[512];
    std::string pidLine;
    if (std::fgets(line, sizeof line, out)) address = line;
    if (std::fgets(line, sizeof line, out)) pidLine = line;
    ::pclose(out);
    while (!address.empty() && address.back() == '\n') address.pop_back();
    if (pidLine.empty()) address.clear();
    if (!address.empty()) pid = pid_t(std::stol(pidLine));
  }
  ~PrivateBus() {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
};

TEST(ScreenInput, TheAnnouncementReachesTheSessionBusAtMostEveryFifthOfASecond) {
  needInputTools({"/usr/bin/dbus-daemon", "/usr/bin/dbus-monitor"});
  TempHome scratch;
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  const auto& address = bus.address;
  const auto log = scratch.path() / "monitor.txt";
  Child monitor("/bin/sh", {"sh", "-c",
                            "exec /usr/bin/dbus-monitor --address '" + address +
                                "' \"type='signal',interface='dev.mirrow.Notification'\" > '" + log.string() + "'"});
  ASSERT_TRUE(eventually([&] { return inputFileText(log).find("NameAcquired") != std::string::npos; }, 20s))
      << inputFileText(log);
  InputRig rig;
  ASSERT_TRUE(rig.start(address)) << "Xvfb did not start";
  auto signals = [&] {
    auto text = inputFileText(log);
    size_t n = 0;
    for (size_t at = text.find("string \"dev.mirrow.screen-input\""); at != std::string::npos;
         at = text.find("string \"dev.mirrow.screen-input\"", at + 1))
      ++n;
    return n;
  };
  ASSERT_EQ(rig.input(R"([{"kind":"move","x":0.5,"y":0.5},{"kind":"move","x":0.6,"y":0.6}])").status, 200);
  ASSERT_TRUE(eventually([&] { return signals() >= 1; }, 20s)) << inputFileText(log);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(rig.input(R"({"kind":"move","x":0.5,"y":0.5})").status, 200);
  ASSERT_TRUE(eventually([&] { return signals() >= 2; }, 20s)) << inputFileText(log);
  auto text = inputFileText(log);
  EXPECT_EQ(signals(), 2u) << text;
  EXPECT_NE(text.find("path=/dev/mirrow/Notification; interface=dev.mirrow.Notification; member=Posted"),
            std::string::npos)
      << text;
}

TEST(ScreenInput, ASessionBusThatStopsAnsweringHoldsNoInputUp) {
  needInputTools({"/usr/bin/dbus-daemon", "/usr/bin/xdotool"});
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  InputRig rig;
  ASSERT_TRUE(rig.start(bus.address)) << "Xvfb did not start";
  // The bus is there but says nothing more, neither to a new connection nor to one it has.
  ASSERT_EQ(::kill(bus.pid, SIGSTOP), 0);
  for (const char* x : {"0.25", "0.5", "0.75"}) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.input(std::string(R"({"kind":"move","y":0.5,"x":)") + x + "}").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "the move to " << x;
    // Past the announcements' gap, so that each input would announce.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(rig.pointer(), "600 300");
  ::kill(bus.pid, SIGCONT);
}

TEST(ScreenInput, ASessionBusStoppedBeforeTheStartHoldsUpNeitherTheStartNorTheStop) {
  needInputTools({"/usr/bin/dbus-daemon", "/usr/bin/xdotool"});
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  ASSERT_EQ(::kill(bus.pid, SIGSTOP), 0);
  InputRig rig;
  // The start asks the keychain, whose Secret Service probe meets the silent bus.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.start(bus.address)) << "Xvfb did not start";
  EXPECT_LT(std::chrono::steady_clock::now() - began, platform::Keychain::kSecretServiceLimit + 3s);
  EXPECT_EQ(rig.input(R"({"kind":"move","x":0.25,"y":0.5})").status, 200);
  EXPECT_TRUE(eventually([&] { return rig.pointer() == "200 300"; }, 5s)) << rig.pointer();
  // An input's announcement opens a connection the bus never greets (or one is still waiting on an
  // earlier one); the stop comes while it waits.
  EXPECT_EQ(rig.input(R"({"kind":"move","x":0.5,"y":0.5})").status, 200);
  ASSERT_EQ(::kill(rig.service.pid(), SIGTERM), 0);
  EXPECT_TRUE(rig.service.waitExit(kServiceStopLimit)) << "the service did not stop in time";
  ::kill(bus.pid, SIGCONT);
}

// Another program's clipboard: xclip owning it with the file's bytes as `type`, until it is stopped.
std::unique_ptr<Child> offerClipboard(const InputRig& rig, const std::filesystem::path& file,
                                      const std::string& type = "UTF8_STRING") {
  auto owner = std::make_unique<Child>(
      "/bin/sh", std::vector<std::string>{"sh", "-c",
                                          untilStarted(rig.on() + "/usr/bin/xclip -quiet -selection clipboard -t " +
                                                       type + " -i '" + file.string() + "'")});
  return owner;
}

std::string clipboardNow(const InputRig& rig) {
  return inputShell(rig.on() + "/usr/bin/xclip -o -selection clipboard 2>/dev/null");
}

TEST(ScreenClipboard, AnotherProgramsTextIsReadAndAnImageIsNone) {
  needInputTools({"/usr/bin/xclip"});
  InputRig rig;
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  // Nobody owns it: none.
  auto empty = rig.service.get("/v1/screen/clipboard", rig.key);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "{}");
  const std::string text = "Grüße, 世界 😀\nsecond line";
  rig.home.writeFile("text.txt", text);
  auto owner = offerClipboard(rig, rig.home.path() / "text.txt");
  nlohmann::json expected = {{"text", text}};
  EXPECT_TRUE(eventually([&] { return rig.service.get("/v1/screen/clipboard", rig.key).body == expected.dump(); }, 20s))
      << rig.service.get("/v1/screen/clipboard", rig.key).body;
  owner.reset();
  // Only a picture: none.
  rig.home.writeFile("picture.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
  auto picture = offerClipboard(rig, rig.home.path() / "picture.png", "image/png");
  EXPECT_TRUE(eventually(
      [&] {
        return inputShell(rig.on() + "/usr/bin/xclip -o -selection clipboard -t TARGETS").find("image/png") !=
               std::string::npos;
      },
      20s));
  auto reply = rig.service.get("/v1/screen/clipboard", rig.key);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{}");
}

TEST(ScreenClipboard, AMebibyteIsReadWholeAndOneByteMoreIsRefused) {
  needInputTools({"/usr/bin/xclip"});
  InputRig rig;
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  std::string text(1'048'576, 'a');
  for (size_t i = 0; i < text.size(); i += 97) text[i] = char('b' + i % 20);
  rig.home.writeFile("big.txt", text);
  auto owner = offerClipboard(rig, rig.home.path() / "big.txt");
  ASSERT_TRUE(eventually([&] { return clipboardNow(rig).size() == text.size(); }, 20s));
  auto reply = rig.service.get("/v1/screen/clipboard", rig.key);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["text"].get<std::string>(), text);
  owner.reset();
  rig.home.writeFile("bigger.txt", text + "z");
  auto bigger = offerClipboard(rig, rig.home.path() / "bigger.txt");
  ASSERT_TRUE(eventually([&] { return clipboardNow(rig).size() == text.size() + 1; }, 20s));
  auto refused = rig.service.get("/v1/screen/clipboard", rig.key);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"bad_request"})");
}

TEST(ScreenClipboard, ThePhonesTextIsReadByAnotherProgram) {
  needInputTools({"/usr/bin/xclip"});
  InputRig rig;
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  const std::string text = "from the phone: ünïcödé 中 😀";
  nlohmann::json body = {{"text", text}};
  // Not with the master token.
  EXPECT_EQ(rig.service.post("/v1/screen/clipboard", body.dump()).status, 401);
  EXPECT_EQ(rig.service.post("/v1/screen/clipboard/copy", "").status, 401);
  auto reply = rig.service.post("/v1/screen/clipboard", body.dump(), rig.key);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(clipboardNow(rig), text);
  // Latin-1 text is offered as STRING as well.
  ASSERT_EQ(rig.service.post("/v1/screen/clipboard", R"({"text":"caf\u00e9"})", rig.key).status, 200);
  EXPECT_EQ(inputShell(rig.on() + "/usr/bin/xclip -o -selection clipboard -t STRING"), "caf\xe9");
  EXPECT_NE(inputShell(rig.on() + "/usr/bin/xclip -o -selection clipboard -t TARGETS").find("UTF8_STRING"),
            std::string::npos);
  // Read back through the service.
  EXPECT_EQ(rig.service.get("/v1/screen/clipboard", rig.key).body, R"({"text":"café"})");
  for (const char* bad : {R"({"text":""})", R"({})", R"({"text":5})", "x"}) {
    auto refused = rig.service.post("/v1/screen/clipboard", bad, rig.key);
    EXPECT_EQ(refused.status, 400) << bad;
  }
  EXPECT_EQ(clipboardNow(rig), "café");
}

TEST(ScreenClipboard, PasteTypesTheChordAfterTheTextIsSet) {
  needInputTools({"/usr/bin/xterm", "/usr/bin/xdotool", "/usr/bin/xclip"});
  InputRig rig;
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  InputTerminal terminal(rig, "*VT100.translations: #override Ctrl<Key>V: insert-selection(CLIPBOARD)");
  ASSERT_TRUE(terminal.ready(rig)) << "xterm did not come up";
  ASSERT_EQ(rig.input(R"({"kind":"move","x":0.1,"y":0.1})").status, 200);
  nlohmann::json body = {{"text", "pasted ✓ text\n"}, {"paste", true}};
  auto reply = rig.service.post("/v1/screen/clipboard", body.dump(), rig.key);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(eventually([&] { return inputFileText(terminal.file) == "pasted ✓ text\n"; }, 20s))
      << inputFileText(terminal.file);
}

TEST(ScreenClipboard, CopyAnswersTheSelectionAndNothingWithoutOne) {
  needInputTools({"/usr/bin/xterm", "/usr/bin/xdotool", "/usr/bin/xclip"});
  InputRig rig;
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  InputTerminal terminal(rig, "*VT100.translations: #override Ctrl<Key>C: copy-selection(CLIPBOARD)",
                         "select me please");
  ASSERT_TRUE(terminal.ready(rig)) << "xterm did not come up";
  // Nothing selected: nothing copied, after about a second.
  ASSERT_EQ(rig.input(R"({"kind":"move","x":0.1,"y":0.1})").status, 200);
  auto none = rig.service.post("/v1/screen/clipboard/copy", "", rig.key);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "{}");
  // A drag over "select me" on the first line (6-pixel cells inside a 2-pixel border), up over the
  // cell after it.
  auto px = [](double x, double y) {
    return R"("x":)" + std::to_string(x / 800) + R"(,"y":)" + std::to_string(y / 600);
  };
  auto drag = rig.input("[{\"kind\":\"down\"," + px(3, 8) + "},{\"kind\":\"move\"," + px(2 + 6 * 9 + 3, 8) +
                        "},{\"kind\":\"up\"}]");
  ASSERT_EQ(drag.status, 200) << drag.body;
  auto copied = rig.service.post("/v1/screen/clipboard/copy", "", rig.key);
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(copied.body, R"({"text":"select me"})");
}

TEST(ScreenClipboard, WithoutXTestPasteIsRefusedAndTheClipboardKept) {
  needInputTools({"/usr/bin/xclip"});
  InputRig rig({.width = 800, .height = 600, .arguments = {"-extension", "XTEST"}});
  ASSERT_TRUE(rig.start()) << "Xvfb did not start";
  ASSERT_EQ(rig.service.post("/v1/screen/clipboard", R"({"text":"kept"})", rig.key).status, 200);
  auto reply = rig.service.post("/v1/screen/clipboard", R"({"text":"pasted","paste":true})", rig.key);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, R"({"error":"needs_permission"})");
  EXPECT_EQ(clipboardNow(rig), "kept");
  auto copy = rig.service.post("/v1/screen/clipboard/copy", "", rig.key);
  EXPECT_EQ(copy.status, 403);
}

}  // namespace
}  // namespace tarnwick::test
