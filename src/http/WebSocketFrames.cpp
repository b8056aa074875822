#include "http/WebSocketFrames.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/ServiceError.hpp"

namespace tarnwick::websocket {

namespace {

uint64_t bigEndian(const unsigned char* p, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  return value;
}

// The payload unmasked where it lies, four bytes at a time.
void unmask(char* data, const unsigned char* key, size_t n) {
  uint32_t k;
  std::memcpy(&k, key, 4);
  const uint64_t k8 = (uint64_t{k} << 32) | k;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= k8;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
}

bool isData(uint8_t op) { return op == opcode::text || op == opcode::binary; }
bool isControl(uint8_t op) { return op == opcode::close || op == opcode::ping || op == opcode::pong; }

}  // namespace

Profile profileFor(Upgrade::Kind kind) { return kind == Upgrade::Kind::terminal ? Profile::terminal : Profile::screen; }

std::string frameHead(uint8_t op, uint64_t length) {
  std::string head;
  head.push_back(static_cast<char>(0x80 | (op & 0x0f)));
  if (length < 126) {
    head.push_back(static_cast<char>(length));
  } else if (length <= 0xffff) {
    head.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xff));
  } else {
    head.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  return head;
}

std::string frame(uint8_t op, std::string_view payload) {
  std::string bytes = frameHead(op, payload.size());
  bytes.append(payload);
  return bytes;
}

FrameReader::FrameReader(Profile profile) : profile_(profile) {}

FrameReader::Decoded FrameReader::append(std::string_view bytes) {
  auto views = read(bytes);
  Decoded out;
  out.fault = views.fault;
  out.frames.reserve(views.frames.size());
  for (const auto& f : views.frames) out.frames.push_back(Frame{f.opcode, std::string(f.payload())});
  return out;
}

bool FrameReader::begin(Views& out) {
  viewCount_ = 0;
  assembled_.clear();
  if (fault_ != Fault::none) {
    out.fault = fault_;
    return false;
  }
  // Compact only when what is left is no more than what was consumed: every byte moves at most
  // once per byte consumed before it, so the cost stays linear. (The views handed out last time end
  // here.)
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
    // A large frame's buffer is not kept for a stream of small ones.
    if (buffer_.capacity() > 256 * 1024) std::string().swap(buffer_);
  } else if (offset_ > 0 && buffer_.size() - offset_ <= offset_) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return true;
}

FrameReader::Views FrameReader::read(std::string_view bytes) {
  Views out;
  if (!begin(out)) return out;
  buffer_.append(bytes);
  return scan(buffer_.data(), buffer_.size(), offset_, true);
}

FrameReader::Views FrameReader::read(std::span<char> bytes) {
  Views out;
  if (!begin(out)) return out;
  // The frames that lie whole in the caller's bytes are read where they are; only a frame begun in
  // an earlier read, and what is left at the end, go through the buffer.
  if (!buffer_.empty()) {
    buffer_.append(bytes.data(), bytes.size());
    return scan(buffer_.data(), buffer_.size(), offset_, true);
  }
  return scan(bytes.data(), bytes.size(), 0, false);
}

