// The metrics endpoint's request reader: any bytes sent to it on a
// connection of their own get one HTTP answer, or the connection closed
// unanswered; the server goes on serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/json_oracle.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"

namespace {

struct Endpoint {
  validator::metrics::Registry registry;
  validator::metrics::MetricsServer server{registry, [] {
                                             return validator::metrics::Health{false, R"({"late":["a"]})"};
                                           }};
  Endpoint() {
    if (!registry.AddCounter("requests_total", "help\\ text\n").ok()) std::abort();
    if (server.Start("127.0.0.1:0")) std::abort();
  }
};

// Sends `request`, ends the sending side and reads the answer to its end.
std::string Exchange(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  // libFuzzer's timeout alarm (SIGALRM, every few seconds with -timeout)
  // interrupts a blocked send or recv: that is no end of the exchange.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  // Closed with a reset: thousands of exchanges a second would otherwise
  // leave every ephemeral port in TIME_WAIT, and connect would fail.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Endpoint endpoint;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = Exchange(endpoint.server.Port(), request);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) validator::fuzz::Fail("not an HTTP answer", answer);
  // A complete request is always answered. Only one that ends with its
  // blank line is checked (bytes the server leaves unread make its close a
  // reset, which may discard the answer on the way), and only when the
  // exchange stayed well within the endpoint's 2 s deadline: on a starved
  // machine the serving thread may lose that much time, and the client is
  // then dropped by design.
  const std::size_t end = request.find("\r\n\r\n");
  if (answer.empty() && end != std::string_view::npos && end + 4 == request.size() && request.size() <= 8192 &&
      took < std::chrono::seconds(1)) {
    validator::fuzz::Fail("a complete request got no answer", request);
  }
  return 0;
}
