/*
 * Sends scan requests to a clamd daemon over a Unix or TCP socket and turns its answers into
 * verdicts. A parsed address is opened as a connection; a request then goes through begin, which
 * sends the command, an optional descriptor or stream, and readAnswer. When clamd answers or
 * closes during a send, the sending stops without an error and the answer is read at once, since
 * it holds the reason. begin clears reusable_, and a request sets it again just before it
 * succeeds, so a failed one leaves the connection marked unusable. The answer's text is then split
 * by ClamdAnswer::Parse and judged by JudgeClamd.
 */
#include "modules/scan/clamd_client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "modules/tcp.h"
#include "util/posix.h"

namespace validator::modules::scan {

std::string ClamdAddress::Url() const {
  if (Local()) return "unix:" + path;
  bool v6 = host.find(':') != std::string::npos;
  return "tcp://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

// Clears `out` first and fills it just before returning true, so a failed parse leaves an empty
// address and a message in `error`.
bool ClamdAddress::Parse(std::string_view url, ClamdAddress& out, std::string& error) {
  out = ClamdAddress();
  auto bad = [&](const char* why) {
    error = "not a clamd URL (" + std::string(why) + "; unix:/path or tcp://host:port): " + std::string(url);
    return false;
  };
  if (url.starts_with("unix:")) {
    std::string_view path = url.substr(5);
    while (path.starts_with("//")) path.remove_prefix(1);  // unix:///path
    if (!path.starts_with('/')) return bad("the socket's path must be absolute");
    // A path as long as sun_path is refused too, because one byte must remain for the terminating
    // NUL. Open copies the path without a check of its own and relies on this.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return bad("the socket's path is too long");
    out.path = path;
    return true;
  }
  if (!url.starts_with("tcp://")) return bad("unknown scheme");
  std::string_view rest = url.substr(6);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest, port;
  // "[::1]:3310" gives host "::1" and port "3310"; the brackets are dropped here and put back by
  // Url.
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("an unclosed '['");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return bad("text after the address");
      port = after.substr(1);
    }
  } else if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // Catches what is left of a path, a query, a fragment or a user name; trailing slashes were
  // removed above.
  if (host.empty() || host.find_first_of("/?#@") != std::string_view::npos) return bad("no host");
  if (port.empty()) port = kDefaultPort;
  if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5) return bad("not a port");
  out.host = host;
  out.port = port;
  return true;
}

// A point in time after which waits fail; none for a timeout <= 0.
class ClamdConnection::Deadline {
 public:
  explicit Deadline(double seconds) : bounded_(seconds > 0) {
    if (bounded_) {
      // The cap of one day keeps a huge timeout from overflowing the clock's integer ticks, and
      // the milliseconds within an int.
      at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(std::min(seconds, 86400.0)));
    }
  }
  // For poll: -1 without a bound, else the milliseconds left (rounded up).
  int Milliseconds() const {
    if (!bounded_) return -1;
    auto left = at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // With 0.4 ms left this gives 1. Rounding down would give 0, and the wait would be reported as
    // timed out before the deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool bounded_;
  Clock::time_point at_{};
};

namespace {

// Waits for `events` on fd until the deadline: the events that came
// (POLLHUP and POLLERR included), or 0 when it passed; -1 with errno.
short WaitFor(int fd, short events, int milliseconds) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, milliseconds);
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// %g drops needless digits: 30 gives "30 s" and 0.5 gives "0.5 s".
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g s", seconds);
  return text;
}

