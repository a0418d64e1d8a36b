#pragma once
// The metrics over HTTP, for a scraper: GET /metrics answers the registry's
// exposition, GET /healthz the health check's verdict (200 "ok" without
// one), and the pages added with AddPage (/debug/workers); every other path
// is 404 and every
// other method 405. It listens only on the address it is given (a host, or an
// IPv6 address in brackets, a colon and a port; numeric hosts are taken as
// they are, names are resolved and the first address is used). It serves a
// few connections at once (one more is closed unanswered), each closed after
// its answer and dropped when its whole exchange takes over two seconds.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "util/posix.h"
#include "util/result.h"

namespace validator::metrics {

// What /healthz answers: 200 when healthy, else 503; the body is sent as
// application/json.
struct Health {
  bool healthy = true;
  std::string json;
};

// None when `address` is one that Start could listen on by its form (a
// host, or an IPv6 address in brackets, a colon and a port); otherwise the
// same "metrics address ..." error that Start gives. Resolves nothing.
Error CheckAddress(const std::string& address);

// What a page added with AddPage answers: always 200.
struct Page {
  std::string contentType;
  std::string body;
};

class MetricsServer {
 public:
  using HealthCheck = std::function<Health()>;
  // Runs on the serving thread with the request's query (after "?", may be
  // empty).
  using PageFunction = std::function<Page(std::string_view query)>;

  // `registry` must outlive the server. `health` runs on the serving thread
  // for each /healthz request; without one the answer is 200 "ok".
  explicit MetricsServer(const Registry& registry, HealthCheck health = nullptr)
      : registry_(registry), health_(std::move(health)) {}
  ~MetricsServer() { Stop(); }
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Serves `page` at `path` too. Call before Start.
  void AddPage(std::string path, PageFunction page) { pages_.emplace_back(std::move(path), std::move(page)); }

  // Binds and listens on `address` ("127.0.0.1:9464", "[::1]:9464") and starts
  // serving. Errors: "metrics address ...: ..." for an address that does not
  // parse or resolve, "listen on ADDRESS: ..." when the port is taken or not
  // ours. Called once.
  Error Start(const std::string& address);
  // The port listened on (the chosen one when the address said port 0).
  int Port() const { return port_; }
  // Stops serving; clients still sending their request are dropped. Idempotent.
  // The health check is not called after Stop returns.
  void Stop();

 private:
  void serve();
  void answer(int fd, std::string_view request, std::chrono::steady_clock::time_point deadline);

  const Registry& registry_;
  const HealthCheck health_;
  std::vector<std::pair<std::string, PageFunction>> pages_;
  UniqueFd listener_;
  UniqueFd wakeRead_, wakeWrite_;  // a byte on this pipe ends serve()
  std::thread thread_;
  int port_ = 0;
};

}  // namespace validator::metrics
