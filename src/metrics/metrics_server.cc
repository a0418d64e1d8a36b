#include "metrics/metrics_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

namespace validator::metrics {
namespace {

// How long a client may take over its whole exchange (request and answer)
// before it is dropped, however it spaces its bytes: a stuck client or a port
// scanner must not make a health probe wait.
constexpr std::chrono::milliseconds kExchangeDeadline{2000};
constexpr std::size_t kMaxRequestBytes = 8192;
// Connections served at once; one more is closed at once (refused).
constexpr std::size_t kMaxClients = 8;

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `deadline` for poll(), 0 once it has passed.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> SplitAddress(const std::string& address) {
  const auto bad = [&](std::string_view why) {
    return Error(fmt::format("metrics address {:?}: {}", address, why));
  };
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return bad("no port (host:port)");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535) {
    return bad("the port is not a number from 0 to 65535");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad("an IPv6 address goes in brackets");
  }
  // An empty host would mean every interface: that is never a default here.
  if (host.empty()) return bad("no host; name the interface to listen on");
  return HostPort{host, port};
}

struct RequestLine {
  std::string_view method, path, query;
};

// The request's method, path and query, from its first line.
RequestLine ParseRequestLine(std::string_view request) {
  const std::string_view line = request.substr(0, request.find("\r\n"));
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}, {}};
  std::string_view target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {line.substr(0, space), target, {}};
  return {line.substr(0, space), target.substr(0, question), target.substr(question + 1)};
}

std::string Response(std::string_view status, std::string_view contentType, std::string_view body,
                     bool withBody) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, contentType, body.size(), withBody ? body : "");
}

}  // namespace

Error CheckAddress(const std::string& address) { return SplitAddress(address).error(); }

Error MetricsServer::Start(const std::string& address) {
  const Result<HostPort> hostPort = SplitAddress(address);
  if (!hostPort.ok()) return hostPort.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(hostPort->host.c_str(), hostPort->port.c_str(), &hints, &list);
  if (rc != 0) return Error(fmt::format("metrics address {:?}: {}", address, ResolverErrorText(rc, errno)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);

  UniqueFd fd(::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol));
  if (!fd.valid()) return PosixError("listen on " + address, errno);
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd.get(), 16) != 0) {
    return PosixError("listen on " + address, errno);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return PosixError("pipe", errno);
  wakeRead_.reset(pipeFds[0]);
  wakeWrite_.reset(pipeFds[1]);
  listener_ = std::move(fd);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void MetricsServer::Stop() {
  if (!thread_.joinable()) return;
  const char byte = 0;
  (void)!::write(wakeWrite_.get(), &byte, 1);
  thread_.join();
  listener_.reset();
}

// One thread serves every connection: it waits on the listener, the stop pipe
// and each client's socket at once, so a slow client delays nobody else.
void MetricsServer::serve() {
  struct Client {
    UniqueFd fd;
    std::string request;
    Clock::time_point deadline;
  };
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}});
    int timeout = -1;
    for (const Client& client : clients) {
      fds.push_back({client.fd.get(), POLLIN, 0});
      const int left = MillisecondsUntil(client.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Read what arrived; answer a complete request; drop a client that left
    // or ran out of time. fds[2 + i] belongs to clients[i] as they were.
    std::vector<Client> waiting;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      bool done = false;
      if (fds[2 + i].revents != 0) {
        char buf[1024];
        const ssize_t n = ::recv(client.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          client.request.append(buf, static_cast<std::size_t>(n));
          if (client.request.find("\r\n\r\n") != std::string::npos || client.request.size() >= kMaxRequestBytes) {
            answer(client.fd.get(), client.request, client.deadline);
            done = true;
          }
        } else {
          done = n == 0 || (errno != EAGAIN && errno != EINTR);
        }
      }
      if (!done && Clock::now() < client.deadline) waiting.push_back(std::move(client));
    }
    clients = std::move(waiting);
    if (fds[0].revents != 0) {
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.valid() && clients.size() < kMaxClients) {
        clients.push_back({std::move(client), {}, Clock::now() + kExchangeDeadline});
      }
    }
  }
}

void MetricsServer::answer(int fd, std::string_view request, Clock::time_point deadline) {
  const auto [method, path, query] = ParseRequestLine(request);
  const bool head = method == "HEAD";
  std::string response;
  const auto page = std::find_if(pages_.begin(), pages_.end(), [&](const auto& p) { return p.first == path; });
  if (method != "GET" && !head) {
    response = Response("405 Method Not Allowed", "text/plain; charset=utf-8", "method not allowed\n", true);
  } else if (path == "/metrics") {
    response = Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", registry_.Exposition(), !head);
  } else if (path == "/healthz" && !health_) {
    response = Response("200 OK", "text/plain; charset=utf-8", "ok\n", !head);
  } else if (path == "/healthz") {
    const Health health = health_();
    response = Response(health.healthy ? "200 OK" : "503 Service Unavailable", "application/json", health.json, !head);
  } else if (page != pages_.end()) {
    const Page answer = page->second(query);
    response = Response("200 OK", answer.contentType, answer.body, !head);
  } else {
    response = Response("404 Not Found", "text/plain; charset=utf-8", "not found\n", !head);
  }
  // A client that went away is no error of the server's; MSG_NOSIGNAL keeps
  // its closed socket from raising SIGPIPE. One that reads too slowly gets
  // what fitted by the deadline.
  for (std::size_t sent = 0; sent < response.size();) {
    const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, MillisecondsUntil(deadline)) <= 0) return;
  }
}

}  // namespace validator::metrics