// While it lives, SIGPIPE is blocked for this thread, and one raised
// meanwhile is taken back: sendfile(2) has no MSG_NOSIGNAL, and a clamd that
// closes the connection must cost an EPIPE, not the process.
class SigpipeBlocked {
 public:
  // Notes whether a SIGPIPE was already pending before the block, because that one belongs to
  // someone else and the destructor must leave it alone.
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    if (!wasPending_) {
      timespec none{0, 0};
      // The zero timeout makes this a poll: it takes a pending SIGPIPE and ends when there is
      // none. It has to come before the old mask returns, or the pending signal would be delivered
      // at that moment.
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

// True when a read on fd would not block: bytes, the end, or an error.
bool Readable(int fd) { return WaitFor(fd, POLLIN, 0) > 0; }

}  // namespace

// On success `out` owns the connected socket. A TCP address goes through Dial, a Unix one is
// connected here on a non-blocking socket.
ScanError ClamdConnection::Open(const ClamdAddress& address, double timeout, bool session,
                                std::unique_ptr<ClamdConnection>& out) {
  std::string url = address.Url();
  if (!address.Local()) {
    std::string error;
    int fd = Dial(address.host.c_str(), address.port.c_str(), timeout, error);
    if (fd < 0) {
      // Dial reports failure as text, so a timeout is recognised by the system's ETIMEDOUT message
      // at its end.
      bool late = error.ends_with(ErrnoText(ETIMEDOUT));
      return ScanError(late ? ScanError::Kind::kTimeout : ScanError::Kind::kRefused, "clamd " + url + ": " + error);
    }
    out.reset(new ClamdConnection(fd, url, session));
    return ScanError::None();
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ScanError(ScanError::Kind::kLocal, "clamd " + url + ": socket: " + ErrnoText(errno));
  // The connection takes the descriptor before connect is tried, so from here on destroying it
  // closes the socket.
  out.reset(new ClamdConnection(fd, url, session));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zeroed above, so the copied path is followed by a NUL.
  std::memcpy(addr.sun_path, address.path.data(), address.path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return ScanError::None();
  // Saved at once, since later calls may overwrite errno.
  int error = errno;
  if (error == EAGAIN || error == EINPROGRESS) {
    // A full backlog: wait for room, as a TCP connect waits.
    Deadline deadline(timeout);
    short ready = WaitFor(fd, POLLOUT, deadline.Milliseconds());
    socklen_t length = sizeof(error);
    if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      return ScanError::None();
    }
    if (ready == 0) error = ETIMEDOUT;
  }
  // Closes the socket, so a failed connect leaves `out` empty.
  out.reset();
  return ScanError(error == ETIMEDOUT ? ScanError::Kind::kTimeout : ScanError::Kind::kRefused,
                   "clamd " + url + ": connect: " + ErrnoText(error));
}

ClamdConnection::~ClamdConnection() {
  // The farewell is sent just between requests. In the middle of a stream clamd would take these
  // bytes for stream data.
  if (sessionOpen_ && reusable_) {
    // Ends the session, if the socket takes it at once; closing ends it too.
    static constexpr char kEnd[] = "zEND";
    // sizeof counts the literal's NUL, which ends the command, so 5 bytes go out. MSG_DONTWAIT
    // keeps the destructor from blocking on a full socket.
    [[maybe_unused]] ssize_t n = ::send(fd_, kEnd, sizeof(kEnd), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd_);
}

// Meant for the time between requests, when clamd owes nothing. Buffered bytes, new bytes, a close
// or an error then all mean that the next request could not be matched with its answer.
bool ClamdConnection::Stale() const { return !in_.empty() || Readable(fd_); }

ScanError ClamdConnection::failure(ScanError::Kind kind, const std::string& what) const {
  return ScanError(kind, "clamd " + peer_ + ": " + what);
}

// Maps an errno from a socket call to a kind of failure. ETIMEDOUT here comes from the system
// rather than from a Deadline, but is reported as a timeout as well.
ScanError ClamdConnection::ioFailure(int error, const std::string& what) const {
  if (error == EPIPE || error == ECONNRESET) {
    return failure(ScanError::Kind::kClosed, "the connection was closed before an answer");
  }
  if (error == ETIMEDOUT) return failure(ScanError::Kind::kTimeout, what + ": timeout");
  return failure(ScanError::Kind::kClosed, what + ": " + ErrnoText(error));
}

// Writes the parts whole. Stops early, with `answered`, when clamd answers
// (or closes) first: it has no use for the rest.
ScanError ClamdConnection::sendAll(const std::string_view* parts, std::size_t count, const Deadline& deadline,
                                   bool& answered) {
  std::size_t part = 0, offset = 0;
  for (;;) {
    // Steps over finished parts and empty ones alike; callers pass empty parts for a session
    // opening that is not due or a file's data that sendFile will send.
    while (part < count && offset == parts[part].size()) {
      ++part;
      offset = 0;
    }
    if (part == count) return ScanError::None();
    // Four slots cover the callers here, which pass at most three parts; further parts would go
    // out in a later round.
    iovec iov[4];
    std::size_t n = 0;
    for (std::size_t i = part; i < count && n < 4; ++i) {
      // Just the first unfinished part can have been sent in part, so it alone starts at `offset`.
      std::size_t skip = i == part ? offset : 0;
      iov[n++] = {const_cast<char*>(parts[i].data()) + skip, parts[i].size() - skip};
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = n;
    ssize_t r = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (r > 0) {
      auto sent = static_cast<std::size_t>(r);
      // Moves part and offset past what was sent. With parts of 4 and 10 bytes and 6 sent, the
      // first takes 4 and the remaining 2 become the offset in the second.
      while (sent > 0) {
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
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == EPIPE || errno == ECONNRESET) {
        answered = true;  // what clamd said before it closed, if anything, is read next
        return ScanError::None();
      }
      return ioFailure(errno, "send");
    }
    // Waits for input too: a clamd that refuses the data may answer and stop reading, and waiting
    // for room alone would end in a timeout and lose that answer.
    short ready = WaitFor(fd_, POLLOUT | POLLIN, deadline.Milliseconds());
    if (ready < 0) return ioFailure(errno, "send");
    if (ready == 0) return failure(ScanError::Kind::kTimeout, "send: timeout (clamd stopped reading)");
    // Tested without regard to POLLOUT, so an answer wins even when there is also room to send.
    if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) {
      answered = true;
      return ScanError::None();
    }
  }
}

// Sends `count` bytes of the regular file fd from `offset` on (advanced by
// what went), as sendAll does; a file that ends first changed meanwhile.
ScanError ClamdConnection::sendFile(int fd, std::uint64_t& offset, std::size_t count, const Deadline& deadline,
                                    bool& answered) {
  while (count > 0) {
    // sendfile reads from and advances this copy, leaving the descriptor's own file position
    // untouched.
    auto at = static_cast<off_t>(offset);
    ssize_t r;
    {
      SigpipeBlocked quiet;
      r = ::sendfile(fd_, fd, &at, count);
      // Carries errno out of the block inside r. The destructor of `quiet` runs sigtimedwait,
      // which fails with EAGAIN when no signal is pending, and that would otherwise look like a
      // full socket. It is put back below.
      if (r < 0) r = -errno;
    }
    if (r < 0) {
      errno = static_cast<int>(-r);
      r = -1;
    }
    if (r > 0) {
      offset += static_cast<std::uint64_t>(r);
      count -= static_cast<std::size_t>(r);
      continue;
    }
    // The file ended although `count` bytes are still due. The chunk's header has already promised
    // them, so the stream cannot be completed.
    if (r == 0) {
      return ScanError(ScanError::Kind::kLocal, "the file changed while it was sent (it ended at " +
                                                    std::to_string(offset) + " bytes)");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      short ready = WaitFor(fd_, POLLOUT | POLLIN, deadline.Milliseconds());
      if (ready < 0) return ioFailure(errno, "send");
      if (ready == 0) return failure(ScanError::Kind::kTimeout, "send: timeout (clamd stopped reading)");
      if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) {
        answered = true;
        return ScanError::None();
      }
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) {
      answered = true;
      return ScanError::None();
    }
    // These errors point to the file rather than the socket, so they are reported as a local
    // failure and not as a lost connection.
    if (errno == EIO || errno == EBADF || errno == EINVAL || errno == ESPIPE) {
      return ScanError(ScanError::Kind::kLocal, "cannot read the file: " + ErrnoText(errno));
    }
    return ioFailure(errno, "send");
  }
  return ScanError::None();
}

// The command of a request, after the session's opening when it is the
// first one of the session.
ScanError ClamdConnection::begin(std::string_view command, const Deadline& deadline, bool& answered) {
  answerBegun_ = false;
  // Stays false until the whole request has succeeded, so each early return on an error leaves the
  // connection marked as not reusable.
  reusable_ = false;
  answered = false;
  // The length is given because a string_view built from the literal alone would stop at the NUL:
  // 10 letters and the NUL make 11 bytes.
  static constexpr std::string_view kSession("zIDSESSION\0", 11);
  // The opening, the command and the NUL that ends it go out together; once the session is open
  // the first part is empty.
  std::string_view parts[3] = {session_ && !sessionOpen_ ? kSession : std::string_view(), command,
                               std::string_view("\0", 1)};
  if (session_) {
    sessionOpen_ = true;
    // clamd numbers the commands of a session in order, so this must rise once per command for
    // readAnswer to find the matching id.
    ++id_;
  }
  return sendAll(parts, 3, deadline, answered);
}

ScanError ClamdConnection::readAnswer(double timeout, std::string& answer) {
  // Starts afresh here, so the time spent on sending does not shorten the wait for the answer.
  Deadline deadline(timeout);
  for (;;) {
    std::size_t end = in_.find('\0');
    if (end != std::string::npos) {
      answer.assign(in_, 0, end);
      // Removes the answer with its NUL and keeps what follows in in_, where the next read looks
      // first and Stale notices it.
      in_.erase(0, end + 1);
      break;
    }
    // Reached when the buffer holds no NUL. It limits in_ to kMaxAnswer plus one read of at most
    // 4096 bytes.
    if (in_.size() > kMaxAnswer) {
      return failure(ScanError::Kind::kProtocol, "an answer without its end (" + std::to_string(in_.size()) +
                                                     " bytes)");
    }
    char bytes[4096];
    ssize_t r = ::recv(fd_, bytes, sizeof(bytes), 0);
    if (r > 0) {
      answerBegun_ = true;
      in_.append(bytes, static_cast<std::size_t>(r));
      continue;
    }
    // answerBegun_, cleared by begin, tells a close in the middle of an answer from one before its
    // first byte.
    if (r == 0) {
      return failure(ScanError::Kind::kClosed, answerBegun_ ? "the connection was closed in the middle of an answer"
                                                            : "the connection was closed before an answer");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == ECONNRESET && !answerBegun_) {
        return failure(ScanError::Kind::kClosed, "the connection was closed before an answer");
      }
      return ioFailure(errno, "receive");
    }
    short ready = WaitFor(fd_, POLLIN, deadline.Milliseconds());
    if (ready < 0) return ioFailure(errno, "receive");
    if (ready == 0) return failure(ScanError::Kind::kTimeout, "no answer within " + Seconds(timeout));
  }
  if (session_) {
    // "<id>: " in front of the answer to the request of that id.
    std::string prefix = std::to_string(id_) + ": ";
    // For id 2, "2: stream: OK" becomes "stream: OK". Any other id means requests and answers are
    // out of step, and the request fails.
    if (!answer.starts_with(prefix)) {
      return failure(ScanError::Kind::kProtocol, "an answer to another request: " + answer);
    }
    answer.erase(0, prefix.size());
  }
  return ScanError::None();
}

ScanError ClamdConnection::Command(std::string_view command, double timeout, std::string& answer) {
  Deadline deadline(timeout);
  bool answered = false;
  // `answered` needs no test here: with nothing more to send, the answer is read next in either
  // case.
  if (ScanError err = begin(command, deadline, answered)) return err;
  if (ScanError err = readAnswer(timeout, answer)) return err;
  // Without a session the connection serves a single command.
  reusable_ = session_;
  return ScanError::None();
}

// Hands clamd the open file itself, so no content passes through the socket. Descriptors can be
// passed over Unix sockets only, so the connection must be a local one.
ScanError ClamdConnection::ScanDescriptor(int fd, double timeout, std::string& answer) {
  Deadline deadline(timeout);
  bool answered = false;
  if (ScanError err = begin("zFILDES", deadline, answered)) return err;
  if (!answered) {
    // One byte carries the descriptor.
    char dummy = 0;
    iovec iov{&dummy, 1};
    // Aligned because the buffer is accessed as a cmsghdr. CMSG_SPACE includes the trailing
    // padding, while CMSG_LEN, used for the header's own length, does not.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    for (;;) {
      // The result is 1 for the dummy byte; the descriptor travels with it and is not counted.
      if (::sendmsg(fd_, &message, MSG_NOSIGNAL) == 1) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        short ready = WaitFor(fd_, POLLOUT | POLLIN, deadline.Milliseconds());
        if (ready == 0) return failure(ScanError::Kind::kTimeout, "send: timeout (clamd stopped reading)");
        // Tries again when there is room and no answer yet. With input waiting it falls through to
        // the break and the answer is read instead.
        if (ready > 0 && (ready & POLLOUT) != 0 && (ready & POLLIN) == 0) continue;
        if (ready < 0) return ioFailure(errno, "send");
        break;  // an answer (or the end) came first
      }
      // Not a failure yet: clamd may have written its reason before it closed, and readAnswer
      // looks for it.
      if (errno == EPIPE || errno == ECONNRESET) break;
      return ioFailure(errno, "send");
    }
  }
  if (ScanError err = readAnswer(timeout, answer)) return err;
  reusable_ = session_ && !answer.ends_with(" ERROR");
  return ScanError::None();
}

