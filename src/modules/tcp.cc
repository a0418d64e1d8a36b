#include "modules/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/posix.h"

namespace validator::modules {
namespace {

using Clock = std::chrono::steady_clock;

// Larger reads go straight into the result, not through the buffer.
constexpr std::size_t kDirectRead = 64 * 1024;
// A result string that grew beyond this is given back after use.
constexpr std::size_t kKeepCapacity = 1 << 20;

Clock::time_point DeadlineAfter(double seconds) {
  // Far-off deadlines are capped (a day) so the arithmetic cannot overflow.
  double capped = std::min(seconds, 86400.0);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

// Milliseconds left until `deadline`, rounded up, at least 0.
int MillisecondsUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 86400000));
}

// Waits for `events` on fd until the deadline (none: forever).
IoStatus WaitFd(int fd, short events, bool hasDeadline, Clock::time_point deadline, int& error) {
  for (;;) {
    int ms = -1;
    if (hasDeadline) {
      ms = MillisecondsUntil(deadline);
      if (ms == 0) return IoStatus::kTimeout;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return IoStatus::kOk;  // ready, or an error that the next call reports
    if (r < 0 && errno != EINTR) {
      error = errno;
      return IoStatus::kError;
    }
  }
}

}  // namespace

int Dial(const char* host, const char* port, double timeout, std::string& error) {
  bool hasDeadline = timeout > 0;
  Clock::time_point deadline = hasDeadline ? DeadlineAfter(timeout) : Clock::time_point{};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host, port, &hints, &list);
  if (rc != 0) {
    error = std::string("lookup ") + host + ": " + ResolverErrorText(rc, errno);
    return -1;
  }
  int lastError = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      lastError = errno;
      continue;
    }
    int r = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (r < 0 && errno == EINPROGRESS) {
      int waitError = 0;
      IoStatus w = WaitFd(s, POLLOUT, hasDeadline, deadline, waitError);
      if (w == IoStatus::kOk) {
        socklen_t len = sizeof(waitError);
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &waitError, &len);
        r = waitError == 0 ? 0 : -1;
        errno = waitError;
      } else {
        r = -1;
        errno = w == IoStatus::kTimeout ? ETIMEDOUT : waitError;
      }
    }
    if (r == 0) {
      // Requests go out as a few small writes (request line, headers, a
      // preview) and then wait for the answer: no Nagle delay between them.
      int on = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      fd = s;
    } else {
      lastError = errno;
      ::close(s);
      if (lastError == ETIMEDOUT) break;  // the one time limit is spent
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) error = std::string("connect ") + host + ":" + port + ": " + ErrnoText(lastError);
  return fd;
}

std::string ReceiveFailureText(IoStatus status, bool count, bool open, int error) {
  switch (status) {
    case IoStatus::kOk: break;
    case IoStatus::kEnd: return count ? "closed" : "EOF";
    case IoStatus::kTimeout: return "timeout";
    case IoStatus::kError: return open ? ErrnoText(error) : "closed";
  }
  return "";
}

bool Tcp::Listen(const char* port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const char* host = bindAddress_.empty() ? nullptr : bindAddress_.c_str();
  int rc = ::getaddrinfo(host, port, &hints, &list);
  if (rc != 0) {
    error = "listen " + bindAddress_ + ":" + port + ": " + ResolverErrorText(rc, errno);
    return false;
  }
  int lastError = EADDRNOTAVAIL;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      lastError = errno;
      continue;
    }
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, SOMAXCONN) == 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = s;
      ::freeaddrinfo(list);
      return true;
    }
    lastError = errno;
    ::close(s);
  }
  ::freeaddrinfo(list);
  error = "listen " + bindAddress_ + ":" + port + ": " + ErrnoText(lastError);
  return false;
}

IoStatus Tcp::Accept(int& error) {
  if (fd_ < 0) {
    error = EINVAL;  // not listening
    return IoStatus::kError;
  }
  setDeadline();
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      ::close(fd_);
      fd_ = -1;
      BecomeClient(c);
      return IoStatus::kOk;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      return IoStatus::kError;
    }
    IoStatus w = wait(POLLIN, error);
    if (w != IoStatus::kOk) return w;
  }
}

void Tcp::BecomeClient(int fd) {
  endTls();
  held_.clear();
  quiet_ = false;
  received_ = acknowledgedAt_ = 0;
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
  hasDeadline_ = false;
  hasLimit_ = false;
  start_ = end_ = 0;
  bindAddress_.clear();
}

