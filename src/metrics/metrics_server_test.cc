/*
 * Drives a real MetricsServer over loopback TCP with hand-written HTTP requests, so parsing,
 * polling and closing are tested together with the answers. A test starts a server on port 0, asks
 * Port() which port the kernel chose, and compares the raw bytes that come back. Most requests go
 * through Exchange, which relies on the server closing each connection; the slow-client test holds
 * its sockets open itself. The server answers on its own thread, so state that its callbacks read
 * must outlive it.
 */
#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace validator::metrics {
namespace {

// Connects over IPv4 loopback and returns an invalid descriptor on failure. Success only means
// that the kernel queued the connection; the serving thread may not have accepted it yet.
UniqueFd Connect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// Sends `request` to 127.0.0.1:port, ends the sending side, and returns
// everything the server answers until it closes the connection.
std::string Exchange(int port, const std::string& request) {
  UniqueFd fd = Connect(port);
  if (!fd.valid()) return "connect failed";
  // WriteAll's result is true on failure. The half-close that follows lets the server see the end
  // of an unfinished request at once instead of holding it until the deadline.
  if (WriteAll(fd.get(), request, "server")) return "send failed";
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

// Members are destroyed in reverse order, so server_ joins its thread before the registry it reads
// goes away. files_ is owned by registry_.
class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = *registry_.AddCounter("validator_files_total", "Files judged.");
    server_.AddPage("/debug/workers",
                    [](std::string_view query) { return Page{"text/plain", "query=" + std::string(query) + "\n"}; });
    ASSERT_TRUE(server_.Start("127.0.0.1:0").ok());
  }
  Registry registry_;
  Counter* files_ = nullptr;
  MetricsServer server_{registry_};
};

