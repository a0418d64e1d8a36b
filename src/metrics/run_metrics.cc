/*
 * Registers the metrics of a run and hands out the series that the pipeline counts into. Register
 * adds everything first, then checks all the results together, and only then unwraps them into the
 * object's pointers. Series whose labels are known in advance are created there, while those that
 * depend on a status, a service or an outcome are looked up on request. Status words and service
 * names pass through bounded sets under one mutex, which is released before the family is asked
 * for the series. The memory gauges and the gauge of files in progress are functions, so no caller
 * has to update them.
 */
#include "metrics/run_metrics.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace validator::metrics {
namespace {

// Script run time: from a quick policy check to a scan of a large file.
const std::vector<double> kScriptSecondsBounds = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60, 300};

// The process's memory as the system counts it: pages resident.
double ResidentBytes() {
  // The first two fields are the total size and the resident size, both in pages. The first is
  // read only to get past it.
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  long long resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  // The count is in pages: 1000 resident pages of 4096 bytes give 4096000.
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// What the live allocations hold. Freed memory that the allocator keeps for
// reuse counts in the resident size but not here, so a resident size that
// stays high after a burst of work while this falls back is the allocator's
// reserve, and growth here is memory the daemon holds.
double HeapInUseBytes() {
  // The fields of mallinfo2 are size_t, whereas those of the older mallinfo are int and wrap on
  // large heaps.
  const struct mallinfo2 info = ::mallinfo2();
  // Blocks in the arenas and blocks mapped on their own are counted apart, so a large allocation
  // would be missed without the second term.
  return static_cast<double>(info.uordblks + info.hblkhd);
}

}  // namespace

// Call it once per registry: a name can be registered only once, so a second call on the same
// registry returns an error.
Result<std::unique_ptr<RunMetrics>> RunMetrics::Register(Registry& registry,
                                                         std::vector<std::string> servers) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<RunMetrics> m(new RunMetrics());
  auto counterFamily = [&](std::string_view name, std::string_view help, std::vector<std::string> labels) {
    return registry.AddCounterFamily(name, help, std::move(labels));
  };
  Result<CounterFamily*> offered = counterFamily("validator_files_offered_total",
                                                 "Files that a server offered for validation.", {"server"});
  Result<CounterFamily*> pollFailures = counterFamily(
      "validator_poll_failures_total", "Polls for files that got no usable answer.", {"server"});
  Result<CounterFamily*> reportFailures = counterFamily(
      "validator_report_failures_total",
      "Requests carrying verdicts that a server did not accept, by status (none: no answer).", {"server", "status"});
  Result<GaugeFamily*> undelivered = registry.AddGaugeFamily(
      "validator_verdicts_undelivered", "Verdicts judged and waiting for their server to accept them.", {"server"});
  Result<GaugeFamily*> lastPoll = registry.AddGaugeFamily(
      "validator_last_successful_poll_timestamp_seconds",
      "When a server last answered a poll, in seconds since the epoch (0: not yet).", {"server"});
  Result<CounterFamily*> verdicts = counterFamily(
      "validator_verdicts_total", "Verdicts of the script, by server and status word.", {"server", "status"});
  Result<Counter*> scriptFailures = registry.AddCounter(
      "validator_script_failures_total",
      "Files whose script failed (an error, a time-out, a script that does not compile).");
  Result<Histogram*> scriptSeconds = registry.AddHistogram(
      "validator_script_duration_seconds", "Run time of the script on one file.", kScriptSecondsBounds);
  Result<Counter*> tokens =
      registry.AddCounter("validator_tokens_fetched_total", "Access tokens fetched from the package server.");
  Result<CounterFamily*> icap = counterFamily("validator_icap_requests_total",
                                              "ICAP requests of the scripts, by outcome.", {"outcome"});
  // Bytes sent, not bytes scanned: a scanner may pass what is over its size
  // limit unscanned without saying so. The old name stays for dashboards.
  Result<Counter*> icapBytes = registry.AddCounter("validator_icap_bytes_sent_total",
                                                   "Bytes of files sent to ICAP scanners that answered.");
  // The alias needs a counter to point at, so it is tried only if the counter was registered. The
  // empty Error in the other case hides nothing, as the failure of icapBytes is in the list
  // checked below.
  Error icapBytesOldName =
      icapBytes.ok() ? registry.AddCounterAlias("validator_icap_bytes_scanned_total",
                                           "Old name of validator_icap_bytes_sent_total, kept for one release.",
                                           **icapBytes)
                : Error();
  Result<CounterFamily*> scannerRequests = counterFamily(
      "validator_scanner_requests_total",
      "Requests of the scripts to scanning services, by protocol, service and outcome.",
      {"protocol", "service", "outcome"});
  Result<GaugeFamily*> scannerUp = registry.AddGaugeFamily(
      "validator_scanner_up", "Whether a scanning service takes requests (1) or is set aside after a failure (0).",
      {"protocol", "service"});
  Error resident = registry.AddGaugeFunction("process_resident_memory_bytes",
                                             "Resident memory of the process, in bytes.", ResidentBytes);
  Error heap = registry.AddGaugeFunction(
      "validator_heap_in_use_bytes",
      "Bytes held by live allocations (without freed memory the allocator keeps for reuse).", HeapInUseBytes);
  Result<Histogram*> scannerSeconds = registry.AddHistogram(
      "validator_scanner_duration_seconds",
      "Time the script of one file waited on scanners (its ICAP requests), for files that were scanned.",
      kScriptSecondsBounds);
  // The board gets a copy of the names, because the loop further down still needs them and moves
  // them away.
  m->board_ = std::make_shared<WorkBoard>(servers);
  // The function captures the shared pointer to the board and not the RunMetrics object, so the
  // gauge can still be read after that object is gone.
  Error inProgress =
      registry.AddGaugeFunction("validator_files_in_progress", "Files in the script workers' hands.",
                                [board = m->board_] { return static_cast<double>(board->InProgress()); });
  // No result may be unwrapped before this loop has passed. A new metric must be added to the list
  // too, or its failure would surface only where it is dereferenced below. If several failed, the
  // first in the order of this list is returned.
  for (const Error& err :
       {resident, scannerSeconds.error(), inProgress, heap, offered.error(), pollFailures.error(), reportFailures.error(), lastPoll.error(), undelivered.error(), verdicts.error(),
        scriptFailures.error(), scriptSeconds.error(), tokens.error(), icap.error(), icapBytes.error(),
        icapBytesOldName, scannerRequests.error(), scannerUp.error()}) {
    if (err) return err;
  }
  for (std::string& name : servers) {
    // The label is copied before the name is moved. A braced initializer runs from left to right,
    // so by the time the With calls run, name has already been moved from.
    const std::vector<std::string> label = {name};
    // Servers are appended in the order given, which makes the index in servers_ the position that
    // Verdicts and ReportFailures receive. The vector is not changed after Register, so they read
    // it without the lock.
    m->servers_.push_back(Server{std::move(name), &(*offered)->With(label), &(*pollFailures)->With(label),
                                 &(*lastPoll)->With(label), &(*undelivered)->With(label)});
  }
  m->reportFailures_ = *reportFailures;
  m->verdicts_ = *verdicts;
  m->scriptFailures_ = *scriptFailures;
  m->scriptSeconds_ = *scriptSeconds;
  m->tokensFetched_ = *tokens;
  // The index is the enum's value: IcapRequests(kFailed) reads entry 3, which was made with the
  // label "failed". The order of the enum and that of the names must stay the same.
  for (std::size_t i = 0; i < kIcapOutcomes; ++i)
    m->icapRequests_[i] = &(*icap)->With({std::string(kIcapOutcomeNames[i])});
  m->icapBytes_ = *icapBytes;
  m->scannerRequests_ = *scannerRequests;
  m->scannerUp_ = *scannerUp;
  m->scannerSeconds_ = *scannerSeconds;
  return m;
}