FrameReader::Views FrameReader::scan(char* const base, const size_t size, size_t offset, const bool buffered) {
  Views out;
  const bool strict = profile_ == Profile::terminal;
  // The list of views in locals: the payloads are unmasked through char pointers, which may alias
  // anything, so members would be read again after every frame.
  FrameView* next = views_.get() + viewCount_;
  FrameView* end = views_.get() + viewRoom_;
  auto push = [&](const FrameView& frame) {
    if (next == end) {
      const size_t count = static_cast<size_t>(next - views_.get());
      viewRoom_ = std::max<size_t>(64, 2 * viewRoom_);
      auto more = std::make_unique_for_overwrite<FrameView[]>(viewRoom_);
      std::copy(views_.get(), next, more.get());
      views_ = std::move(more);
      next = views_.get() + count;
      end = views_.get() + viewRoom_;
    }
    *next++ = frame;
  };
  auto done = [&] {
    if (buffered) {
      offset_ = offset;
    } else {
      buffer_.assign(base + offset, size - offset);
      offset_ = 0;
    }
    viewCount_ = static_cast<size_t>(next - views_.get());
    out.frames = std::span<const FrameView>(views_.get(), viewCount_);
    return out;
  };
  auto fail = [&](Fault fault) {
    fault_ = fault;
    out.fault = fault;
    // The strict reader returns nothing decoded in a call that fails.
    if (strict) next = views_.get();
    return done();
  };

  for (;;) {
    // The common run first: whole, masked text or binary frames under 126 bytes, none inside a
    // fragmented message and, for the strict reader, without reserved bits. Anything else leaves
    // this loop for the general one below.
    if (!messageOpcode_) {
      const unsigned char rsv = strict ? 0x70 : 0x00;
      while (size - offset >= 6) {
        auto* p = reinterpret_cast<unsigned char*>(base + offset);
        const unsigned b0 = p[0], b1 = p[1];
        const unsigned op = b0 & 0x0f;
        if ((b0 & (0x80 | rsv)) != 0x80 || (op != opcode::text && op != opcode::binary) || b1 < 0x80 ||
            b1 >= 0x80 + 126)
          break;
        const size_t length = b1 & 0x7f;
        if (size - offset < 6 + length) break;
        char* data = base + offset + 6;
        unmask(data, p + 2, length);
        push(FrameView{static_cast<uint8_t>(op), data, static_cast<uint32_t>(length)});
        offset += 6 + length;
      }
    }
    const size_t available = size - offset;
    if (available < 2) return done();
    char* at = base + offset;
    const auto* p = reinterpret_cast<const unsigned char*>(at);
    const bool fin = (p[0] & 0x80) != 0;
    const uint8_t op = p[0] & 0x0f;
    const bool masked = (p[1] & 0x80) != 0;
    uint64_t length = p[1] & 0x7f;
    if (strict && (p[0] & 0x70) != 0) return fail(Fault::protocol);
    if (strict && !masked) return fail(Fault::protocol);
    size_t head = 2;
    if (length == 127) {
      if (available < 10) return done();
      if (!masked) return fail(Fault::protocol);
      length = bigEndian(p + 2, 8);
      if (length > (strict ? kTerminalLimit : kScreenLimit)) return fail(Fault::tooLarge);
      head = 10;
    } else if (length == 126) {
      if (available < 4) return done();
      if (!masked) return fail(Fault::protocol);
      length = bigEndian(p + 2, 2);
      if (strict && length > kTerminalLimit) return fail(Fault::tooLarge);
      head = 4;
    } else if (!masked) {
      return fail(Fault::protocol);
    }
    if (strict && (op & 0x08) != 0 && (!fin || length > kControlLimit)) return fail(Fault::protocol);
    // The length is bounded above, so the sum cannot overflow.
    const size_t whole = head + 4 + static_cast<size_t>(length);
    if (available < whole) return done();

    char* data = at + head + 4;
    unmask(data, p + head, static_cast<size_t>(length));
    const FrameView frame{op, data, static_cast<uint32_t>(length)};
    offset += whole;
    // The usual frame, a whole text or binary message, goes straight into the list.
    if (fin && isData(op) && (!strict || !messageOpcode_)) {
      if (messageOpcode_) {
        message_.clear();
        messageOpcode_.reset();
      }
      push(frame);
      continue;
    }
    if (op >= 8) {
      if (!isControl(op)) return fail(Fault::protocol);
      push(frame);
      continue;
    }
    const std::string_view payload = frame.payload();
    if (isData(op)) {
      // The strict reader refuses a new message inside a fragmented one; the lenient one drops the
      // open message and starts again.
      if (strict && messageOpcode_) return fail(Fault::protocol);
      messageOpcode_ = op;
      message_.assign(payload);
    } else if (op == opcode::continuation) {
      if (!messageOpcode_) return fail(Fault::protocol);
      const uint64_t limit = strict ? kTerminalLimit : kScreenLimit;
      if (message_.size() + payload.size() > limit) return fail(Fault::tooLarge);
      message_.append(payload);
    } else {
      return fail(Fault::protocol);
    }
    if (fin) {
      // A deque keeps its strings in place as it grows: the views of earlier ones stay good.
      assembled_.push_back(std::move(message_));
      message_.clear();
      const std::string& whole = assembled_.back();
      push(FrameView{*messageOpcode_, whole.data(), static_cast<uint32_t>(whole.size())});
      messageOpcode_.reset();
    }
  }
}

std::vector<Frame> TerminalFrames::append(std::string_view bytes) {
  auto decoded = reader_.append(bytes);
  if (decoded.fault != FrameReader::Fault::none) throw ServiceError::badRequest();
  return std::move(decoded.frames);
}

}  // namespace tarnwick::websocket