TEST_F(MetricsServerTest, AnswersMetricsAndHealthAndNothingElse) {
  files_->Increment(7);
  const std::string metricsHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: ";
  // The Content-Length value falls between the two compared parts, so it is not checked. The HEAD
  // row ends at the blank line, which proves that no body follows. The last row is 2727 bytes, so
  // the server's 1024-byte buffer needs at least three reads, yet it stays under the 8192-byte
  // limit.
  const struct {
    std::string request;
    std::string answerStart;
    std::string answerEnd;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", metricsHead, "\r\n\r\n" + registry_.Exposition()},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", metricsHead, "validator_files_total 7\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", metricsHead, "Connection: close\r\n\r\n"},
      {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "\r\n\r\nok\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "not found\n"},
      // An added page gets the query as it came.
      {"GET /debug/workers?format=text HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
       "\r\n\r\nquery=format=text\n"},
      {"GET /debug/workers HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "\r\n\r\nquery=\n"},
      {"GET /debug/workers/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "not found\n"},
      {"GET /metrics/../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "not found\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", "\n"},
      // Read in several pieces, with bare CRs and NULs (from a fuzz input).
      {"GET /me\rc\r\r\rit" + std::string(1500, '\r') + std::string("\0\0\x05", 3) + std::string(1200, '\r') +
           "?x=0 H\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n", "not found\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = Exchange(server_.Port(), c.request);
    EXPECT_EQ(answer.substr(0, c.answerStart.size()), c.answerStart) << c.request << answer;
    // Stops the test on a short answer, since the subtraction below would wrap around and make
    // substr throw.
    ASSERT_GE(answer.size(), c.answerEnd.size()) << c.request;
    EXPECT_EQ(answer.substr(answer.size() - c.answerEnd.size()), c.answerEnd) << c.request << answer;
  }
}

// A client that connects and goes away without a request, or mid-request,
// does not stop the next one from being served.
TEST_F(MetricsServerTest, ClientsThatLeaveEarlyDoNotStopTheServer) {
  EXPECT_EQ(Exchange(server_.Port(), ""), "");
  EXPECT_EQ(Exchange(server_.Port(), "GET /metr"), "");
  EXPECT_EQ(Exchange(server_.Port(), "GET /healthz HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

// Idle clients and one that sends its request a byte at a time hold nobody
// up: a scrape is answered while they are still connected, and the slow one
// is dropped unanswered once its exchange outlasts the deadline.
TEST_F(MetricsServerTest, SlowClientsDoNotHoldUpAScrape) {
  // Three idle clients, the dripping one and the scrape make five connections, below the server's
  // limit of eight, so none is refused for lack of room.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(Connect(server_.Port()));
  UniqueFd drip = Connect(server_.Port());
  ASSERT_FALSE(WriteAll(drip.get(), "G", "server"));

  EXPECT_EQ(Exchange(server_.Port(), "GET /healthz HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  for (const UniqueFd& fd : idle) {
    pollfd p{fd.get(), POLLIN, 0};
    // A connection closed by the server would poll as readable, so 0 means it is still open and
    // unanswered.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "an idle client was dropped before the scrape was answered";
  }

  std::string answer;
  char buf[256];
  // With "G" already sent, 24 bytes remain. At up to 200 ms each they would take 4.8 s, well past
  // the two-second deadline, which counts from the accept and is not extended by new bytes.
  for (const char byte : std::string("ET /healthz HTTP/1.1\r\n\r\n")) {
    // The server may close between two bytes; without MSG_NOSIGNAL the resulting SIGPIPE would
    // kill the test process.
    if (::send(drip.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{drip.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) break;  // dropped (or answered)
  }
  for (ssize_t n; (n = ::recv(drip.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(answer, "");
}

TEST(MetricsServerStart, RefusesATakenPortAndAddressesThatAreNotOneInterface) {
  Registry registry;
  // Stays alive through the loop to keep its port taken for the first case.
  MetricsServer first(registry);
  ASSERT_TRUE(first.Start("127.0.0.1:0").ok());
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {taken, "listen on " + taken + ": Address already in use"},
      {":9464", "metrics address \":9464\": no host; name the interface to listen on"},
      {"127.0.0.1", "metrics address \"127.0.0.1\": no port (host:port)"},
      {"127.0.0.1:", "metrics address \"127.0.0.1:\": no port (host:port)"},
      {"127.0.0.1:65536", "metrics address \"127.0.0.1:65536\": the port is not a number from 0 to 65535"},
      {"127.0.0.1:http", "metrics address \"127.0.0.1:http\": the port is not a number from 0 to 65535"},
      {"::1:9464", "metrics address \"::1:9464\": an IPv6 address goes in brackets"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, because Start may be called only once on an object.
    MetricsServer server(registry);
    EXPECT_EQ(server.Start(c.address).Message(), c.error) << c.address;
  }
}

TEST(MetricsServerHealth, TheCheckDecidesStatusAndBody) {
  Registry registry;
  // Written here and read by the health check on the serving thread, hence atomic; declared before
  // the server so that it outlives that thread.
  std::atomic<bool> healthy{true};
  MetricsServer server(registry, [&] {
    return healthy ? Health{true, "{\"status\":\"ok\"}"} : Health{false, "{\"status\":\"late\"}"};
  });
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  const std::string ok = Exchange(server.Port(), "GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ok.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(ok.find("Content-Type: application/json\r\n"), std::string::npos) << ok;
  EXPECT_EQ(ok.substr(ok.size() - 15), "{\"status\":\"ok\"}");
  healthy = false;
  const std::string late = Exchange(server.Port(), "GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(late.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
  EXPECT_EQ(late.substr(late.size() - 17), "{\"status\":\"late\"}");
}

TEST(MetricsServerStart, StopEndsServingAndFreesThePort) {
  Registry registry;
  MetricsServer server(registry);
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  const int port = server.Port();
  server.Stop();
  // The second call finds no joinable thread and returns at once; the destructor later makes a
  // third.
  server.Stop();
  // The listener is closed by now, so the connection itself is refused and Exchange returns its
  // own failure text.
  EXPECT_EQ(Exchange(port, "GET /healthz HTTP/1.1\r\n\r\n"), "connect failed");
}

}  // namespace
}  // namespace validator::metrics
