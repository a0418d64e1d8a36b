#pragma once
// The metrics of a validator run, all registered at once on one registry, and
// the series each stage of the pipeline counts into. Every series a stage
// needs per file is resolved before the files flow (or once, at its first
// use, by the one thread that keeps it), so counting a file is a few relaxed
// atomic additions: no lock, no lookup by name.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/work_board.h"
#include "util/result.h"

namespace validator::metrics {

// How an ICAP request ended.
enum class IcapOutcome {
  kClean,        // 204: the scanner wants no change
  kModified,     // 200: the scanner answered with its own message (a finding)
  kOtherStatus,  // any other ICAP status
  kFailed,       // no answer: connection, time-out or protocol failure
};
inline constexpr std::size_t kIcapOutcomes = 4;
// The outcome label of each, in enum order.
inline constexpr std::array<std::string_view, kIcapOutcomes> kIcapOutcomeNames = {"clean", "modified",
                                                                                  "other_status", "failed"};

// The metrics of one run. Thread-safe; the references it hands out live as
// long as it does.
class RunMetrics {
 public:
  // Distinct status words that get a series of their own; later ones count
  // as "other", so a script that puts free text in its status cannot grow
  // the exposition without bound.
  static constexpr std::size_t kMaxStatusWords = 32;

  // The per-server series, made for every server at registration so that a
  // server shows before its first poll.
  struct Server {
    std::string name;
    Counter* filesOffered;
    Counter* pollFailures;
    Gauge* lastSuccessfulPoll;  // seconds since the epoch; 0 before the first
    Gauge* undelivered;         // verdicts judged and not yet accepted by the server
  };

  // Registers every metric on `registry`; `servers` are the names of the
  // servers (the label value), in position order.
  static Result<std::unique_ptr<RunMetrics>> Register(Registry& registry, std::vector<std::string> servers);

  const std::vector<Server>& Servers() const { return servers_; }

  // The verdict series of a status word from the server at `position` (out of
  // range: server "unknown"). Takes a lock: resolve once, keep the reference.
  Counter& Verdicts(std::string_view status, int64_t position);
  // Verdicts per status word, summed over the servers.
  std::map<std::string, std::uint64_t> VerdictsByStatus() const;

  // Failed requests carrying verdicts to the server at `position`, by the
  // answer's status (0: no answer). Takes a lock: for failures, not for
  // every request.
  Counter& ReportFailures(std::size_t position, long status);
  // Failed requests carrying verdicts, summed over the servers and statuses.
  std::uint64_t ReportFailuresTotal() const;

  Counter& ScriptFailures() { return *scriptFailures_; }
  Histogram& ScriptSeconds() { return *scriptSeconds_; }
  Counter& TokensFetched() { return *tokensFetched_; }
  Counter& IcapRequests(IcapOutcome outcome) { return *icapRequests_[static_cast<std::size_t>(outcome)]; }
  Counter& IcapBytesSent() { return *icapBytes_; }
  // Per file that waited on a scanner: the seconds of those waits.
  Histogram& ScannerSeconds() { return *scannerSeconds_; }
  // What the workers and the servers are doing now.
  WorkBoard& Board() { return *board_; }
  const WorkBoard& Board() const { return *board_; }

  // Distinct scanning services that get series of their own; later ones
  // count as service "other" (the URLs come from scripts).
  static constexpr std::size_t kMaxScannerServices = 32;
  // Requests to a scanning service (`protocol` "clamd"; `service` its URL)
  // by outcome, and whether it is up (1) or set aside (0). Take a lock.
  Counter& ScannerRequests(std::string_view protocol, std::string_view service, std::string_view outcome);
  Gauge& ScannerUp(std::string_view protocol, std::string_view service);

 private:
  RunMetrics() = default;

  std::vector<Server> servers_;
  CounterFamily* verdicts_ = nullptr;
  CounterFamily* reportFailures_ = nullptr;
  Counter* scriptFailures_ = nullptr;
  Histogram* scriptSeconds_ = nullptr;
  Counter* tokensFetched_ = nullptr;
  std::array<Counter*, kIcapOutcomes> icapRequests_{};
  Counter* icapBytes_ = nullptr;
  Histogram* scannerSeconds_ = nullptr;
  // Shared with the registry's gauge of files in progress, which may outlive
  // these metrics.
  std::shared_ptr<WorkBoard> board_;
  CounterFamily* scannerRequests_ = nullptr;
  GaugeFamily* scannerUp_ = nullptr;

  // The service's label value: itself, or "other" past the bound.
  std::string scannerService(std::string_view protocol, std::string_view service);

  std::mutex mutex_;
  std::set<std::string, std::less<>> statusWords_;       // guarded by mutex_
  std::set<std::string, std::less<>> scannerServices_;   // "protocol service"; guarded by mutex_
};

}  // namespace validator::metrics
