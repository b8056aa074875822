#include "connect/SignalingClient.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "base/UniqueFd.hpp"
#include "connect/ConnectError.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/IceURLs.hpp"
#include "http/Target.hpp"

namespace tarnwick::connect {

namespace {

constexpr std::string_view kSignalTag = "mirrow-signal-v1";
constexpr std::string_view kInstallPrefix = "itms-services://";
// The SHA-256 of zero bytes, the hash an empty body is signed with.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string trimmedBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// An absolute http or https address with a host.
bool isAddress(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) {
      std::string_view rest = url.substr(scheme.size());
      return !rest.empty() && rest.front() != '/' && rest.find_first_of(" \t\r\n") == std::string_view::npos;
    }
  }
  return false;
}

std::string statusText(int status) { return std::to_string(status); }

outbound::Response performSignaling(const outbound::Request& request) { return outbound::perform(request); }

// The blocking half of a listen: reads the stream line by line into the queue, then ends it.
void readStream(const std::shared_ptr<ListenStream::Queue>& queue, outbound::Request request) {
  bool opened = false;
  outbound::Request::Lines lines;
  lines.accept = [&opened, queue](int status) {
    if (status != 200) return false;
    opened = true;
    queue->push(ListenStream::Pair(std::string(), Envelope::ready()));
    return true;
  };
  lines.onLine = [queue](std::string_view line) {
    auto pair = SignalingClient::parseLine(line);
    if (pair) queue->push(std::move(*pair));
  };
  request.lines = std::move(lines);
  request.cancel = queue->token();
  try {
    auto answer = outbound::perform(request);
    if (!opened) throw ConnectError::peerFailed("signaling refused to listen");
    queue->finish(nullptr);
  } catch (const outbound::Error& e) {
    if (e.kind() == outbound::Error::Kind::notHTTP && !opened) {
      queue->finish(std::make_exception_ptr(ConnectError::peerFailed("signaling refused to listen")));
    } else {
      queue->finish(std::current_exception());
    }
  } catch (...) {
    queue->finish(std::current_exception());  // handed to the consumer, who sees it from next()
  }
}

asio::awaitable<void> runStream(Executor blocking, std::shared_ptr<ListenStream::Queue> queue,
                                outbound::Request request) {
  auto read = [queue, request = std::move(request)]() mutable { readStream(queue, std::move(request)); };
  co_await offload(blocking, std::move(read));
}

struct Hashed {
  std::string hex;
  int64_t size = 0;
};

// SHA-256 of what the descriptor holds, read in chunks until a read returns nothing.
Hashed hashFile(int fd, const std::filesystem::path& file) {
  crypto::Sha256 hash;
  std::vector<char> chunk(SignalingClient::kHashChunk);
  Hashed out;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), file.string());
    if (n == 0) break;
    hash.update(std::string_view(chunk.data(), static_cast<size_t>(n)));
    out.size += n;
  }
  out.hex = crypto::hex(hash.finish());
  return out;
}

}  // namespace

SignalingClient::SignalingClient(std::string base, std::shared_ptr<const DeviceIdentity> identity, Executor blocking,
                                 Options options)
    : base_(trimmedBase(std::move(base))),
      identity_(std::move(identity)),
      blocking_(std::move(blocking)),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = Clock::system();
}

std::string SignalingClient::signedText(std::string_view method, std::string_view path, std::string_view millis,
                                        std::string_view bodyHash) {
  std::string text;
  text.reserve(kSignalTag.size() + method.size() + path.size() + millis.size() + bodyHash.size() + 4);
  text.append(kSignalTag).append("\n").append(method).append("\n").append(path).append("\n");
  text.append(millis).append("\n").append(bodyHash);
  return text;
}

std::string SignalingClient::buildPath(std::string_view bundle, std::string_view version, std::string_view title) {
  return "/v1/builds?bundle=" + encodePathSegment(bundle) + "&version=" + encodePathSegment(version) +
         "&title=" + encodePathSegment(title);
}

outbound::Request SignalingClient::signedRequest(std::string_view method, std::string url, std::string_view signedPath,
                                                 std::string_view bodyHash) const {
  const auto millis = std::to_string(static_cast<int64_t>(options_.clock->now().seconds() * 1000.0));
  const auto signature = identity_->sign(signedText(method, signedPath, millis, bodyHash));
  outbound::Request r;
  r.url = std::move(url);
  r.method = std::string(method);
  r.protocols = "https,http";
  r.pathAsIs = true;
  r.idleTimeout = options_.request;
  r.cancel = options_.stop ? options_.stop->child() : CancelToken();
  r.headers = {{"x-mirrow-key", base64::encode(identity_->publicKey())},
               {"x-mirrow-time", millis},
               {"x-mirrow-signature", base64::encode(signature)}};
  return r;
}

