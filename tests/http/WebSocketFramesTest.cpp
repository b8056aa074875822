#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/ServiceError.hpp"
#include "http/WebSocketFrames.hpp"
#include "support/WebSocketClient.hpp"

namespace tarnwick {
namespace {

using websocket::Frame;
using websocket::FrameReader;
using websocket::Profile;
using Fault = FrameReader::Fault;
using test::wsclient::clientFrame;
using test::wsclient::longHead;
namespace op = websocket::opcode;

struct Read {
  std::vector<Frame> frames;
  Fault fault = Fault::none;
};

Read readOnce(Profile profile, const std::string& bytes) {
  FrameReader reader(profile);
  auto decoded = reader.append(bytes);
  return Read{std::move(decoded.frames), decoded.fault};
}

// Fed one byte at a time, gathering what every call returns.
Read readBytewise(Profile profile, const std::string& bytes) {
  FrameReader reader(profile);
  Read out;
  for (char c : bytes) {
    auto decoded = reader.append(std::string_view(&c, 1));
    for (auto& f : decoded.frames) out.frames.push_back(std::move(f));
    if (decoded.fault != Fault::none) {
      out.fault = decoded.fault;
      break;
    }
  }
  return out;
}

std::string describeRead(const Read& r) {
  std::string s;
  for (const auto& f : r.frames)
    s += "(" + std::to_string(f.opcode) + "," + std::to_string(f.payload.size()) + "B " + f.payload.substr(0, 8) + ") ";
  s += r.fault == Fault::none ? "ok" : r.fault == Fault::protocol ? "protocol" : "tooLarge";
  return s;
}

TEST(WebSocketFrames, TheWriterPicksTheLengthForm) {
  using websocket::frameHead;
  EXPECT_EQ(frameHead(op::text, 125), std::string("\x81\x7d"));
  EXPECT_EQ(frameHead(op::text, 126), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(frameHead(op::binary, 65'535), std::string("\x82\x7e\xff\xff", 4));
  EXPECT_EQ(frameHead(op::binary, 65'536), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  EXPECT_EQ(websocket::frame(op::pong, "abc"), std::string("\x8a\x03"
                                                           "abc"));
  EXPECT_EQ(websocket::frame(op::close, ""), std::string("\x88\x00", 2));
  std::string big(70'000, 'q');
  EXPECT_EQ(websocket::frame(op::binary, big), frameHead(op::binary, big.size()) + big);
  EXPECT_EQ(websocket::profileFor(websocket::Upgrade::Kind::screen), Profile::screen);
  EXPECT_EQ(websocket::profileFor(websocket::Upgrade::Kind::terminal), Profile::terminal);
}

TEST(WebSocketFrames, TheTwoReadersSideBySide) {
  const std::string k1MiB(1'048'576, 'm');
  const std::string k64KiB(65'536, 't');
  struct Row {
    const char* name;
    std::string bytes;
    Read screen;
    Read terminal;
  };
  auto F = [](uint8_t o, std::string p, bool fin = true, bool masked = true, uint8_t rsv = 0) {
    return clientFrame(o, p, fin, masked, rsv);
  };
  std::vector<Row> rows = {
      {"a masked ping", F(op::ping, "abc"), {{{op::ping, "abc"}}}, {{{op::ping, "abc"}}}},
      {"text, binary and an empty text",
       F(op::text, "hello") + F(op::binary, std::string("\0\xff", 2)) + F(op::text, ""),
       {{{op::text, "hello"}, {op::binary, std::string("\0\xff", 2)}, {op::text, ""}}},
       {{{op::text, "hello"}, {op::binary, std::string("\0\xff", 2)}, {op::text, ""}}}},
      {"RSV bits set", F(op::text, "hi", true, true, 4), {{{op::text, "hi"}}}, {{}, Fault::protocol}},
      {"an unmasked text frame", F(op::text, "hi", true, false), {{}, Fault::protocol}, {{}, Fault::protocol}},
      {"an unmasked 16-bit frame",
       F(op::text, std::string(200, 'u'), true, false),
       {{}, Fault::protocol},
       {{}, Fault::protocol}},
      {"a 1 MiB frame", F(op::binary, k1MiB), {{{op::binary, k1MiB}}}, {{}, Fault::tooLarge}},
      {"a 64-bit length of 1 MiB and one",
       longHead(op::binary, 1'048'577),
       {{}, Fault::tooLarge},
       {{}, Fault::tooLarge}},
      {"a 64-bit length with the top bit set",
       longHead(op::binary, uint64_t{1} << 63),
       {{}, Fault::tooLarge},
       {{}, Fault::tooLarge}},
      {"a 64 KiB frame", F(op::binary, k64KiB), {{{op::binary, k64KiB}}}, {{{op::binary, k64KiB}}}},
      {"a 64 KiB and one frame", F(op::binary, k64KiB + "x"), {{{op::binary, k64KiB + "x"}}}, {{}, Fault::tooLarge}},
      {"two fragments of 32,768",
       F(op::text, std::string(32'768, 'a'), false) + F(op::continuation, std::string(32'768, 'b')),
       {{{op::text, std::string(32'768, 'a') + std::string(32'768, 'b')}}},
       {{{op::text, std::string(32'768, 'a') + std::string(32'768, 'b')}}}},
      {"two fragments of 40,000",
       F(op::text, std::string(40'000, 'a'), false) + F(op::continuation, std::string(40'000, 'b')),
       {{{op::text, std::string(40'000, 'a') + std::string(40'000, 'b')}}},
       {{}, Fault::tooLarge}},
      {"fragments past 1 MiB",
       F(op::binary, k1MiB, false) + F(op::continuation, "z"),
       {{}, Fault::tooLarge},
       {{}, Fault::tooLarge}},
      {"a ping without FIN", F(op::ping, "p", false), {{{op::ping, "p"}}}, {{}, Fault::protocol}},
      {"a ping of 126 bytes",
       F(op::ping, std::string(126, 'p')),
       {{{op::ping, std::string(126, 'p')}}},
       {{}, Fault::protocol}},
      {"a ping of 125 bytes",
       F(op::ping, std::string(125, 'p')),
       {{{op::ping, std::string(125, 'p')}}},
       {{{op::ping, std::string(125, 'p')}}}},
      {"reserved opcode 3", F(3, "r"), {{}, Fault::protocol}, {{}, Fault::protocol}},
      {"reserved opcode 7", F(7, "r"), {{}, Fault::protocol}, {{}, Fault::protocol}},
      {"reserved opcode 11", F(11, "r"), {{}, Fault::protocol}, {{}, Fault::protocol}},
      {"reserved opcode 15", F(15, "r"), {{}, Fault::protocol}, {{}, Fault::protocol}},
      {"a continuation with no message open", F(op::continuation, "c"), {{}, Fault::protocol}, {{}, Fault::protocol}},
      // Frames decoded before a fault: the lenient reader hands them on, the strict one drops them.
      {"a continuation after a message ended",
       F(op::text, "a") + F(op::continuation, "b"),
       {{{op::text, "a"}}, Fault::protocol},
       {{}, Fault::protocol}},
      {"a text frame while a message is open",
       F(op::text, "ab", false) + F(op::binary, "cd"),
       {{{op::binary, "cd"}}},
       {{}, Fault::protocol}},
      {"a ping between fragments",
       F(op::text, "ab", false) + F(op::ping, "p") + F(op::continuation, "cd"),
       {{{op::ping, "p"}, {op::text, "abcd"}}},
       {{{op::ping, "p"}, {op::text, "abcd"}}}},
      {"three fragments",
       F(op::binary, "a", false) + F(op::continuation, "b", false) + F(op::continuation, "c"),
       {{{op::binary, "abc"}}},
       {{{op::binary, "abc"}}}},
      {"a close with a status",
       F(op::close,
         "\x03\xe8"
         "bye"),
       {{{op::close,
          "\x03\xe8"
          "bye"}}},
       {{{op::close,
          "\x03\xe8"
          "bye"}}}},
      {"a pong", F(op::pong, "q"), {{{op::pong, "q"}}}, {{{op::pong, "q"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (Profile profile : {Profile::screen, Profile::terminal}) {
      SCOPED_TRACE(profile == Profile::screen ? "screen" : "terminal");
      const Read& expected = profile == Profile::screen ? row.screen : row.terminal;
      auto got = readOnce(profile, row.bytes);
      EXPECT_EQ(describeRead(got), describeRead(expected));
      EXPECT_TRUE(got.frames == expected.frames);
      // Byte by byte, a frame completes (or fails) at its own last byte: the lenient reader gives the
      // same, the strict one too, except that a fault no longer takes the frames of earlier calls.
      auto bytewise = readBytewise(profile, row.bytes);
      EXPECT_EQ(bytewise.fault, expected.fault);
      if (expected.fault == Fault::none || profile == Profile::screen) {
        EXPECT_TRUE(bytewise.frames == expected.frames);
      }
    }
  }
}

TEST(WebSocketFrames, AFrameSplitAcrossReadsWaitsForItsLastByte) {
  for (Profile profile : {Profile::screen, Profile::terminal}) {
    FrameReader reader(profile);
    std::string third = clientFrame(op::binary, std::string(300, 'c'));
    std::string bytes = clientFrame(op::text, "one") + clientFrame(op::text, "two") + third.substr(0, 100);
    auto first = reader.append(bytes);
    ASSERT_EQ(first.fault, Fault::none);
    EXPECT_EQ(first.frames, (std::vector<Frame>{{op::text, "one"}, {op::text, "two"}}));
    EXPECT_EQ(reader.buffered(), 100u);
    auto second = reader.append(third.substr(100));
    EXPECT_EQ(second.frames, (std::vector<Frame>{{op::binary, std::string(300, 'c')}}));
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(WebSocketFrames, AfterAFaultTheReaderTakesNothingMore) {
  for (Profile profile : {Profile::screen, Profile::terminal}) {
    FrameReader reader(profile);
    EXPECT_EQ(reader.append(clientFrame(op::text, "x", true, false)).fault, Fault::protocol);
    auto later = reader.append(clientFrame(op::text, "fine"));
    EXPECT_EQ(later.fault, Fault::protocol);
    EXPECT_TRUE(later.frames.empty());
  }
}

// Reading consumes frames in place from an offset: many tiny frames in one large read, and one
// large frame arriving a byte at a time, cost time linear in the bytes (erasing each frame from the
// front, or copying the buffer on every read, would take minutes here).
TEST(WebSocketFrames, ReadingCostsLinearTime) {
  const std::string tiny = clientFrame(op::text, "x");
  std::string many;
  for (int i = 0; i < 200'000; ++i) many += tiny;
  const std::string big = clientFrame(op::binary, std::string(1'048'576, 'b'));
  auto begin = std::chrono::steady_clock::now();
  for (Profile profile : {Profile::screen, Profile::terminal}) {
    {
      FrameReader reader(profile);
      auto all = reader.append(many);
      EXPECT_EQ(all.frames.size(), 200'000u);
    }
    {
      // Reads of 64 KiB.
      FrameReader reader(profile);
      size_t count = 0;
      for (size_t at = 0; at < many.size(); at += 65'536)
        count += reader.append(std::string_view(many).substr(at, 65'536)).frames.size();
      EXPECT_EQ(count, 200'000u);
    }
    if (profile == Profile::screen) {
      FrameReader reader(profile);
      size_t count = 0;
      for (char c : big) count += reader.append(std::string_view(&c, 1)).frames.size();
      EXPECT_EQ(count, 1u);
      FrameReader chunked(profile);
      count = 0;
      for (size_t at = 0; at < big.size(); at += 65'536)
        count += chunked.append(std::string_view(big).substr(at, 65'536)).frames.size();
      EXPECT_EQ(count, 1u);
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_LT(seconds, 5.0);
}

// The terminal socket's reader: what the strict profile reads, and its faults as thrown errors that
// take the frames of the same call with them.
TEST(WebSocketFrames, TerminalFramesThrowOnAProtocolError) {
  websocket::TerminalFrames frames;
  auto first = frames.append(clientFrame(op::text, "ab", false) + clientFrame(op::ping, "p"));
  EXPECT_EQ(first, (std::vector<Frame>{{op::ping, "p"}}));
  auto second = frames.append(clientFrame(op::continuation, "cd"));
  EXPECT_EQ(second, (std::vector<Frame>{{op::text, "abcd"}}));
  EXPECT_THROW(frames.append(clientFrame(op::text, "ok") + clientFrame(op::text, "x", true, false)), ServiceError);
  EXPECT_THROW(frames.append(clientFrame(op::text, "later")), ServiceError);
  EXPECT_EQ(websocket::TerminalFrames::frame(op::pong, "abc"), std::string("\x8a\x03"
                                                                           "abc"));
}

// A random stream of frames (fragments, controls, every length form) read in one piece and in random
// splits gives the same; the same holds for mutated streams, whatever their bytes say. Run in the
// sanitizer build, this also reads every mutation without touching memory outside the buffer.
TEST(WebSocketFrames, RandomSplitsAndMutationsReadAsOnePiece) {
  std::mt19937 random(20261219);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  auto stream = [&] {
    std::string bytes;
    bool open = false;
    for (size_t frames = 1 + pick(12); frames > 0; --frames) {
      const size_t sizes[] = {0, 1, 125, 126, 300, 65'535, 65'536, 70'000};
      std::string payload(sizes[pick(std::size(sizes))], static_cast<char>('a' + pick(26)));
      switch (pick(4)) {
        case 0:
          bytes += clientFrame(op::ping, payload.substr(0, 125));
          break;
        case 1: {
          bool fin = pick(2) == 0;
          bytes += clientFrame(open ? op::continuation : op::text, payload, fin);
          open = !fin;
          break;
        }
        default:
          bytes += clientFrame(open ? op::continuation : op::binary, payload, true, true, 0, pick(4) == 0);
          open = false;
      }
    }
    return bytes;
  };
  // In place (`inPlace`): each piece in a buffer the reader unmasks, as a socket's reads are, its
  // views copied out before the next piece overwrites the buffer.
  auto splitRead = [&](Profile profile, const std::string& bytes, bool inPlace = false) {
    FrameReader reader(profile);
    Read out;
    std::string piece;
    for (size_t at = 0; at < bytes.size();) {
      size_t n = std::min(bytes.size() - at, 1 + pick(pick(2) == 0 ? 16 : 70'000));
      FrameReader::Decoded decoded;
      if (inPlace) {
        piece.assign(bytes, at, n);
        auto views = reader.read(std::span<char>(piece));
        for (const auto& f : views.frames) decoded.frames.push_back(Frame{f.opcode, std::string(f.payload())});
        decoded.fault = views.fault;
        piece.assign(n, '\xee');
      } else {
        decoded = reader.append(std::string_view(bytes).substr(at, n));
      }
      at += n;
      for (auto& f : decoded.frames) out.frames.push_back(std::move(f));
      if (decoded.fault != Fault::none) {
        out.fault = decoded.fault;
        break;
      }
    }
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    std::string bytes = stream();
    if (round % 2 == 1) {
      for (size_t flips = 1 + pick(4); flips > 0; --flips) bytes[pick(bytes.size())] ^= static_cast<char>(1 << pick(8));
    }
    for (Profile profile : {Profile::screen, Profile::terminal}) {
      SCOPED_TRACE(testing::Message() << "round " << round << (profile == Profile::screen ? " screen" : " terminal"));
      auto whole = readOnce(profile, bytes);
      for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "copied");
        auto split = splitRead(profile, bytes, inPlace);
        EXPECT_EQ(split.fault, whole.fault);
        // The strict reader drops what the failing call decoded, so only a clean read compares
        // frames.
        if (whole.fault == Fault::none || profile == Profile::screen) {
          EXPECT_EQ(describeRead(split), describeRead(whole));
          EXPECT_TRUE(split.frames == whole.frames);
        }
      }
      if (round % 2 == 0 && profile == Profile::screen) {
        EXPECT_EQ(whole.fault, Fault::none);
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
