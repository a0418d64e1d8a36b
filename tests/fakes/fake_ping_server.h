#pragma once
// A stand-in package server on 127.0.0.1 that answers the start-up ping. It
// answers from a script of status codes (200 "pong" once the script is used
// up), redirects "/moved<ping path>" to the ping, and counts the pings.

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/loopback_http.h"

namespace validator::fakes {

class FakePingServer {
 public:
  static constexpr const char* kPingPath = "/kedra/dropwell/api/v5/configuration/ping";

  explicit FakePingServer(std::vector<int> statuses = {}) : statuses_(std::move(statuses)) {
    Error err = http_.Start([this](httplib::Server& server) {
      server.Get(kPingPath, [this](const httplib::Request&, httplib::Response& res) {
        const std::size_t n = requests_++;
        res.status = n < statuses_.size() ? statuses_[n] : 200;
        res.set_content(res.status == 200 ? "pong" : "not yet", "text/plain");
      });
      server.Get(std::string("/moved") + kPingPath, [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(url() + kPingPath, 302);
      });
    });
    if (err) {  // a test cannot go on without its server
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      std::abort();
    }
  }
  FakePingServer(const FakePingServer&) = delete;
  FakePingServer& operator=(const FakePingServer&) = delete;

  std::string url() const { return http_.BaseUrl(); }
  std::size_t requests() const { return requests_; }

 private:
  const std::vector<int> statuses_;
  std::atomic<std::size_t> requests_{0};
  LoopbackHttp http_;  // last: stopped before the members its handlers use go
};

}  // namespace validator::fakes
