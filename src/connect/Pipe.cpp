#include "connect/Pipe.hpp"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

namespace tarnwick::connect {

Pipe::Pipe(Strand strand, std::shared_ptr<DataChannel> channel, asio::ip::tcp::socket socket,
           std::optional<asio::ip::tcp::endpoint> target)
    : strand_(std::move(strand)),
      channel_(std::move(channel)),
      socket_(std::move(socket)),
      target_(std::move(target)),
      drainTimer_(strand_) {}

std::shared_ptr<Pipe> Pipe::connecting(Strand strand, std::shared_ptr<DataChannel> channel,
                                       asio::ip::tcp::endpoint target) {
  asio::ip::tcp::socket socket(strand);
  return std::shared_ptr<Pipe>(new Pipe(std::move(strand), std::move(channel), std::move(socket), target));
}

std::shared_ptr<Pipe> Pipe::accepted(Strand strand, std::shared_ptr<DataChannel> channel,
                                     asio::ip::tcp::socket socket) {
  return std::shared_ptr<Pipe>(new Pipe(std::move(strand), std::move(channel), std::move(socket), std::nullopt));
}

void Pipe::start() {
  channel_->setLowThreshold(kLowThreshold);
  std::weak_ptr<Pipe> weak = weak_from_this();
  Strand strand = strand_;
  channel_->setOnMessage([weak, strand](std::string bytes) {
    asio::post(strand, [weak, bytes = std::move(bytes)]() mutable {
      if (auto self = weak.lock()) self->write(std::move(bytes));
    });
  });
  channel_->setOnClose([weak, strand] {
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->close();
    });
  });
  channel_->setOnBufferedLow([weak, strand] {
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->restart();
    });
  });
  if (!target_) {
    // A channel we opened refuses sends until it is open: read nothing before then.
    channel_->setOnOpen([weak, strand] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) self->becomeReady();
      });
    });
  }
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    if (self->closed_) return;
    if (!self->target_) {
      // Checked after the open handler is set, so an open in between is seen by one or the other.
      if (self->channel_->isOpen()) self->becomeReady();
      return;
    }
    self->socket_.async_connect(*self->target_, asio::bind_executor(self->strand_, [self](asio::error_code ec) {
      // A refusal arrives at once here: the pipe fails rather than waits.
      if (ec)
        self->close();
      else
        self->becomeReady();
    }));
  });
}

void Pipe::write(std::string bytes) {
  if (closed_) return;
  if (inbound_ + bytes.size() > kInboundLimit) {
    close();
    return;
  }
  inbound_ += bytes.size();
  if (!ready_) {
    pending_.push_back(std::move(bytes));
    return;
  }
  writes_.push_back(std::move(bytes));
  if (!writing_) writeNext();
}

void Pipe::writeNext() {
  if (writes_.empty() || closed_) return;
  writing_ = true;
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(writes_.front()),
                    asio::bind_executor(strand_, [self](asio::error_code ec, size_t) {
                      self->writing_ = false;
                      if (self->closed_) {
                        self->writes_.clear();
                        return;
                      }
                      if (ec) {
                        self->close();
                        return;
                      }
                      self->inbound_ -= self->writes_.front().size();
                      self->writes_.pop_front();
                      self->writeNext();
                    }));
}

void Pipe::becomeReady() {
  if (closed_ || ready_) return;
  ready_ = true;
  // Reads are taken only when the socket is readable; a spurious wake must not block the strand.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  while (!pending_.empty()) {
    writes_.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  if (!writing_) writeNext();
  read();
}

void Pipe::read() {
  if (closed_) return;
  if (channel_->bufferedAmount() > kHighLimit) {
    paused_ = true;
    return;
  }
  // Waits for the socket to be readable and only then takes a buffer the size of what is there: an
  // idle pipe (a long poll, a connection kept open) holds no read buffer.
  auto self = shared_from_this();
  socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::bind_executor(strand_, [self](asio::error_code ec) {
                       if (self->closed_) return;
                       if (ec) {
                         self->closeWhenSent();
                         return;
                       }
                       asio::error_code readError;
                       const size_t waiting = self->socket_.available(readError);
                       std::string chunk(std::clamp<size_t>(waiting, 1, kReadSize), '\0');
                       const size_t n = self->socket_.read_some(asio::buffer(chunk), readError);
                       if (readError == asio::error::would_block || readError == asio::error::try_again) {
                         self->read();
                         return;
                       }
                       chunk.resize(n);
                       if (n > 0 && !self->channel_->send(chunk)) {
                         self->close();
                         return;
                       }
                       // The end of the other side's stream, or a failure: no half-close, but what
                       // it sent is delivered first.
                       if (readError) {
                         self->closeWhenSent();
                         return;
                       }
                       self->read();
                     }));
}

void Pipe::closeWhenSent() {
  if (closed_ || draining_) return;
  draining_ = true;
  drainUntil_ = std::chrono::steady_clock::now() + kDrainLimit;
  drain();
}

void Pipe::drain() {
  if (closed_) return;
  if (lingering_ || std::chrono::steady_clock::now() >= drainUntil_) {
    close();
    return;
  }
  const bool sent = channel_->bufferedAmount() == 0;
  lingering_ = sent;
  drainTimer_.expires_after(sent ? kCloseLinger : kDrainPoll);
  auto self = shared_from_this();
  drainTimer_.async_wait(asio::bind_executor(strand_, [self](asio::error_code) { self->drain(); }));
}

void Pipe::restart() {
  if (!paused_ || draining_) return;
  paused_ = false;
  read();
}

void Pipe::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  channel_->close();
  pending_.clear();
  // A write in flight still reads its buffer until it completes (aborted); its completion empties the
  // rest.
  if (!writing_) writes_.clear();
  inbound_ = 0;
  drainTimer_.cancel();
  channel_->setOnOpen(nullptr);
  channel_->setOnMessage(nullptr);
  channel_->setOnBufferedLow(nullptr);
}

}  // namespace tarnwick::connect
