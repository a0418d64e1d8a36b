#pragma once
// The metrics over HTTP, for a scraper: GET /metrics answers the registry's
// exposition, GET /healthz answers "ok"; every other path is 404 and every
// other method 405. It listens only on the address it is given (a host, or an
// IPv6 address in brackets, a colon and a port; numeric hosts are taken as
// they are, names are resolved and the first address is used) and serves one
// connection at a time, each closed after its answer.

#include <string>
#include <thread>

#include "metrics/metrics.h"
#include "util/posix.h"
#include "util/result.h"

namespace validator::metrics {

class MetricsServer {
 public:
  // `registry` must outlive the server.
  explicit MetricsServer(const Registry& registry) : registry_(registry) {}
  ~MetricsServer() { Stop(); }
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds and listens on `address` ("127.0.0.1:9464", "[::1]:9464") and starts
  // serving. Errors: "metrics address ...: ..." for an address that does not
  // parse or resolve, "listen on ADDRESS: ..." when the port is taken or not
  // ours. Called once.
  Error Start(const std::string& address);
  // The port listened on (the chosen one when the address said port 0).
  int Port() const { return port_; }
  // Stops serving; a connection in hand is finished first. Idempotent.
  void Stop();

 private:
  void serve();
  void answer(int fd);

  const Registry& registry_;
  UniqueFd listener_;
  UniqueFd wakeRead_, wakeWrite_;  // a byte on this pipe ends serve()
  std::thread thread_;
  int port_ = 0;
};

}  // namespace validator::metrics
