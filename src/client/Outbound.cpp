#include "client/Outbound.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "base/Errors.hpp"

namespace tarnwick::outbound {

namespace {

void globalInit() {
  // curl_global_init is not thread-safe on every build, and calls start from many threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

struct Transfer {
  Response response;
  const CancelToken* cancel = nullptr;
  CURL* easy = nullptr;
  Clock::time_point lastMoved = Clock::now();
  // Streamed lines: decided once the answer's head is in.
  const Request::Lines* lines = nullptr;
  enum class Mode { undecided, lines, whole } mode = Mode::undecided;
  std::string partial;
  bool overlong = false;       // the line in progress passed maxLine and is being skipped
  bool afterCR = false;        // the last byte seen was a CR, so a LF next ends nothing new
  std::exception_ptr failure;  // what a line handler threw
  // The streamed body.
  int fd = -1;
  int64_t left = 0;
  int readErrno = 0;
};

void endLine(Transfer& t) {
  if (!t.overlong && !t.partial.empty()) t.lines->onLine(t.partial);
  t.partial.clear();
  t.overlong = false;
}

// Splits `data` at LF, CR and CRLF, handing each complete non-blank line over; a line longer than
// maxLine is dropped as it goes, without ever being held whole.
void feedLines(Transfer& t, std::string_view data) {
  const size_t max = t.lines->maxLine;
  size_t i = 0;
  if (t.afterCR && !data.empty() && data[0] == '\n') i = 1;
  t.afterCR = false;
  while (i < data.size()) {
    size_t end = i;
    while (end < data.size() && data[end] != '\n' && data[end] != '\r') ++end;
    std::string_view piece = data.substr(i, end - i);
    const bool complete = end < data.size();
    if (!t.overlong) {
      if (t.partial.size() + piece.size() > max) {
        t.partial.clear();
        t.overlong = true;
      } else if (complete && t.partial.empty()) {
        // The common case: a whole line inside this chunk, handed over without a copy.
        if (!piece.empty()) t.lines->onLine(piece);
      } else {
        t.partial.append(piece);
      }
    }
    if (!complete) break;
    endLine(t);
    if (data[end] == '\r') {
      if (end + 1 == data.size()) {
        t.afterCR = true;
        break;
      }
      if (data[end + 1] == '\n') ++end;
    }
    i = end + 1;
  }
}

// Once per answer: whether its body comes as lines. False when the line handler's owner threw.
bool decideMode(Transfer& t, long status) {
  if (t.mode != Transfer::Mode::undecided) return true;
  t.mode = Transfer::Mode::whole;
  if (!t.lines) return true;
  try {
    if (t.lines->accept(static_cast<int>(status))) t.mode = Transfer::Mode::lines;
  } catch (...) {
    t.failure = std::current_exception();  // passed on by perform once the exchange has stopped
    return false;
  }
  return true;
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  t.lastMoved = Clock::now();
  if (t.mode == Transfer::Mode::undecided) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (!decideMode(t, status)) return 0;
  }
  if (t.mode == Transfer::Mode::whole) {
    t.response.body.append(data, n);
    return n;
  }
  try {
    feedLines(t, std::string_view(data, n));
  } catch (...) {
    t.failure = std::current_exception();
    return 0;
  }
  return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t want = std::min<int64_t>(static_cast<int64_t>(size * count), t.left);
  if (want == 0) return 0;
  for (;;) {
    ssize_t n = ::read(t.fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that shrank or failed under us: the body cannot be what its length promised.
      t.readErrno = n < 0 ? errno : EIO;
      return CURL_READFUNC_ABORT;
    }
    t.left -= n;
    t.lastMoved = Clock::now();
    return static_cast<size_t>(n);
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto& headers = t.response.headers;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a head: a final answer's decides how its body is taken, before any of it arrives.
    t.lastMoved = Clock::now();
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !decideMode(t, status)) return 0;
    return size * count;
  }
  // A status line starts the headers of an answer; only the last answer's are kept.
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.cancel && t.cancel->cancelled() ? 1 : 0;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The exchange driven in short polls, so a cancellation ends it within a few tens of milliseconds
// even while nothing arrives (libcurl's own progress callback may wait a second when idle), as a
// service that is shutting down needs; the idle limit is watched the same way (libcurl's low-speed
// limit averages over seconds, so a trickle of keep-alive bytes would count as stalled).
CURLcode performPolled(CURL* c, Transfer& t, std::chrono::milliseconds idle, bool& idled) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return curl_easy_perform(c);
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    if (t.cancel && t.cancel->cancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (idle.count() > 0 && Clock::now() - t.lastMoved > idle) {
      idled = true;
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      result = message->data.result;
      done = true;
    }
    if (done || running == 0) break;
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);
  return result;
}

bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

Response perform(const Request& request) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw Error(Error::Kind::setup, "the HTTP client could not be made");
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw Error(Error::Kind::setup, "the request could not be built");
    (void)headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  // libcurl would hold larger bodies back waiting for "100 Continue"; no peer of ours wants that.
  addHeader("Expect:");

  Transfer transfer;
  transfer.easy = c;
  if (request.lines) transfer.lines = &*request.lines;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (request.pathAsIs) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // Never a proxy from the environment, whatever http_proxy or ALL_PROXY say.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, request.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (request.caBundle) curl_easy_setopt(c, CURLOPT_CAINFO, request.caBundle->c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // Larger buffers than libcurl's 16 KiB: streams and uploads of many megabytes go in fewer calls.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (request.cancel) {
    transfer.cancel = &*request.cancel;
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  }

  const std::string& m = request.method;
  const auto& body = request.body;
  if (request.bodyFd) {
    transfer.fd = *request.bodyFd;
    transfer.left = request.bodySize;
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
    if (m == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
    } else {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
  } else if (m == "GET" && !body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    } else if (m == "POST" || m == "PUT" || m == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    if (m != "POST" || !body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  bool idled = false;
  CURLcode rc = request.cancel || request.idleTimeout.count() > 0
                    ? performPolled(c, transfer, request.idleTimeout, idled)
                    : curl_easy_perform(c);
  if (request.cancel && (rc == CURLE_ABORTED_BY_CALLBACK || request.cancel->cancelled())) throw Cancelled();
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (idled) {
    throw Error(Error::Kind::idle, "nothing arrived for " + std::to_string(request.idleTimeout.count()) + " ms");
  }
  if (transfer.readErrno != 0) {
    throw Error(Error::Kind::setup, std::string("the body could not be read: ") + std::strerror(transfer.readErrno));
  }
  if (rc != CURLE_OK) {
    auto kind = rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_UNSUPPORTED_PROTOCOL ? Error::Kind::notHTTP
                                                                                   : Error::Kind::unreachable;
    throw Error(kind, error[0] ? error : curl_easy_strerror(rc));
  }
  long status = 0;
  long version = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  if (status < 100 || status > 999) throw Error(Error::Kind::notHTTP, "the answer is not an HTTP response");
  if (transfer.lines && transfer.mode != Transfer::Mode::whole) {
    // An answer without a body is decided here; a last line without an end is handed over.
    bool streamed = transfer.mode == Transfer::Mode::lines || transfer.lines->accept(static_cast<int>(status));
    if (streamed) endLine(transfer);
  }
  transfer.response.status = static_cast<int>(status);
  transfer.response.http2 = version == CURL_HTTP_VERSION_2_0;
  return std::move(transfer.response);
}

bool parsesAsURL(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return false;
  std::string copy(text);
  return curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

}  // namespace tarnwick::outbound