void Tcp::setDeadline() {
  hasDeadline_ = timeout_ > 0;
  if (hasDeadline_) deadline_ = DeadlineAfter(timeout_);
  if (hasLimit_ && (!hasDeadline_ || limit_ < deadline_)) {
    hasDeadline_ = true;
    deadline_ = limit_;
  }
}

void Tcp::LimitDeadlines(double seconds) {
  hasLimit_ = seconds > 0;
  if (hasLimit_) limit_ = DeadlineAfter(seconds);
}

IoStatus Tcp::wait(short events, int& error) { return WaitFd(fd_, events, hasDeadline_, deadline_, error); }

std::uint64_t Tcp::receivedBytes() const {
  return ssl_ ? BIO_number_read(SSL_get_rbio(ssl_.get())) : received_;
}

void Tcp::acknowledge() {
  std::uint64_t received = receivedBytes();
  if (received == acknowledgedAt_) return;
  acknowledgedAt_ = received;
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
}

bool Tcp::HasInput() {
  if (start_ < end_) return true;
  if (fd_ < 0) return false;
  if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
  // Bytes that the session read ahead but has not yet taken apart count
  // as readable.
  if (!ssl_ || !SSL_has_pending(ssl_.get())) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      quiet_ = r == 0;
      return false;
    }
    if (!ssl_) return true;
  }
  // Readable, but perhaps only records without data: take in what is there
  // (into the read buffer) without waiting.
  if (start_ == end_) start_ = end_ = 0;
  ERR_clear_error();
  int n = SSL_read(ssl_.get(), buffer_ + end_, static_cast<int>(kBufferSize - end_));
  if (n > 0) {
    end_ += static_cast<std::size_t>(n);
    return true;
  }
  int e = SSL_get_error(ssl_.get(), n);
  // The end or a failure: a receive says which.
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return true;
  quiet_ = e == SSL_ERROR_WANT_READ;
  return false;
}

IoStatus Tcp::readSome(char* into, std::size_t capacity, std::size_t& got, int& error) {
  // What waits to be sent goes before anything is read: the peer answers it.
  if (!held_.empty()) {
    std::size_t written = 0;
    if (!sendParts(nullptr, 0, written, error, nullptr)) return error == ETIMEDOUT ? IoStatus::kTimeout : IoStatus::kError;
  }
  if (ssl_) return readTls(into, capacity, got, error);
  for (;;) {
    ssize_t r = ::recv(fd_, into, capacity, 0);
    if (r > 0) {
      got = static_cast<std::size_t>(r);
      received_ += got;
      return IoStatus::kOk;
    }
    if (r == 0) return IoStatus::kEnd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      return IoStatus::kError;
    }
    // Nothing there yet; a deadline that has passed ends the read here, even
    // if it passed during an earlier operation.
    acknowledge();
    IoStatus w = wait(POLLIN, error);
    if (w != IoStatus::kOk) return w;
  }
}

IoStatus Tcp::fillBuffer(int& error) {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == kBufferSize) {
    std::memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  std::size_t got = 0;
  IoStatus s = readSome(buffer_ + end_, kBufferSize - end_, got, error);
  if (s == IoStatus::kOk) end_ += got;
  return s;
}

IoStatus Tcp::Receive(Pattern pattern, std::size_t count, int& error) {
  result_.clear();
  if (fd_ < 0) {
    error = EBADF;
    return IoStatus::kError;
  }
  switch (pattern) {
    case Pattern::kLine: return receiveLine(error);
    case Pattern::kCount: return receiveCount(count, error);
    case Pattern::kAll: return receiveAll(error);
  }
  return IoStatus::kError;
}

IoStatus Tcp::receiveLine(int& error) {
  setDeadline();
  bool gotAny = false;
  for (;;) {
    const char* begin = buffer_ + start_;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (nl != nullptr) {
      result_.append(begin, nl);
      start_ = static_cast<std::size_t>(nl - buffer_) + 1;
      if (!result_.empty() && result_.back() == '\r') result_.pop_back();
      return IoStatus::kOk;
    }
    gotAny = gotAny || end_ > start_;
    result_.append(begin, end_ - start_);
    start_ = end_ = 0;
    // Each buffered read of a line runs under a deadline of its own.
    setDeadline();
    IoStatus s = fillBuffer(error);
    if (s == IoStatus::kEnd) {
      // A last line without a line end is still a line; after it, the end.
      return gotAny ? IoStatus::kOk : IoStatus::kEnd;
    }
    if (s != IoStatus::kOk) return s;
  }
}

