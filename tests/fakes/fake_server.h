#pragma once
// What the fake servers (fake_transfer_server.h, fake_package_server.h)
// share, so that each keeps only its protocol: the loopback HTTP server, the
// lock and change signal of the fake's state, fault switches that can be
// thrown while it serves, answers held back by a fault until it is cleared
// or the server stops, and the debug endpoints:
//
//   GET  /debug/status                      the fake's counters as JSON
//   GET  /debug/verdicts                    its verdict table as text
//   POST /debug/fault?endpoint=E&fault=F    every later request on endpoint E
//                                           gets fault F; fault=none clears all
//
// A fake serves its own routes, the debug ones and nothing else. Every
// derived destructor calls Stop() first: the handlers use the derived state.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/loopback_http.h"
#include "util/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace validator::fakes {

// The faults set on a fake's endpoints. Not thread-safe: the fake's lock
// guards it.
template <class Endpoint, class Fault>
class FaultSwitches {
 public:
  // The next `times` requests on `endpoint` get `fault`; times < 0: every
  // request until Clear().
  void Set(Endpoint endpoint, Fault fault, int times) { pending_[endpoint].push_back({std::move(fault), times}); }
  void Clear() { pending_.clear(); }
  // The fault of a request arriving on `endpoint`, if one is set.
  std::optional<Fault> Take(Endpoint endpoint) {
    auto it = pending_.find(endpoint);
    if (it == pending_.end() || it->second.empty()) return std::nullopt;
    Pending& front = it->second.front();
    Fault fault = front.fault;
    if (front.remaining > 0 && --front.remaining == 0) it->second.erase(it->second.begin());
    return fault;
  }

 private:
  struct Pending {
    Fault fault;
    int remaining = 0;  // < 0: until cleared
  };
  std::map<Endpoint, std::vector<Pending>> pending_;
};

// A fault as text: "NAME" or "NAME:NUMBER" (digits only), as the fakes'
// --fault option and /debug/fault take it. Nullopt for anything else.
struct FaultText {
  std::string name;
  std::optional<int> number;
};
std::optional<FaultText> SplitFault(const std::string& text);

// A fake's counters by the names /debug/status and a saved state give them.
template <class Stats>
using CounterTable = std::pair<const char*, std::size_t Stats::*>;

template <class Stats, std::size_t N>
nlohmann::json CountersJson(const Stats& stats, const CounterTable<Stats> (&table)[N]) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, member] : table) out[name] = stats.*member;
  return out;
}

// Sets each counter that `saved` names, but `files` (what the fake offers
// now); throws nlohmann::json::exception on one that is not a count.
template <class Stats, std::size_t N>
void RestoreCounters(const nlohmann::json& saved, Stats& stats, const CounterTable<Stats> (&table)[N]) {
  for (const auto& [name, member] : table) {
    if (member != &Stats::files && saved.contains(name)) stats.*member = saved[name].template get<std::size_t>();
  }
}

// The regular files of `dir` (not recursive), as absolute paths in name order.
Result<std::vector<std::filesystem::path>> RegularFiles(const std::string& dir);

// `bytes` random bytes as lower-case hex.
std::string RandomHex(std::size_t bytes);

void SendJson(httplib::Response& res, int status, const nlohmann::json& body);

// Turns the answer made for `req` into a broken one: its head and the first
// half of its body go out, then the connection is reset (RST), as from a
// server that fails in the middle of an answer.
void ResetMidAnswer(const httplib::Request& req, httplib::Response& res);

class FakeServer {
 public:
  virtual ~FakeServer() = default;
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Binds the port and starts serving on a thread of its own.
  Error Start();
  // Releases held answers, stops serving and joins. Idempotent.
  void Stop();

  int Port() const { return http_.Port(); }
  std::string BaseUrl() const { return http_.BaseUrl(); }

  // "ENDPOINT=FAULT": every later request on the endpoint gets the fault (the
  // process's --fault option); "ENDPOINT=none" clears every fault.
  Error SwitchFault(const std::string& endpointAndFault);
  // Drops every fault and releases the answers held by one.
  void ClearFaults();

  // The body of /debug/status: the fake's counters, "files" and "all_judged"
  // among them.
  nlohmann::json Status() const;
  // The body of /debug/verdicts.
  virtual std::string VerdictTable() const = 0;

  // What the fake has learnt while it served (files' states, verdicts,
  // counters), for a fake started later with the same files to go on from:
  // {"files": [...], "verdicts": [...], "counters": {...}, ...}.
  nlohmann::json SaveState() const;
  // REQUIRES: the same files were added as in the fake that saved `state`.
  Error LoadState(const nlohmann::json& state);

  // One file per regular file of `dir` (not recursive), in name order.
  // Returns how many.
  virtual Result<std::size_t> AddDirectory(const std::string& dir) = 0;
  // `count` files held only in memory, with paths under /synthetic/.
  virtual void AddSynthetic(std::size_t count) = 0;

 protected:
  FakeServer(LoopbackOptions options, std::string name);

  virtual void route(httplib::Server& server) = 0;
  // REQUIRES: mu_ held.
  virtual nlohmann::json statusLocked() const = 0;
  // Sets `fault` on `endpoint` for every later request; false when either is
  // unknown. REQUIRES: mu_ held.
  virtual bool switchFaultLocked(const std::string& endpoint, const std::string& fault) = 0;
  virtual void clearFaultsLocked() = 0;
  // The fake's part of SaveState: its "files" and "verdicts" (the counters
  // are statusLocked's). REQUIRES: mu_ held.
  virtual nlohmann::json saveStateLocked() const = 0;
  // The fake's part of LoadState, given a state with "files" and "verdicts"
  // arrays; may throw nlohmann::json::exception on a malformed one.
  // REQUIRES: mu_ held.
  virtual Error loadStateLocked(const nlohmann::json& state) = 0;

  enum class Held { kReleased, kStopping };
  // Holds a request's answer until `delay` has passed (none: without end),
  // the faults are cleared or the server stops. REQUIRES: `lock` holds mu_.
  Held holdLocked(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::milliseconds> delay);
  // Waits until `done()` (called under mu_) holds or `timeout` passes; true
  // if it holds. Looks again every few milliseconds, besides each change.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // any change of the fake's state, and Stop()

 private:
  LoopbackHttp http_;
  // Guarded by mu_.
  bool stopping_ = false;
  uint64_t faultGeneration_ = 0;  // bumped by ClearFaults
};

// What a fake's process (its *_main.cc) is told besides its protocol's
// settings.
struct ProcessOptions {
  std::string dir;                  // offer every regular file of it
  std::size_t synthetic = 0;        // offer this many in-memory files
  std::vector<std::string> faults;  // "ENDPOINT=FAULT" each (SwitchFault)
  bool exitWhenJudged = false;      // end once every file has a final verdict
  bool table = false;               // print the verdict table at the end
  // Go on from this file's state when it exists (after adding the files);
  // write the state to it at the end.
  std::string stateFile;
};

// A fake's life as a process: offers the files and sets the faults, blocks
// SIGTERM and SIGINT, starts the server, prints its port as the first line of
// standard output, serves until one of those signals comes (or, with
// exitWhenJudged, until every file has a final verdict), stops, with
// `stateFile` saves its state, and with `table` prints the verdict table. Errors go to standard error, after
// `name`. Returns the process's exit status.
int ServeUntilSignal(FakeServer& server, const std::string& name, const ProcessOptions& options);

}  // namespace validator::fakes
