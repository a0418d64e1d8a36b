#pragma once
// The health of scanning services, shared by every worker of the process:
// a service that failed (not reached, refused, closed or late before any
// byte of its answer) is set aside for a back-off of 1 s, doubled at each
// further failure up to 30 s; once that has passed, one worker probes it
// with its next file while the others keep going round it. One worker's
// discovery spares the others. Thread-safe.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace validator::modules::scan {

class ServiceHealth {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstBackOff{1};
  static constexpr std::chrono::seconds kLongestBackOff{30};

  // The process's one registry.
  static ServiceHealth& Shared();

  // Whether a request may go to `service` now: it is up, or its back-off
  // has passed (then this caller is its one probe until it reports).
  bool MayTry(const std::string& service, Clock::time_point now = Clock::now());
  void Succeeded(const std::string& service);
  void Failed(const std::string& service, const std::string& reason, Clock::time_point now = Clock::now());
  // Why the service is set aside ("" when it is up).
  std::string Reason(const std::string& service);

 private:
  struct State {
    bool down = false;
    Clock::duration backOff{};
    Clock::time_point until{};
    std::string reason;
  };
  std::mutex mutex_;
  std::map<std::string, State> services_;
};

}  // namespace validator::modules::scan