IoStatus Tcp::receiveCount(std::size_t count, int& error) {
  setDeadline();
  std::size_t buffered = end_ - start_;
  if (buffered >= count) {
    result_.assign(buffer_ + start_, count);
    start_ += count;
    return IoStatus::kOk;
  }
  result_.assign(buffer_ + start_, buffered);
  start_ = end_ = 0;
  while (result_.size() < count) {
    std::size_t missing = count - result_.size();
    if (missing < kDirectRead) {
      IoStatus s = fillBuffer(error);
      if (s != IoStatus::kOk) return s;
      std::size_t take = std::min(missing, end_ - start_);
      result_.append(buffer_ + start_, take);
      start_ += take;
      continue;
    }
    // Large reads land in the result directly; it grows only as bytes come
    // in, so a peer that announces a huge size cannot make us reserve it.
    std::size_t old = result_.size();
    std::size_t want = std::min(missing, std::max(kDirectRead, old));
    result_.resize(old + want);
    std::size_t got = 0;
    IoStatus s = readSome(result_.data() + old, want, got, error);
    result_.resize(old + got);
    if (s != IoStatus::kOk) return s;
  }
  return IoStatus::kOk;
}

IoStatus Tcp::receiveAll(int& error) {
  setDeadline();
  result_.assign(buffer_ + start_, end_ - start_);
  start_ = end_ = 0;
  for (;;) {
    std::size_t old = result_.size();
    std::size_t want = std::max(kDirectRead, old / 2);
    result_.resize(old + want);
    std::size_t got = 0;
    IoStatus s = readSome(result_.data() + old, want, got, error);
    result_.resize(old + got);
    if (s == IoStatus::kEnd) return IoStatus::kOk;
    if (s != IoStatus::kOk) return s;
  }
}

void Tcp::ReleaseData() {
  result_.clear();
  if (result_.capacity() > kKeepCapacity) std::string().swap(result_);
}

bool Tcp::Send(std::string_view bytes, std::size_t& written, int& error) {
  return SendParts(&bytes, 1, written, error);
}

bool Tcp::SendParts(const std::string_view* parts, std::size_t count, std::size_t& written, int& error) {
  return sendParts(parts, count, written, error, nullptr);
}

bool Tcp::SendPartsUntilAnswered(const std::string_view* parts, std::size_t count, std::size_t& written, int& error,
                                 bool& answered) {
  answered = false;
  return sendParts(parts, count, written, error, &answered);
}

bool Tcp::Hold(const std::string_view* parts, std::size_t count) {
  std::size_t total = held_.size();
  for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
  if (fd_ < 0 || total > kHoldLimit) return false;
  for (std::size_t i = 0; i < count; ++i) held_.append(parts[i]);
  return true;
}

bool Tcp::sendParts(const std::string_view* parts, std::size_t count, std::size_t& written, int& error,
                    bool* answered) {
  written = 0;
  if (fd_ < 0) {
    error = EBADF;
    return false;
  }
  if (held_.empty()) return ssl_ ? sendTls(parts, count, written, error, answered)
                                 : sendPlain(parts, count, written, error, answered);
  // The held bytes go first, in the same write; `written` counts the
  // caller's parts only, and what is left of the held bytes stays held.
  constexpr std::size_t kFew = 8;
  std::string_view few[kFew + 1];
  std::vector<std::string_view> many;
  std::string_view* all = few;
  if (count > kFew) {
    many.resize(count + 1);
    all = many.data();
  }
  all[0] = held_;
  std::copy(parts, parts + count, all + 1);
  std::size_t sent = 0;
  bool ok = ssl_ ? sendTls(all, count + 1, sent, error, answered) : sendPlain(all, count + 1, sent, error, answered);
  std::size_t fromHeld = std::min(sent, held_.size());
  held_.erase(0, fromHeld);
  written = sent - fromHeld;
  return ok;
}

