// The text of a terminal: the plain-text reduction (against the escape pattern run by the regex
// engine, over tables and generated output) and the prompt test's cases.
#include <gtest/gtest.h>

#include <random>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "remote/Terminals.hpp"

namespace tarnwick::test {
namespace {

using remote::Terminals;

// The pattern the reduction is defined by.
constexpr std::string_view kEscapes = "\\x1B(\\[[0-?]*[ -/]*[@-~]|\\][^\\x07\\x1B]*(\\x07|\\x1B\\\\)|[@-Z\\\\-_])";

std::string byRegex(std::string_view text) {
  static_assert(kEscapes.size() > 0);
  text::Regex re(kEscapes);
  std::string bare = re.replaceAll(text, "", std::chrono::milliseconds(0));
  std::string crlf;
  for (size_t i = 0; i < bare.size(); ++i) {
    if (bare[i] == '\r' && i + 1 < bare.size() && bare[i + 1] == '\n') continue;
    crlf.push_back(bare[i]);
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t lf = crlf.find('\n', start);
    std::string line = crlf.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (size_t cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    out += line;
    if (lf == std::string::npos) break;
    out += '\n';
    start = lf + 1;
  }
  return out;
}

TEST(TerminalText, PlainTable) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"50%\r100%\r\nDone", "100%\nDone"},
      {"\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"\x1b]0;title\x07"
       "after",
       "after"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b]unended", "unended"},  // ESC "]" alone goes as a two-character escape
      {"\x1b[?2004hprompt$ ", "prompt$ "},
      {"a\x1b"
       "7b",
       "a\x1b"
       "7b"},  // ESC 7 is not in the two-character set
      {"a\x1bMb", "ab"},
      {"x\x1b[12", "x\x1b[12"},  // a control sequence without its final character stays
      {"line\r", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"one\n\ntwo", "one\n\ntwo"},
      {"\x1b", "\x1b"},
      {"caf\xc3\xa9 \x1b[1m\xe2\x9c\x93\x1b[0m", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Terminals::plain(c.in), c.out) << c.in;
    EXPECT_EQ(byRegex(c.in), c.out) << c.in;
  }
}

// Generated output made of the pieces the pattern cares about: the reduction and the pattern agree.
TEST(TerminalText, PlainAgreesWithThePatternOnGeneratedOutput) {
  const std::vector<std::string> pieces{"\x1b", "[", "]", "\x07", "\\", "1",  ";",        "?", " ", "/", "m", "@", "~",
                                        "A",    "Z", "_", "a",    "\r", "\n", "\xc3\xa9", "x", "0", "-", "(", "8"};
  std::mt19937 rng(57);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    ASSERT_EQ(Terminals::plain(s), byRegex(s)) << round;
  }
}

TEST(TerminalText, WaitingPromptTable) {
  struct Case {
    std::string output;
    std::optional<Terminals::Prompt> prompt;
  };
  using P = Terminals::Prompt;
  const std::string p200 = std::string(191, 'x') + "Password:";
  const std::string p201 = std::string(192, 'x') + "Password:";
  const std::vector<Case> cases{
      {"Password:", P{"Password:", true}},
      {"[sudo] password for dev:", P{"[sudo] password for dev:", true}},
      {"Enter passphrase for \"/home/dev/.ssh/id_ed25519\": ",
       P{"Enter passphrase for \"/home/dev/.ssh/id_ed25519\":", true}},
      {"Password", std::nullopt},
      {"Verification code?", P{"Verification code?", true}},
      {"Do you want to continue? [Y/n] ", P{"Do you want to continue? [Y/n]", false}},
      {"Overwrite (y/n)", P{"Overwrite (y/n)", false}},
      {"Are you sure you want to go on", P{"Are you sure you want to go on", false}},
      {"Password (yes/no", P{"Password (yes/no", true}},
      {"Enter PIN: ", P{"Enter PIN:", true}},
      {"Your footprint:", P{"Your footprint:", true}},
      {"Password:\n", std::nullopt},
      {"earlier\r\nPassword:", P{"Password:", true}},
      {p200, P{p200, true}},
      {p201, std::nullopt},
      {"\x1b[1mPass\x1b[31mword:\x1b[0m ", P{"Password:", true}},
      {"\t  Continue?  \t", P{"Continue?", false}},
      {"Proceed? ", P{"Proceed?", false}},
      {"Name:", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Enter one-time code", std::nullopt},
      {"One-Time code:", P{"One-Time code:", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(Terminals::waitingPrompt(c.output), c.prompt) << c.output;
}

// A window's JSON is what the house encoder writes, with base64 holding every letter it can.
TEST(TerminalText, WindowsEncodeAsTheHouseEncoderDoes) {
  std::string every;
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  const remote::TerminalOutput windows[] = {
      {},
      {base64::encode("?>?>"), 4, true, std::nullopt, 0, false},
      {base64::encode(every + every), 902'848 + 512, false, 129, 902'848, true},
      {base64::encode("/"), 1, false, 0, 0, false},
  };
  for (const auto& w : windows) EXPECT_EQ(remote::encodeOutput(w), json::encode(w)) << w.data;
}

}  // namespace
}  // namespace tarnwick::test
