#include <gtest/gtest.h>

#include <string>

#include "connect/Candidates.hpp"
#include "connect/ConnectionKind.hpp"

using namespace tarnwick::connect;

namespace {

const char* const kHost = "a=candidate:1 1 UDP 100 192.168.1.20 999 typ host";

}  // namespace

TEST(CandidatesTest, AddressIsTheFifthPieceOfSix) {
  EXPECT_EQ(candidates::address("a=candidate:1 1 UDP 1 10.0.0.5 999 typ host"), "10.0.0.5");
  EXPECT_EQ(candidates::address("a=candidate:1 1 UDP 1 10.0.0.5"), std::nullopt);
  EXPECT_EQ(candidates::address("a=candidate:1  1 UDP   1 10.0.0.5 999 typ host"), "10.0.0.5");
  EXPECT_EQ(candidates::address("a=candidate:1 1 UDP 1 10.0.0.5 999"), "10.0.0.5");
}

TEST(CandidatesTest, OverlayRanges) {
  for (const char* yes :
       {"100.64.0.0", "100.127.255.255", "FD7A:115C:A1E0:AB12::1", "fd7a:115c:a1e0::1", "100.64.x.1.2"})
    EXPECT_TRUE(candidates::isOverlay(yes)) << yes;
  for (const char* no :
       {"100.128.0.1", "100.63.1.1", "10.0.0.1", "fd7a:115c:a1e1::1", "100.64.1", "100.64.1.2.3", "host.example", ""})
    EXPECT_FALSE(candidates::isOverlay(no)) << no;
}

TEST(CandidatesTest, RemovingOverlayKeepsEverythingElseInOrder) {
  const std::string sdp =
      "v=0\r\n"
      "a=candidate:1 1 UDP 100 100.100.5.6 999 typ host\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=candidate:2 1 UDP 100 192.168.1.20 999 typ host\r\n"
      "a=candidate:3 1 UDP 100 fd7a:115c:a1e0::1 999 typ host\r\n"
      "a=end-of-candidates\r\n";
  EXPECT_EQ(candidates::removingOverlay(sdp),
            "v=0\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "a=candidate:2 1 UDP 100 192.168.1.20 999 typ host\r\n"
            "a=end-of-candidates\r\n");
  EXPECT_EQ(candidates::removingOverlay("v=0\r\no=-"), "v=0\r\no=-");
  EXPECT_EQ(candidates::removingOverlay(""), "");
}

TEST(CandidatesTest, RemovingIPv6AndShortLines) {
  const std::string sdp =
      "a=candidate:1 1 UDP 100 fe80::1 999 typ host\r\n"
      "a=candidate:2 1 UDP 100 192.168.1.20 999 typ host\r\n"
      "a=candidate:3 1 UDP fe80::1 100.64.0.1\r\n";
  EXPECT_EQ(candidates::removingIPv6(sdp),
            "a=candidate:2 1 UDP 100 192.168.1.20 999 typ host\r\n"
            "a=candidate:3 1 UDP fe80::1 100.64.0.1\r\n");
  EXPECT_EQ(candidates::removingOverlay(sdp), sdp);
  // The letter case of the prefix counts.
  EXPECT_EQ(candidates::removingIPv6("A=candidate:1 1 UDP 100 fe80::1 999 typ host"),
            "A=candidate:1 1 UDP 100 fe80::1 999 typ host");
}

TEST(CandidatesTest, BareLineFeedsMakeOneLine) {
  const std::string kept = "v=0\na=candidate:1 1 UDP 100 fe80::1 999 typ host\n";
  EXPECT_EQ(candidates::removingIPv6(kept), kept);
  EXPECT_EQ(candidates::removingIPv6("a=candidate:1 1 UDP 100 fe80::1 999 typ host\nv=0\n"), "");
  EXPECT_EQ(candidates::removingOverlay("a=candidate:1 1 UDP 100 100.64.0.1 999 typ host\nv=0"), "");
}

TEST(CandidatesTest, ListKeepsCandidateLinesInOrder) {
  const std::string sdp = "v=0\r\na=candidate:2 x\r\nm=a\r\na=candidate:1 y\r\n";
  EXPECT_EQ(candidates::list(sdp), (std::vector<std::string>{"a=candidate:2 x", "a=candidate:1 y"}));
  EXPECT_TRUE(candidates::list("v=0\n").empty());
}

