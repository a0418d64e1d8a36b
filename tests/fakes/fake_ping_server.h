#pragma once
// A stand-in package server on 127.0.0.1 that answers the start-up ping. It
// answers from a script of status codes (200 "pong" once the script is used
// up), redirects "/moved<ping path>" to the ping, and counts the pings.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace validator::fakes {

class FakePingServer {
 public:
  static constexpr const char* kPingPath = "/kedra/dropwell/api/v5/configuration/ping";

  explicit FakePingServer(std::vector<int> statuses = {}) : statuses_(std::move(statuses)) {
    server_.Get(kPingPath, [this](const httplib::Request&, httplib::Response& res) {
      const std::size_t n = requests_++;
      res.status = n < statuses_.size() ? statuses_[n] : 200;
      res.set_content(res.status == 200 ? "pong" : "not yet", "text/plain");
    });
    server_.Get(std::string("/moved") + kPingPath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(url() + kPingPath, 302);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakePingServer() {
    server_.stop();
    thread_.join();
  }
  FakePingServer(const FakePingServer&) = delete;
  FakePingServer& operator=(const FakePingServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t requests() const { return requests_; }

 private:
  std::vector<int> statuses_;
  httplib::Server server_;
  int port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace validator::fakes
