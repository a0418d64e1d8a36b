/*
 * Runs an httplib server on a background thread and hands back control only when it accepts
 * connections. Start() builds a plain or TLS server, registers routes, binds, then launches the
 * accept loop; Stop() ends that loop and joins. The bound port is kept in port_, so BaseUrl() is
 * meaningful only after a successful Start().
 */
#include "fakes/loopback_http.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace validator::fakes {

LoopbackHttp::LoopbackHttp(LoopbackOptions options, std::string name)
    : options_(std::move(options)), name_(std::move(name)) {}

LoopbackHttp::~LoopbackHttp() { Stop(); }

std::string LoopbackHttp::BaseUrl() const {
  return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", options_.host, port_);
}

Error LoopbackHttp::Start(const Routes& routes) {
  if (server_ != nullptr) return Error(name_ + " already started");
  if (options_.tls) {
    server_ =
        std::make_unique<httplib::SSLServer>(options_.tls->certFile.c_str(), options_.tls->keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) return Error(name_ + ": invalid TLS certificate or key");
  // Zero or a negative count still gives one handler thread.
  const int threads = std::max(1, options_.threads);
  // httplib takes ownership of the pool this returns.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server_->set_keep_alive_timeout(options_.keepAliveSeconds);
  server_->set_keep_alive_max_count(1000);
  // Without it a reused connection waits for delayed acknowledgements.
  server_->set_tcp_nodelay(true);
  routes(*server_);

  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) return Error(name_ + ": cannot bind a port on " + options_.host);
  } else {
    if (!server_->bind_to_port(options_.host.c_str(), options_.port)) {
      return Error(fmt::format("{}: cannot bind {}:{}", name_, options_.host, options_.port));
    }
    port_ = options_.port;
  }
  // Tells a loop that has already returned from one not yet running; without it the wait below
  // would spin for ever if listening failed.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    ended->store(true);
  });
  // Stop() is only safe once the accept loop runs: before that the server's
  // stop() has nothing to shut down and the loop would then run for ever.
  while (!server_->is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (ended->load()) {
    thread_.join();
    return Error(name_ + " stopped at once");
  }
  return Error::None();
}

void LoopbackHttp::Stop() {
  // Not joinable after an earlier Stop() or a Start() that failed, so there is nothing to join.
  if (server_ != nullptr && thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

}  // namespace validator::fakes