bool Tcp::sendPlain(const std::string_view* parts, std::size_t count, std::size_t& written, int& error,
                    bool* answered) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
  // The next byte to write is parts[part][offset]; each write gathers the
  // parts from there, at most kMaxParts of them.
  constexpr std::size_t kMaxParts = 8;
  std::size_t part = 0;
  std::size_t offset = 0;
  while (written < total) {
    if (answered != nullptr && !quiet_ && HasInput()) {
      *answered = true;
      return true;
    }
    iovec iov[kMaxParts];
    std::size_t n = 0;
    for (std::size_t i = part; i < count && n < kMaxParts; ++i) {
      std::size_t skip = i == part ? offset : 0;
      if (parts[i].size() == skip) continue;
      iov[n++] = {const_cast<char*>(parts[i].data()) + skip, parts[i].size() - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (r >= 0) {
      quiet_ = quiet_ && r == 0;
      if (r > 0) markAcknowledged();
      auto sent = static_cast<std::size_t>(r);
      written += sent;
      while (sent > 0 && part < count) {
        std::size_t left = parts[part].size() - offset;
        if (sent < left) {
          offset += sent;
          break;
        }
        sent -= left;
        ++part;
        offset = 0;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      return false;
    }
    // Sends set no deadline of their own but honour one that a receive set.
    IoStatus w = wait(answered != nullptr ? POLLOUT | POLLIN : POLLOUT, error);
    if (w == IoStatus::kTimeout) error = ETIMEDOUT;
    if (w != IoStatus::kOk) return false;
  }
  return true;
}

bool Tcp::Close(int& error) {
  if (fd_ < 0) {
    error = EBADF;
    return false;
  }
  endTls();
  std::string().swap(held_);
  int fd = fd_;
  fd_ = -1;
  start_ = end_ = 0;
  ReleaseData();
  if (::close(fd) != 0 && errno != EINTR) {
    error = errno;
    return false;
  }
  return true;
}

void Tcp::Close() {
  endTls();
  std::string().swap(held_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------
// TLS
// ---------------------------------------------------------------------------
namespace {

// The socket under a TLS session: OpenSSL's own socket BIO writes with
// write(2), which raises SIGPIPE on a connection the peer closed; this one
// sends with MSG_NOSIGNAL, as the plain sends do.
int FdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool Retry(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(FdOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (Retry(n)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* into, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(FdOf(bio), into, static_cast<std::size_t>(size), 0);
  if (Retry(n)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO* NewSocketBio(int fd) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "validator socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, &BioWrite);
      BIO_meth_set_read(m, &BioRead);
      BIO_meth_set_ctrl(m, &BioControl);
      BIO_meth_set_create(m, &BioCreate);
    }
    return m;
  }();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

}  // namespace

std::string TlsErrorText(const std::string& otherwise) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return otherwise;
  if (ERR_SYSTEM_ERROR(code)) return ErrnoText(static_cast<int>(ERR_GET_REASON(code)));
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

void Tcp::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

void Tcp::endTls() {
  quiet_ = false;
  if (!ssl_) return;
  // Tells the peer that the stream ends here, if the socket takes it at once.
  if (fd_ >= 0 && SSL_is_init_finished(ssl_.get())) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
  }
  ERR_clear_error();
  ssl_.reset();
  std::string().swap(tlsOut_);
}

bool Tcp::TlsResumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_.get()) == 1; }

ssl_session_st* Tcp::TlsSession() const {
  if (!ssl_) return nullptr;
  SSL_SESSION* session = SSL_get1_session(ssl_.get());
  if (session != nullptr && SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    session = nullptr;
  }
  return session;
}

bool Tcp::StartTls(ssl_ctx_st* context, const std::string& host, std::string& error, ssl_session_st* resume) {
  if (fd_ < 0) {
    error = "not connected";
    return false;
  }
  ERR_clear_error();
  quiet_ = false;
  ssl_.reset(SSL_new(context));
  BIO* bio = ssl_ ? NewSocketBio(fd_) : nullptr;
  if (bio == nullptr) {
    error = "cannot start TLS: " + TlsErrorText("out of memory");
    ssl_.reset();
    return false;
  }
  SSL_set_bio(ssl_.get(), bio, bio);
  // The certificate must name the host: an address as an address (IP SAN),
  // a name as a name, which also goes out as the server name (SNI).
  in6_addr address;
  bool literal = ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                       : SSL_set1_host(ssl_.get(), host.c_str()) == 1 &&
                             SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1;
  if (!named) {
    error = "cannot verify the host name '" + host + "': " + TlsErrorText("not a valid name");
    ssl_.reset();
    return false;
  }
  SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, nullptr);
  if (resume != nullptr) SSL_set_session(ssl_.get(), resume);
  setDeadline();
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl_.get());
    if (r == 1) {
      markAcknowledged();  // the handshake's last flight came from this side
      return true;
    }
    int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      int waitError = 0;
      IoStatus w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, waitError);
      if (w == IoStatus::kOk) continue;
      error = w == IoStatus::kTimeout ? "TLS handshake: timeout" : "TLS handshake: " + ErrnoText(waitError);
      break;
    }
    long verify = SSL_get_verify_result(ssl_.get());
    if (e == SSL_ERROR_SSL && verify != X509_V_OK) {
      ERR_clear_error();
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        error = "the server's certificate is not valid for the host name '" + host + "'";
      } else {
        error = std::string("the server's certificate is not trusted (") +
                X509_verify_cert_error_string(verify) + ")";
      }
      break;
    }
    int sysError = errno;
    std::string cause = e == SSL_ERROR_SYSCALL ? (sysError != 0 ? ErrnoText(sysError) : "the server closed the connection")
                                               : "";
    error = "TLS handshake failed: " + TlsErrorText(cause.empty() ? "unknown failure" : cause);
    break;
  }
  ssl_.reset();
  return false;
}

