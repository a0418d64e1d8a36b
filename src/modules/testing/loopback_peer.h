#pragma once
// A TCP peer on 127.0.0.1 for socket tests: it accepts connections one after
// another and runs the test's handler on each, on a thread of its own. The
// destructor stops it and joins the thread. Tests only.
//
//   LoopbackPeer peer([](PeerConnection& c) { c.Write("hello\n"); });
//   lua.Run("... socket.connect('127.0.0.1', " + peer.Port() + ") ...");

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace validator::modules::testing {

// One accepted connection, seen from the peer's side.
class PeerConnection {
 public:
  PeerConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `n` bytes came, the other side closed, or the peer stops.
  std::string Read(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      if (pending_.empty() && !receive()) break;
      std::size_t take = std::min(n - out.size(), pending_.size());
      out.append(pending_, 0, take);
      pending_.erase(0, take);
    }
    return out;
  }

  // Reads up to and including the first occurrence of `marker` (or what came
  // before the other side closed or the peer stopped).
  std::string ReadUntil(std::string_view marker) {
    std::size_t from = 0;
    for (;;) {
      std::size_t at = pending_.find(marker, from);
      if (at != std::string::npos) {
        std::string out = pending_.substr(0, at + marker.size());
        pending_.erase(0, at + marker.size());
        return out;
      }
      from = pending_.size() >= marker.size() ? pending_.size() - marker.size() + 1 : 0;
      if (!receive()) {
        std::string out;
        out.swap(pending_);
        return out;
      }
    }
  }

  // Reads everything until the other side closes (or the peer stops).
  std::string ReadAll() { return Read(std::string::npos); }

  // Ends this side's sending: the other side reads the end of the stream,
  // and what it still sends stays readable here (closing with it unread
  // would reset the connection instead).
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Waits until the other side closes (true) or the peer stops (false);
  // discards what comes before.
  bool WaitForClose() {
    char buffer[4096];
    while (waitReadable()) {
      if (::recv(fd_, buffer, sizeof(buffer), 0) <= 0) return true;
    }
    return false;
  }

  // Blocks until the peer stops (a peer that never answers).
  void Hang() {
    while (!stopping_) ::poll(nullptr, 0, 20);
  }

  bool Stopping() const { return stopping_; }

  // Passes bytes both ways between this connection and a new one to
  // 127.0.0.1:`port` until either side closes (the other is then closed) or
  // the peer stops: with Connections(), a proxy that counts the connections
  // a server is given. For small exchanges (each write waits until it is
  // taken).
  void RelayTo(int port) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(up);
      return;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {up, POLLIN, 0}};
    char buffer[65536];
    for (bool open = !pending_.empty() ? sendAll(up, pending_) : true; open && !stopping_;) {
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t r = ::recv(p[i].fd, buffer, sizeof(buffer), 0);
        open = r > 0 && sendAll(p[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(r)));
      }
    }
    pending_.clear();
    ::close(up);
  }

 private:
  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends what arrives to pending_; false at the end or when stopping.
  bool receive() {
    char buffer[65536];
    if (!waitReadable()) return false;
    ssize_t r = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (r <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(r));
    return true;
  }

  bool waitReadable() {
    pollfd p{fd_, POLLIN, 0};
    while (!stopping_) {
      if (::poll(&p, 1, 20) != 0) return true;
    }
    return false;
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  std::string pending_;  // received, not yet consumed
};

class LoopbackPeer {
 public:
  using Handler = std::function<void(PeerConnection&)>;

  explicit LoopbackPeer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackPeer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::string Port() const { return std::to_string(port_); }
  int Connections() const { return connections_; }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    while (!stopping_) {
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      PeerConnection c(fd, stopping_);
      handler_(c);
      ::close(fd);
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A free port on 127.0.0.1 (bound and released; fine for tests).
inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
inline bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(s);
  return ok;
}

}  // namespace validator::modules::testing