TEST(CandidatesTest, Summary) {
  EXPECT_EQ(candidates::summary(kHost), "host IPv4 192.168.x.x");
  EXPECT_EQ(candidates::summary("a=candidate:1 1 UDP 100 2001:db8:85a3::8a2e:370:7334 999 typ srflx"),
            "srflx IPv6 2001:db8:85a3:\u2026");
  EXPECT_EQ(candidates::summary("a=candidate:1 1 UDP 100 7f3c9a12-5b4e-4d21-9a77-0c1d2e3f4a5b.local 999 typ host"),
            "host IPv4 7f3c9a12-5b4e-4d21-9a77-0c1d2e3f4a5b.local.x.x");
  EXPECT_EQ(candidates::summary("a=candidate:1 1 UDP 100 10.1.2.3 999 tip host"), "? IPv4 10.1.x.x");
  EXPECT_EQ(candidates::summary("a=candidate:1 1 UDP 100 10.1.2.3"), "?");
  EXPECT_EQ(candidates::summary("a=candidate:1 1 UDP 100 ::1 999 typ host"), "host IPv6 1:\u2026");
}

TEST(CandidatesTest, IsIPv6) {
  EXPECT_TRUE(candidates::isIPv6("a=candidate:1 1 UDP 100 fe80::1 999 typ host"));
  EXPECT_FALSE(candidates::isIPv6(kHost));
  EXPECT_FALSE(candidates::isIPv6("a=candidate:1 1 UDP fe80::1"));
}

TEST(ConnectionKindTest, TypeOfACandidate) {
  EXPECT_EQ(connectionKind::type("a=candidate:1 1 UDP 100 10.0.0.5 999 typ host"), "host");
  EXPECT_EQ(connectionKind::type("a=candidate:1 1 UDP 100 10.0.0.5 999 typ"), std::nullopt);
  EXPECT_EQ(connectionKind::type("a=candidate:1 1 UDP 100 10.0.0.5 999"), std::nullopt);
  EXPECT_EQ(connectionKind::typeName("a=candidate:1 1 UDP 100 10.0.0.5 999  typ  relay raddr 1.2.3.4"), "relay");
}

TEST(ConnectionKindTest, KindOfARemoteCandidate) {
  EXPECT_EQ(connectionKind::from("a=candidate:1 1 UDP 100 100.64.1.1 999 typ relay"), ConnectionKind::overlay);
  EXPECT_EQ(connectionKind::from("a=candidate:1 1 UDP 100 100.64.1.1 999"), ConnectionKind::unknown);
  EXPECT_EQ(connectionKind::from("a=candidate:1 1 UDP 100 203.0.113.5 999 typ relay"), ConnectionKind::relay);
  EXPECT_EQ(connectionKind::from("a=candidate:1 1 UDP 100 203.0.113.5 999 typ srflx"), ConnectionKind::direct);
  EXPECT_EQ(connectionKind::from("a=candidate:1 1 UDP 100 fd7a:115c:a1e0::9 999 typ host"), ConnectionKind::overlay);
}

TEST(ConnectionKindTest, Combined) {
  const std::string direct = "a=candidate:1 1 UDP 100 203.0.113.5 999 typ host";
  const std::string relay = "a=candidate:1 1 UDP 100 203.0.113.5 999 typ relay";
  const std::string overlay = "a=candidate:1 1 UDP 100 100.100.1.1 999 typ host";
  const std::string unknown = "a=candidate:1 1 UDP 100 203.0.113.5 999";
  EXPECT_EQ(connectionKind::combined(direct, relay), ConnectionKind::relay);
  EXPECT_EQ(connectionKind::combined(relay, overlay), ConnectionKind::overlay);
  EXPECT_EQ(connectionKind::combined(direct, std::nullopt), ConnectionKind::direct);
  EXPECT_EQ(connectionKind::combined(unknown, direct), ConnectionKind::unknown);
  EXPECT_EQ(connectionKind::combined(unknown, relay), ConnectionKind::relay);
}

TEST(ConnectionKindTest, Texts) {
  for (auto k : {ConnectionKind::direct, ConnectionKind::relay, ConnectionKind::overlay, ConnectionKind::unknown})
    EXPECT_EQ(connectionKind::parse(connectionKind::text(k)), k);
  EXPECT_EQ(connectionKind::text(ConnectionKind::relay), "relay");
  EXPECT_EQ(connectionKind::parse("Direct"), std::nullopt);
  EXPECT_EQ(connectionKind::parse(""), std::nullopt);
}
