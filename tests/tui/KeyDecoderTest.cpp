#include <gtest/gtest.h>

#include <random>

#include "tui/KeyDecoder.hpp"

namespace tarnwick::tui {
namespace {

std::string names(const std::vector<Key>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : " ") + describe(k);
  return out;
}
std::string oneRead(std::string_view bytes) { return names(KeyDecoder::decodeRead(bytes)); }

// One read, decoded by itself.
TEST(KeyDecoderRead, DecodesEachCase) {
  struct Case {
    std::string bytes, keys;
  };
  const Case cases[] = {
      {"\x08", "backspace"},
      {"\x7f", "backspace"},
      {"\x09", "tab"},
      {"\x0a", "enter"},
      {"\x0d", "enter"},
      {"\x01\x03\x0b\x11\x1a", "ctrl(a) ctrl(c) ctrl(k) ctrl(q) ctrl(z)"},
      {std::string("\x00", 1), std::string("char(") + std::string("\x00", 1) + ")"},
      {"\x1c", "char(\x1c)"},
      {"az~", "char(a) char(z) char(~)"},
      {"\x1b", "esc"},
      {"\x1bx", "esc char(x)"},
      {"\x1b\x1b", "esc esc"},
      {"\x1b\x0d", "newline"},
      {"\x1b"
       "1\x1b"
       "9",
       "tabNumber(0) tabNumber(8)"},
      {"\x1b\x7f", "ctrl(w)"},
      {"\x1b"
       "b\x1b"
       "f",
       "wordLeft wordRight"},
      {"\x1b[", ""},
      {"\x1b[A", "up"},
      {"\x1b[B\x1b[C\x1b[D", "down right left"},
      {"\x1b[1;5C\x1b[1;3D", "wordRight wordLeft"},
      {"\x1b[1;2C", "right"},
      {"\x1bOA", "up"},
      {"\x1b[H\x1b[F\x1bOH\x1bOF", "home end home end"},
      {"\x1b[5~\x1b[6~\x1b[3~", "pageUp pageDown delete"},
      {"\x1b[1~\x1b[7~\x1b[4~\x1b[8~", "home home end end"},
      {"\x1b[5;5~", "esc"},
      {"\x1b[15~", "esc"},
      {"\x1b[201~", "esc"},
      {"\x1b[Z", ""},
      {"\x1bOP\x1bOS", ""},
      {"\x1b[<0;10;5M", "click(9,4)"},
      {"\x1b[<0;10;5m", ""},
      {"\x1b[<64;10;5M", "wheel(-3)"},
      {"\x1b[<65;10;5m", "wheel(3)"},
      {"\x1b[<1;10;5M\x1b[<2;10;5M\x1b[<4;10;5M", ""},
      {"\x1b[<0;;10;;5M", "click(9,4)"},
      {"\x1b[<0;10M", ""},
      {"\x1b[<0;1;2;3M", ""},
      {"\x1b[<0;123456789012345678901234567890;5M", ""},
      {"\x1b[200~a\r\nb\rc\x1b[201~", "paste(a\nb\nc)"},
      {"\x1b[200~", "paste()"},
      {"\x1b[200~abc", "paste(abc)"},
      {"\x1b[200~x\x1b[201~y", "paste(x) char(y)"},
      {"\x1b[200~\xff\x1b[201~", "paste(\xef\xbf\xbd)"},
      {"ab\x1b[20", "char(a) char(b)"},
      {"\xc3\xa9", "char(\xc3\xa9)"},
      {"\xf0\x9f\x91\x8d", "char(\xf0\x9f\x91\x8d)"},
      {"e\xcc\x81", "char(e) char(\xcc\x81)"},
      {"\xc3", ""},
      {"\xc3"
       "a",
       ""},
      {"\xf8"
       "abcd",
       "char(d)"},
      {"\x80z", "char(z)"},
      {"\xe2\x82", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oneRead(c.bytes), c.keys) << c.bytes;
}

// A sequence that one read cuts waits for the next: every split gives what one read gives.
TEST(KeyDecoderSplit, EverySplitPointOfEverySequence) {
  const std::string sequences[] = {"\x1b[A",
                                   "\x1b[1;5C",
                                   "\x1bOA",
                                   "\x1b[5~",
                                   "\x1b[<0;10;5M",
                                   "\x1b[<64;1;1M",
                                   "\x1b\x0d",
                                   "\x1b"
                                   "3",
                                   "\x1b\x7f",
                                   "\x1b"
                                   "b",
                                   "\xc3\xa9",
                                   "\xe2\x82\xac",
                                   "\xf0\x9f\x91\x8d",
                                   "\x1b[200~a\r\nb\x1b[201~",
                                   "\x1b[15~",
                                   "\x1b[Z",
                                   "\x1b[200~\x1b[201~"};
  for (const auto& seq : sequences) {
    const std::string whole = "q" + seq + "w";
    const std::string expected = oneRead(whole);
    for (size_t cut = 1; cut < whole.size(); ++cut) {
      KeyDecoder d;
      auto keys = d.feed(whole.substr(0, cut), 10.0);
      auto rest = d.feed(whole.substr(cut), 10.01);
      keys.insert(keys.end(), rest.begin(), rest.end());
      EXPECT_EQ(names(keys), expected) << "cut " << cut << " of " << seq;
      EXPECT_FALSE(d.waiting());
    }
    // Byte by byte too.
    KeyDecoder d;
    std::vector<Key> keys;
    for (char b : whole) {
      auto more = d.feed(std::string(1, b), 10.0);
      keys.insert(keys.end(), more.begin(), more.end());
    }
    EXPECT_EQ(names(keys), expected) << seq;
  }
}

TEST(KeyDecoderSplit, ALoneEscapeWaitsThenIsEsc) {
  KeyDecoder d;
  EXPECT_EQ(names(d.feed("\x1b", 5.0)), "");
  EXPECT_TRUE(d.waiting());
  EXPECT_DOUBLE_EQ(d.deadline(), 5.0 + KeyDecoder::kLoneEscape);
  EXPECT_EQ(names(d.expire(5.04)), "");
  EXPECT_EQ(names(d.expire(5.06)), "esc");
  EXPECT_FALSE(d.waiting());
  // Followed in time by a byte it forms an Alt key; too late, the byte stands alone.
  EXPECT_EQ(names(d.feed("\x1b", 6.0)), "");
  EXPECT_EQ(names(d.feed("1", 6.01)), "tabNumber(0)");
  EXPECT_EQ(names(d.feed("\x1b", 7.0)), "");
  EXPECT_EQ(names(d.feed("1", 7.2)), "esc char(1)");
  // An unfinished CSI that never ends gives nothing.
  EXPECT_EQ(names(d.feed("\x1b[1;", 8.0)), "");
  EXPECT_EQ(names(d.expire(8.1)), "");
  EXPECT_FALSE(d.waiting());
  EXPECT_EQ(names(d.feed("A", 8.2)), "char(A)");
}

TEST(KeyDecoderPaste, GatheredOverManyReadsIntoOnePaste) {
  KeyDecoder d;
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + "\n";
  std::string bytes = "\x1b[200~" + body + "\x1b[201~x";
  std::vector<Key> keys;
  for (size_t at = 0; at < bytes.size(); at += 256) {
    auto more = d.feed(bytes.substr(at, 256), 1.0);
    keys.insert(keys.end(), more.begin(), more.end());
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], Key(keys::Paste{body}));
  EXPECT_EQ(keys[1], Key(keys::Char{"x"}));
}

TEST(KeyDecoderPaste, CappedAndEndedBySilence) {
  KeyDecoder d;
  std::string chunk(1 << 20, 'a');
  EXPECT_TRUE(d.feed("\x1b[200~", 1.0).empty());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(d.feed(chunk, 1.0).empty());
  auto keys = d.feed("\x1b[201~", 1.0);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(std::get<keys::Paste>(keys[0]).text.size(), KeyDecoder::kLargestPaste);
  // A paste whose end never comes is taken as it is after a silence.
  EXPECT_TRUE(d.feed("\x1b[200~half", 2.0).empty());
  EXPECT_TRUE(d.expire(2.0 + KeyDecoder::kPasteSilence - 0.1).empty());
  keys = d.expire(2.0 + KeyDecoder::kPasteSilence + 0.1);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], Key(keys::Paste{"half"}));
}

TEST(KeyDecoderFuzz, RandomBytesNeverGrowWithoutBound) {
  std::mt19937 rng(99);
  KeyDecoder d;
  const std::string pieces[] = {"\x1b", "[", "<", "0", ";", "9", "M", "~", "\x1b[200~", "\x1b[201~", "\xc3", "\xf0"};
  double now = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    for (int n = static_cast<int>(rng() % 300); n > 0; --n)
      bytes += rng() % 3 ? static_cast<char>(rng() % 256) : pieces[rng() % std::size(pieces)][0];
    now += 0.01;
    d.feed(bytes, now);
    if (rng() % 10 == 0) d.expire(now + 3);
  }
  d.expire(now + 10);
  EXPECT_FALSE(d.waiting());
  // A flood of parameter bytes with no final byte is let go once it passes any real sequence.
  KeyDecoder e;
  e.feed("\x1b[<0;" + std::string(10000, '1'), 1.0);
  EXPECT_FALSE(e.waiting());
}

}  // namespace
}  // namespace tarnwick::tui