// The first 32 distinct pairs of protocol and service keep their own label, and the 33rd becomes
// "other". The look-up comes before the size check, so a pair already known keeps its name when
// the set is full. One URL used with two protocols takes two places.
std::string RunMetrics::scannerService(std::string_view protocol, std::string_view service) {
  std::string key = std::string(protocol) + " " + std::string(service);
  std::lock_guard lock(mutex_);
  if (scannerServices_.count(key) != 0) return std::string(service);
  if (scannerServices_.size() >= kMaxScannerServices) return "other";
  scannerServices_.insert(std::move(key));
  return std::string(service);
}

// The values must follow the order in which the family declared its labels: protocol, service,
// outcome.
Counter& RunMetrics::ScannerRequests(std::string_view protocol, std::string_view service, std::string_view outcome) {
  return scannerRequests_->With({std::string(protocol), scannerService(protocol, service), std::string(outcome)});
}

// Past the bound, the services of one protocol share a single "other" gauge, which then shows the
// value set last.
Gauge& RunMetrics::ScannerUp(std::string_view protocol, std::string_view service) {
  return scannerUp_->With({std::string(protocol), scannerService(protocol, service)});
}

// With two servers, positions 0 and 1 give their names, while -1 and 2 give "unknown".
Counter& RunMetrics::Verdicts(std::string_view status, int64_t position) {
  const bool known = position >= 0 && static_cast<std::size_t>(position) < servers_.size();
  std::string server = known ? servers_[static_cast<std::size_t>(position)].name : "unknown";
  std::string word(status);
  {
    // The block ends the lock before the family is called, so the mutex covers only the set of
    // words.
    std::lock_guard lock(mutex_);
    // The bound is on words and not on series: the 32 words are shared by all servers, and each
    // can have one series per server. A word already in the set is still recognised when the set
    // is full.
    if (statusWords_.count(word) == 0) {
      if (statusWords_.size() < kMaxStatusWords) {
        statusWords_.insert(word);
      } else {
        word = "other";
      }
    }
  }
  return verdicts_->With({std::move(server), std::move(word)});
}

Counter& RunMetrics::ReportFailures(std::size_t position, long status) {
  std::string server = position < servers_.size() ? servers_[position].name : "unknown";
  // A status of 503 gives the label "503", while zero or a negative number gives "none".
  return reportFailures_->With({std::move(server), status > 0 ? std::to_string(status) : "none"});
}

// Adds up the series one by one, so failures counted meanwhile may or may not be included.
std::uint64_t RunMetrics::ReportFailuresTotal() const {
  std::uint64_t total = 0;
  reportFailures_->ForEach([&](const std::vector<std::string>&, const Counter& c) { total += c.Value(); });
  return total;
}

std::map<std::string, std::uint64_t> RunMetrics::VerdictsByStatus() const {
  std::map<std::string, std::uint64_t> byStatus;
  // The index 1 is the status, the second label the family declared; changing that order would
  // group by server instead. With 2 "ok" from one server and 3 from another, the entry "ok"
  // becomes 5.
  verdicts_->ForEach(
      [&](const std::vector<std::string>& labels, const Counter& c) { byStatus[labels[1]] += c.Value(); });
  return byStatus;
}


}  // namespace validator::metrics
