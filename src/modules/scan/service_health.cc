/*
 * Keeps a map entry for each service that has failed and not succeeded since, all under one mutex.
 * Callers ask MayTry before a request, then report Succeeded or Failed, which decides what later
 * callers are told.
 */
#include "modules/scan/service_health.h"

#include <algorithm>

namespace validator::modules::scan {

ServiceHealth& ServiceHealth::Shared() {
  static ServiceHealth* const health = new ServiceHealth();  // never destroyed: workers may outlive statics
  return *health;
}

bool ServiceHealth::MayTry(const std::string& service, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = services_.find(service);
  if (found == services_.end() || !found->second.down) return true;
  State& state = found->second;
  if (now < state.until) return false;
  // The probe: the others wait for its outcome, at most another back-off.
  state.until = now + state.backOff;
  return true;
}

void ServiceHealth::Succeeded(const std::string& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = services_.find(service);
  // Erasing also forgets the back-off, so the next failure starts again at kFirstBackOff.
  if (found != services_.end()) services_.erase(found);
}

void ServiceHealth::Failed(const std::string& service, const std::string& reason, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = services_[service];
  // Successive failures give 1, 2, 4, 8, 16, then 30 s, since 32 is capped. A new entry has down
  // false and takes the first value.
  state.backOff = state.down ? std::min<Clock::duration>(state.backOff * 2, kLongestBackOff) : kFirstBackOff;
  state.down = true;
  state.until = now + state.backOff;
  state.reason = reason;
}

std::string ServiceHealth::Reason(const std::string& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = services_.find(service);
  return found != services_.end() && found->second.down ? found->second.reason : std::string();
}

}  // namespace validator::modules::scan
