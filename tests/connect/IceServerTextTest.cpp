#include <gtest/gtest.h>

#include "connect/IceServerText.hpp"

using namespace tarnwick::connect;

TEST(IceServerTextTest, FirstStunServerAndEveryRelay) {
  auto s = iceServerText::forWebrtcbin({"stun:stun.one.example:3478", "stun:stun.two.example:19302",
                                        "turn:1766000000%3Aphone:a%2Fb%2Bc%3Dd@relay.example:3478?transport=udp",
                                        "turns:u:p@relay.example:443"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stun, "stun://stun.one.example:3478");
  EXPECT_EQ(s->turn,
            (std::vector<std::string>{"turn://1766000000%3Aphone:a%2Fb%2Bc%3Dd@relay.example:3478?transport=udp",
                                      "turns://u:p@relay.example:443"}));
}

TEST(IceServerTextTest, NothingGivesNothingAndBadTextsAreRefused) {
  auto none = iceServerText::forWebrtcbin({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->stun.empty());
  EXPECT_TRUE(none->turn.empty());
  for (const char* bad : {"http://example", "stun:", "stun:host", "stun:host:port", "turn:relay.example:3478",
                          "turn:user@relay.example:3478", "turn:u:p@relay.example", ""})
    EXPECT_FALSE(iceServerText::forWebrtcbin({bad})) << bad;
  EXPECT_EQ(iceServerText::forWebrtcbin({"stun://127.0.0.1:3478"})->stun, "stun://127.0.0.1:3478");
}

TEST(IceServerTextTest, StunOverTlsIsPassedOverForThePlainOne) {
  auto s = iceServerText::forWebrtcbin({"stuns:secure.example:5349", "stun:plain.example:3478"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stun, "stun://plain.example:3478");
  auto only = iceServerText::forWebrtcbin({"stuns:secure.example:5349"});
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->stun.empty());
  EXPECT_FALSE(iceServerText::forWebrtcbin({"stuns:secure.example"}));
}