outbound::Request SignalingClient::request(std::string_view method, std::string_view path, std::string body) const {
  const std::string hash = body.empty() ? std::string(kEmptyHash) : crypto::sha256Hex(body);
  outbound::Request r = signedRequest(method, base_ + std::string(path), path, hash);
  if (!body.empty()) {
    r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(body);
  } else {
    r.headers.emplace_back("content-type", "");  // an empty value keeps libcurl's form type off a bodiless POST
  }
  return r;
}

asio::awaitable<void> SignalingClient::send(Envelope envelope) const {
  json::Value body = json::Value::object();
  body["to"] = envelope.to;
  body["envelope"] = base64::encode(envelope.toJson());
  outbound::Request r = request("POST", "/v1/send", json::encode(body));
  int status = 0;
  try {
    auto exchange = [r = std::move(r)] { return performSignaling(r); };
    auto answer = co_await offload(blocking_, std::move(exchange));
    status = answer.status;
  } catch (const outbound::Error& e) {
    if (e.kind() != outbound::Error::Kind::notHTTP) throw;
  }
  if (status != 202) throw ConnectError::peerFailed("signaling refused the message (" + statusText(status) + ")");
}

ListenStream SignalingClient::listen(Executor consumer) const {
  CancelToken token = options_.stop ? options_.stop->child() : CancelToken();
  auto queue = std::make_shared<ListenStream::Queue>(consumer, token, options_.listenStall);
  try {
    outbound::Request r = request("GET", "/v1/listen", std::string());
    r.idleTimeout = options_.listenIdle;
    detach(consumer, runStream(blocking_, queue, std::move(r)));
  } catch (...) {
    queue->finish(std::current_exception());  // a signing failure ends the stream with it
  }
  return ListenStream(queue);
}

std::optional<ListenStream::Pair> SignalingClient::parseLine(std::string_view line) {
  constexpr std::string_view prefix = "data: ";
  if (!line.starts_with(prefix)) return std::nullopt;
  auto value = json::tryParse(line.substr(prefix.size()));
  if (!value || !value->is_object()) return std::nullopt;
  const std::string* from = nullptr;
  const std::string* envelope = nullptr;
  for (const auto& [key, member] : value->items()) {
    if (!member.is_string()) return std::nullopt;
    if (key == "from") from = member.get_ptr<const std::string*>();
    if (key == "envelope") envelope = member.get_ptr<const std::string*>();
  }
  if (!from || !envelope) return std::nullopt;
  auto bytes = base64::decode(*envelope);
  if (!bytes) return std::nullopt;
  try {
    return ListenStream::Pair(*from, Envelope::fromJson(*bytes));
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

asio::awaitable<std::string> SignalingClient::uploadBuild(std::filesystem::path file, std::string bundle,
                                                          std::string version, std::string title) const {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), file.string());
  const int raw = fd.get();
  auto hashing = [raw, file] { return hashFile(raw, file); };
  Hashed hashed = co_await offload(blocking_, std::move(hashing));
  if (::lseek(raw, 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), file.string());

  const std::string path = buildPath(bundle, version, title);
  std::string base = base_;
  while (!base.empty() && base.front() == '/') base.erase(0, 1);
  if (!isAddress(base)) throw ConnectError(ConnectError::Case::malformed);
  outbound::Request r = signedRequest("POST", base + path, path, hashed.hex);
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.idleTimeout = options_.upload;
  r.bodyFd = raw;
  r.bodySize = hashed.size;
  int status = 0;
  std::string body;
  try {
    auto exchange = [r = std::move(r)] { return performSignaling(r); };
    auto answer = co_await offload(blocking_, std::move(exchange));
    status = answer.status;
    body = std::move(answer.body);
  } catch (const outbound::Error& e) {
    if (e.kind() != outbound::Error::Kind::notHTTP) throw;
  }
  if (::close(fd.release()) != 0) throw std::system_error(errno, std::generic_category(), file.string());
  if (status == 201) {
    auto value = json::tryParse(body);
    const std::string* link = value && value->is_object() ? json::textOf(json::member(*value, "installUrl")) : nullptr;
    if (link && link->starts_with(kInstallPrefix)) co_return *link;
  }
  throw ConnectError::peerFailed("the build relay refused the upload (" + statusText(status) + ")");
}

}  // namespace tarnwick::connect