// Sends the body as chunks, each a 4-byte length followed by that many bytes, and ends it with a
// length of zero. `sent` counts whole chunks and is what `progress` receives.
ScanError ClamdConnection::sendChunks(BodySource& body, double timeout, const Progress& progress,
                                      std::uint64_t& sent, bool& answered) {
  // With a descriptor the data goes by sendfile; a negative value means reading through buffer_
  // instead.
  const int file = body.Descriptor();
  for (;;) {
    // Each chunk has a deadline of its own: a slow file is not clamd's fault,
    // a clamd that stops reading is.
    Deadline deadline(timeout);
    std::size_t length = 0;
    if (file >= 0) {
      struct stat st {};
      // The size is read again for each chunk, so a file that grows meanwhile is sent up to its
      // new end.
      if (::fstat(file, &st) != 0) {
        return ScanError(ScanError::Kind::kLocal, "cannot read the file: " + ErrnoText(errno));
      }
      auto size = static_cast<std::uint64_t>(st.st_size);
      // Also protects the unsigned subtraction below: with size 10 and sent 12, size - sent would
      // wrap to a huge number.
      if (size < sent) {
        return ScanError(ScanError::Kind::kLocal, "the file changed while it was sent (it shrank to " +
                                                      std::to_string(size) + " bytes)");
      }
      length = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, kChunk));
    } else {
      if (buffer_.size() < kChunk) buffer_.resize(kChunk);
      if (ScanError err = body.Read(buffer_.data(), kChunk, length)) return err;
    }
    if (length == 0) break;
    // The length goes in network byte order, high byte first: 65536 is sent as 0, 1, 0, 0.
    unsigned char header[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                               static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    // For a file just the header is sent here, and sendFile adds the data right after it.
    std::string_view parts[2] = {{reinterpret_cast<char*>(header), 4},
                                 file >= 0 ? std::string_view() : std::string_view(buffer_.data(), length)};
    if (ScanError err = sendAll(parts, 2, deadline, answered)) return err;
    if (answered) return ScanError::None();
    if (file >= 0) {
      // A copy, because sendFile advances it even when it stops halfway through the chunk, while
      // `sent` must not count a partial one.
      std::uint64_t offset = sent;
      if (ScanError err = sendFile(file, offset, length, deadline, answered)) return err;
      if (answered) return ScanError::None();
    }
    sent += length;
    if (progress) progress(sent);
  }
  // Must come before the end marker: without it clamd would scan a truncated body and its verdict
  // would be taken for the whole.
  if (sent < body.Announced()) {
    return ScanError(ScanError::Kind::kLocal, "the file changed while it was sent (" + std::to_string(sent) +
                                                  " of " + std::to_string(body.Announced()) + " bytes could be read)");
  }
  Deadline deadline(timeout);
  // Four zero bytes are a chunk length of 0, which ends the stream.
  static constexpr char kEnd[4] = {0, 0, 0, 0};
  std::string_view end(kEnd, 4);
  return sendAll(&end, 1, deadline, answered);
}

