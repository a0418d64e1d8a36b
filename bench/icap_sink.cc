// A minimal ICAP responder for the ICAP benchmark: on 127.0.0.1:<port> it
// reads each REQMOD request with its chunked body (preview included), throws
// the body away and answers 204. It measures the client, not a scanner.
//
//   icap_sink <port>     (runs until killed)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Buffered reading from one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // One line without CR LF; false at the end of the stream.
  bool Line(std::string& out) {
    out.clear();
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf_ + pos_, '\n', len_ - pos_));
      if (nl != nullptr) {
        out.append(buf_ + pos_, static_cast<std::size_t>(nl - (buf_ + pos_)));
        pos_ = static_cast<std::size_t>(nl - buf_) + 1;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
      out.append(buf_ + pos_, len_ - pos_);
      pos_ = len_ = 0;
      if (!fill()) return false;
    }
  }

  // Skips n bytes; false at the end of the stream.
  bool Skip(std::size_t n) {
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      std::size_t take = std::min(n, len_ - pos_);
      pos_ += take;
      n -= take;
    }
    return true;
  }

 private:
  bool fill() {
    pos_ = 0;
    ssize_t r = ::recv(fd_, buf_, sizeof(buf_), 0);
    len_ = r > 0 ? static_cast<std::size_t>(r) : 0;
    return r > 0;
  }

  int fd_;
  char buf_[1 << 18];
  std::size_t pos_ = 0, len_ = 0;
};

// Reads chunks up to the last one; sets ieof when it carried "ieof".
bool SkipChunks(Reader& r, bool& ieof) {
  std::string line;
  for (;;) {
    if (!r.Line(line)) return false;
    std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
    if (size == 0) {
      ieof = line.find("ieof") != std::string::npos;
      return r.Line(line);  // the empty line after the last chunk
    }
    if (!r.Skip(size) || !r.Line(line)) return false;
  }
}

void Send(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Serve(int fd) {
  auto reader = std::make_unique<Reader>(fd);
  std::string line;
  while (reader->Line(line)) {  // the request line
    std::size_t httpHead = 0;
    bool preview = false, hasBody = false;
    while (reader->Line(line) && !line.empty()) {
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("preview:", 0) == 0) preview = true;
      if (lower.rfind("encapsulated:", 0) == 0) {
        std::size_t at = lower.find("req-body=");
        if (at == std::string::npos) at = lower.find("null-body=");
        hasBody = lower.find("req-body=") != std::string::npos;
        if (at != std::string::npos) httpHead = std::strtoul(lower.c_str() + lower.find('=', at) + 1, nullptr, 10);
      }
    }
    if (!reader->Skip(httpHead)) break;
    bool ieof = false;
    if (hasBody && !SkipChunks(*reader, ieof)) break;
    if (hasBody && preview && !ieof) {
      Send(fd, "ICAP/1.0 100 Continue\r\n\r\n");
      if (!SkipChunks(*reader, ieof)) break;
    }
    Send(fd, "ICAP/1.0 204 No Content\r\n\r\n");
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s port\n", argv[0]);
    return 2;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 16) != 0) {
    std::perror("icap_sink");
    return 1;
  }
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(Serve, fd).detach();
  }
}
