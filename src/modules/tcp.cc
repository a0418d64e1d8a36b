#include "modules/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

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

bool Tcp::HasInput() const {
  if (start_ < end_) return true;
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

IoStatus Tcp::readSome(char* into, std::size_t capacity, std::size_t& got, int& error) {
  for (;;) {
    ssize_t r = ::recv(fd_, into, capacity, 0);
    if (r > 0) {
      got = static_cast<std::size_t>(r);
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

bool Tcp::sendParts(const std::string_view* parts, std::size_t count, std::size_t& written, int& error,
                    bool* answered) {
  written = 0;
  if (fd_ < 0) {
    error = EBADF;
    return false;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
  // The next byte to write is parts[part][offset]; each write gathers the
  // parts from there, at most kMaxParts of them.
  constexpr std::size_t kMaxParts = 8;
  std::size_t part = 0;
  std::size_t offset = 0;
  while (written < total) {
    if (answered != nullptr && HasInput()) {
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
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace validator::modules
