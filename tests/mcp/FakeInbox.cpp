#include "FakeInbox.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "core/ServiceError.hpp"
#include "http/HTTPParser.hpp"

namespace tarnwick::test {

FakeInbox::FakeInbox() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("fake service: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeInbox::~FakeInbox() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

Config FakeInbox::config() const {
  Config c;
  c.token = kToken;
  c.port = static_cast<uint16_t>(port_);
  c.name = "Test Mac";
  c.buildSecret = "0123456789abcdef0123456789abcdef";
  return c;
}

void FakeInbox::answer(const std::string& method, const std::string& path, HTTPResponse response) {
  std::lock_guard lock(mutex_);
  answers_[method + " " + path] = std::move(response);
}

void FakeInbox::holdWaitsFor(std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

std::vector<Item> FakeInbox::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<Item> FakeInbox::awaitItems(size_t count, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return items_.size() >= count; }))
    throw std::runtime_error("fake service: the items did not arrive");
  return items_;
}

void FakeInbox::awaitWaiters(size_t count, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return waiters_ >= count; }))
    throw std::runtime_error("fake service: nobody waits");
}

void FakeInbox::answerItem(const std::string& id, const std::string& answer) {
  {
    std::lock_guard lock(mutex_);
    for (auto& item : items_)
      if (item.id == id) {
        item.status = Item::Status::answered;
        item.answer = answer;
      }
  }
  changed_.notify_all();
}

void FakeInbox::expireItem(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    for (auto& item : items_)
      if (item.id == id) item.status = Item::Status::expired;
  }
  changed_.notify_all();
}

std::vector<HTTPRequest> FakeInbox::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeInbox::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void FakeInbox::serveConnection(int fd) {
  HTTPParser parser;
  std::optional<HTTPRequest> request;
  char buffer[16384];
  try {
    while (!request) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request = parser.feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
  } catch (const ServiceError&) {
  }
  if (request) {
    std::string wire = route(*request).wire();
    size_t done = 0;
    while (done < wire.size()) {
      ssize_t n = ::send(fd, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  std::lock_guard lock(mutex_);
  ::close(fd);
  std::erase(openFds_, fd);
}

HTTPResponse FakeInbox::route(const HTTPRequest& request) {
  std::string path = request.target.substr(0, request.target.find('?'));
  std::unique_lock lock(mutex_);
  requests_.push_back(request);
  changed_.notify_all();
  if (auto it = answers_.find(request.method + " " + path); it != answers_.end()) return it->second;
  auto bearer = request.header("authorization");
  if (bearer != std::string("Bearer ") + kToken && bearer != std::string("Bearer ") + kPhoneKey)
    return HTTPResponse::error(ServiceError::unauthorized());

  if (request.method == "GET" && path == "/v1/items") {
    json::Value listing = json::Value::object();
    listing["items"] = json::toValue(items_);
    listing["now"] = json::toValue(Clock::system()->now());
    return HTTPResponse::json(200, listing);
  }

  if (request.method == "POST" && (path == "/v1/ask" || path == "/v1/notify")) {
    CreateRequest r = json::decode<CreateRequest>(request.body);
    Item item;
    item.id = uuid::make();
    item.kind = path == "/v1/ask" ? Item::Kind::ask : Item::Kind::notify;
    item.title = r.title;
    item.detail = r.detail;
    item.options = r.options;
    item.from = r.from;
    item.status = item.kind == Item::Kind::ask ? Item::Status::waiting : Item::Status::info;
    item.createdAt = Clock::system()->now();
    item.delivery = r.delivery;
    item.approval = r.approval;
    items_.push_back(item);
    changed_.notify_all();
    return HTTPResponse::json(200, item);
  }

  const std::string prefix = "/v1/items/";
  if (request.method == "POST" && path.starts_with(prefix) && path.ends_with("/answer")) {
    std::string id = path.substr(prefix.size(), path.size() - prefix.size() - 7);
    std::string text = json::Reader(json::parse(request.body)).req<std::string>("answer");
    for (auto& item : items_)
      if (item.id == id && item.status == Item::Status::waiting) {
        item.status = Item::Status::answered;
        item.answer = text;
        changed_.notify_all();
        return HTTPResponse::json(200, item);
      }
    return HTTPResponse::error(ServiceError::notFound());
  }

  if (request.method == "GET" && path.starts_with(prefix) && path.ends_with("/wait")) {
    std::string id = path.substr(prefix.size(), path.size() - prefix.size() - 5);
    auto find = [&]() -> Item* {
      for (auto& item : items_)
        if (item.id == id) return &item;
      return nullptr;
    };
    if (!find()) return HTTPResponse::error(ServiceError::notFound());
    ++waiters_;
    changed_.notify_all();
    auto settled = [&] { return stopping_ || find()->status != Item::Status::waiting; };
    if (hold_)
      changed_.wait_for(lock, *hold_, settled);
    else
      changed_.wait(lock, settled);
    --waiters_;
    if (stopping_) return HTTPResponse::error(ServiceError::busy());
    return HTTPResponse::json(200, *find());
  }
  return HTTPResponse::error(ServiceError::notFound());
}

}  // namespace tarnwick::test
