#pragma once
// An HTTP server on the loopback interface for tests, the demo and the
// benchmark: binds 127.0.0.1 (a given port or any free one), serves the
// routes it was given on a thread of its own with a pool of handler threads,
// and stops and joins in Stop() or the destructor. Start() returns once the
// accept loop runs: a test may connect at once and stop at any time.
//
//   LoopbackHttp http;
//   http.Start([](httplib::Server& s) { s.Get("/x", ...); });
//   client.Get(http.Url("/x"));

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fakes/tls.h"
#include "util/result.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace validator::fakes {

struct LoopbackOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Serve HTTPS with this certificate and key.
  std::optional<TlsFiles> tls;
  int threads = 8;
  int keepAliveSeconds = 5;
};

class LoopbackHttp {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // `name` starts the text of start-up errors ("fake transfer server: ...").
  explicit LoopbackHttp(LoopbackOptions options = {}, std::string name = "loopback server");
  ~LoopbackHttp();  // Stop()
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // Adds the routes, binds and starts serving. Once only.
  Error Start(const Routes& routes);
  // Stops serving and joins; requests under way are finished first (their
  // handlers must not wait for ever). Idempotent.
  void Stop();

  int Port() const { return port_; }
  std::string BaseUrl() const;  // "http://127.0.0.1:PORT" (https with TLS)
  std::string Url(const std::string& path) const { return BaseUrl() + path; }

 private:
  const LoopbackOptions options_;
  const std::string name_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace validator::fakes