ScanError ClamdConnection::ScanStream(BodySource& body, double timeout, const Progress& progress,
                                      std::string& answer, std::uint64_t& sent) {
  // Set before anything can fail, so the caller gets a valid count on errors as well.
  sent = 0;
  bool answered = false;
  {
    Deadline deadline(timeout);
    if (ScanError err = begin("zINSTREAM", deadline, answered)) return err;
  }
  if (!answered) {
    if (ScanError err = sendChunks(body, timeout, progress, sent, answered)) {
      // The stream stays unended; the connection is of no further use.
      return err;
    }
  }
  // Also reached when clamd answered early, for instance to refuse the stream; the answer then
  // explains why the sending stopped.
  if (ScanError err = readAnswer(timeout, answer)) return err;
  // An answer before the end of the stream leaves the rest of it unsent.
  reusable_ = session_ && !answered && !answer.ends_with(" ERROR");
  return ScanError::None();
}

// Splits an answer into a status and its text: "stream: Name FOUND" gives kFound and "Name". For a
// form it does not know it returns false and leaves `out` as it was.
bool ClamdAnswer::Parse(std::string_view answer, ClamdAnswer& out) {
  auto strip = [](std::string_view s, std::string_view suffix) { return s.substr(0, s.size() - suffix.size()); };
  if (answer.ends_with(" ERROR")) {
    out.status = Status::kError;
    out.text = strip(answer, " ERROR");
    return true;
  }
  // "stream: ..." or "fd[N]: ..." (or a path) in front of OK and FOUND.
  std::size_t colon = answer.rfind(": ");
  // Searching from the end copes with a path that contains ": " itself: "/a: b: OK" still yields
  // "OK".
  std::string_view result = colon == std::string_view::npos ? answer : answer.substr(colon + 2);
  if (result == "OK") {
    out.status = Status::kOk;
    out.text.clear();
    return true;
  }
  // " FOUND" has 6 characters, so the size test demands at least one character of a name.
  if (result.ends_with(" FOUND") && result.size() > 6) {
    out.status = Status::kFound;
    out.text = strip(result, " FOUND");
    return true;
  }
  return false;
}

// Chooses one of clean, infected, blocked and error. Just the exact status "OK" gives clean; an
// unknown status ends as an error.
ScanVerdict JudgeClamd(std::string_view status, std::string_view text) {
  if (status == "OK") return {"clean", ""};
  if (status == "FOUND") {
    if (text.empty()) return {"error", "clamd found something it did not name"};
    // What the scanner did not look at because of its limits, or could not
    // (encrypted content), is never clean.
    if (text.starts_with("Heuristics.Limits.Exceeded") || text.starts_with("Heuristics.Encrypted")) {
      // The tests look at the beginning of the name, so longer names such as
      // "Heuristics.Encrypted.PDF" are blocked too.
      return {"blocked", std::string(text)};
    }
    return {"infected", std::string(text)};
  }
  if (status == "ERROR") {
    // An exceeded size limit means the content was not scanned in full, so it is blocked like the
    // limits above instead of counting as a scanner error.
    if (text.find("size limit exceeded") != std::string_view::npos) return {"blocked", std::string(text)};
    return {"error", "clamd: " + std::string(text)};
  }
  return {"error", "unexpected clamd answer: " + std::string(status) + (text.empty() ? "" : " " + std::string(text))};
}

}  // namespace validator::modules::scan