IoStatus Tcp::readTls(char* into, std::size_t capacity, std::size_t& got, int& error) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(ssl_.get(), into, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
    if (r > 0) {
      got = static_cast<std::size_t>(r);
      return IoStatus::kOk;
    }
    int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (e == SSL_ERROR_WANT_READ) acknowledge();
      IoStatus w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, error);
      if (w != IoStatus::kOk) return w;
      continue;
    }
    // The end: with the peer's close_notify or without (a peer that just
    // closes; the framing of what was read tells whether it is complete).
    if (e == SSL_ERROR_ZERO_RETURN) return IoStatus::kEnd;
    if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    error = e == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPROTO;
    ERR_clear_error();
    return IoStatus::kError;
  }
}

// Small parts go out gathered into one record of up to kRecord bytes (one
// write where the plain socket would take a gathered write); large ones are
// written from where they are.
bool Tcp::sendTls(const std::string_view* parts, std::size_t count, std::size_t& written, int& error,
                  bool* answered) {
  constexpr std::size_t kRecord = 16384;
  std::size_t part = 0;
  std::size_t offset = 0;
  auto skipEmpty = [&] {
    while (part < count && offset == parts[part].size()) {
      ++part;
      offset = 0;
    }
  };
  skipEmpty();
  while (part < count) {
    if (answered != nullptr && !quiet_ && HasInput()) {
      *answered = true;
      return true;
    }
    const char* data;
    std::size_t size;
    if (parts[part].size() - offset >= kRecord) {
      data = parts[part].data() + offset;
      size = std::min<std::size_t>(parts[part].size() - offset, INT_MAX);
    } else {
      tlsOut_.clear();
      for (std::size_t i = part, skip = offset; i < count && tlsOut_.size() < kRecord; ++i, skip = 0) {
        tlsOut_.append(parts[i].substr(skip, kRecord - tlsOut_.size()));
      }
      data = tlsOut_.data();
      size = tlsOut_.size();
    }
    // A write that must wait is repeated with the same bytes (the buffer
    // may move: the context allows it).
    for (;;) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_write(ssl_.get(), data, static_cast<int>(size));
      if (r > 0) {
        quiet_ = false;
        markAcknowledged();
        auto sent = static_cast<std::size_t>(r);
        written += sent;
        while (sent > 0) {
          std::size_t take = std::min(sent, parts[part].size() - offset);
          offset += take;
          sent -= take;
          skipEmpty();
        }
        break;
      }
      int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        error = e == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPROTO;
        ERR_clear_error();
        return false;
      }
      short events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      IoStatus w = wait(answered != nullptr ? static_cast<short>(events | POLLIN) : events, error);
      if (w == IoStatus::kTimeout) error = ETIMEDOUT;
      if (w != IoStatus::kOk) return false;
      // The record waits in the session; what follows it is unsent.
      if (answered != nullptr && e == SSL_ERROR_WANT_WRITE && HasInput()) {
        *answered = true;
        return true;
      }
    }
  }
  return true;
}

}  // namespace validator::modules
