#include "connect/Envelope.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/Base64.hpp"
#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "connect/DeviceIdentity.hpp"

namespace tarnwick::connect {

namespace {

constexpr std::array<std::string_view, 3> kKindNames = {"offer", "answer", "bye"};

std::optional<std::string> bytesField(const json::Reader& r, std::string_view key) {
  auto text = r.opt<std::string>(key);
  if (!text) return std::nullopt;
  auto bytes = base64::decode(*text);
  if (!bytes) throw DecodeError(std::string(key) + " is not Base64");
  return bytes;
}

}  // namespace

Envelope Envelope::make(Kind kind, std::string from, std::string to, std::string session,
                        std::optional<std::string> sdp, std::optional<std::string> publicKey,
                        std::optional<std::string> proof, Date time, std::string nonce) {
  Envelope e;
  e.kind = kind;
  e.from = std::move(from);
  e.to = std::move(to);
  e.session = std::move(session);
  e.nonce = std::move(nonce);
  e.time = time.seconds();
  e.sdp = std::move(sdp);
  e.publicKey = std::move(publicKey);
  e.proof = std::move(proof);
  return e;
}

std::string_view Envelope::name(Kind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::optional<Envelope::Kind> Envelope::kindNamed(std::string_view text) {
  for (size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == text) return static_cast<Kind>(i);
  return std::nullopt;
}

std::string formatTime(double seconds) {
  // Large enough for the widest finite double in fixed form.
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed, 3);
  if (ec != std::errc()) return "";
  return std::string(buffer.data(), end);
}

std::string Envelope::signedBytes() const {
  std::string out = "mirrow-connect-v1\n";
  out += name(kind);
  for (const std::string* field : {&from, &to, &session, &nonce}) {
    out += '\n';
    out += *field;
  }
  out += '\n';
  out += formatTime(time);
  out += '\n';
  if (sdp) out += *sdp;
  out += '\n';
  if (publicKey) out += base64::encode(*publicKey);
  out += '\n';
  if (proof) out += base64::encode(*proof);
  return out;
}

void Envelope::sign(const DeviceIdentity& identity) {
  if (identity.id() != from) {
    std::fputs("tarnwick: an envelope was signed by another identity than its sender\n", stderr);
    std::abort();
  }
  signature = identity.sign(signedBytes());
}

Envelope Envelope::signedBy(const DeviceIdentity& identity) const {
  Envelope copy = *this;
  copy.sign(identity);
  return copy;
}

std::string Envelope::toJson() const {
  json::Writer w;
  w.set("kind", std::string(name(kind)))
      .set("from", from)
      .set("to", to)
      .set("session", session)
      .set("nonce", nonce)
      .set("time", time)
      .set("sdp", sdp)
      .set("signature", base64::encode(signature));
  if (publicKey) w.set("publicKey", base64::encode(*publicKey));
  if (proof) w.set("proof", base64::encode(*proof));
  return json::encode(w.take());
}

Envelope Envelope::fromJson(std::string_view text) {
  auto value = json::parse(text);
  if (!value.is_object()) throw DecodeError("an envelope is a JSON object");
  json::Reader r(value);
  Envelope e;
  auto kind = kindNamed(r.req<std::string>("kind"));
  if (!kind) throw DecodeError("kind is not offer, answer or bye");
  e.kind = *kind;
  e.from = r.req<std::string>("from");
  e.to = r.req<std::string>("to");
  e.session = r.req<std::string>("session");
  e.nonce = r.req<std::string>("nonce");
  e.time = r.req<double>("time");
  e.sdp = r.opt<std::string>("sdp");
  e.publicKey = bytesField(r, "publicKey");
  e.proof = bytesField(r, "proof");
  auto signature = base64::decode(r.req<std::string>("signature"));
  if (!signature) throw DecodeError("signature is not Base64");
  e.signature = std::move(*signature);
  return e;
}

const Envelope& Envelope::ready() {
  static const Envelope marker =
      make(Kind::bye, "", "", "ready", std::nullopt, std::nullopt, std::nullopt, Clock::system()->now(), uuid::make());
  return marker;
}

}  // namespace tarnwick::connect
