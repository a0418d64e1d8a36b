/*
 * Records how each server's polls and verdict reports turn out, and makes three views of that
 * record: metrics, a health answer and a periodic log line. Polled and Reported write counters and
 * per-server timestamps. Health, called through the metrics server, judges those timestamps
 * against a window, and a stats thread sums the counters. Start stores the queue depth functions
 * before the server and the stats thread that use them exist, and Stop ends both, so those
 * functions must stay valid until it returns.
 */
#include "pipeline/run_monitor.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "log/log.h"

namespace validator::pipeline {
namespace {

// Values beyond a year are a year: far from any overflow of the clocks.
constexpr int64_t kYear = 366 * 24 * 3600;

// The cast drops the fraction of a second: 0.9 becomes 1970-01-01T00:00:00Z.
std::string UtcText(double seconds) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

}  // namespace

// Wall clock time, not steady time, so a change of the system clock also shifts the ages Health
// computes from it.
double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A negative StatsInterval becomes 0, which turns the stats line off, while a HealthWindow below 1
// becomes 1 second. The timestamp arrays start at zero, which stands for "not yet". The sizes are
// taken here because the body moves the server names away.
RunMonitor::RunMonitor(const config::Config& config, std::vector<std::string> servers)
    : statsInterval_(std::clamp<int64_t>(config.StatsInterval, 0, kYear)),
      healthWindow_(static_cast<double>(std::clamp<int64_t>(config.HealthWindow, 1, kYear))),
      metricsAddress_(config.MetricsAddress),
      lastFailure_(std::make_unique<std::atomic<double>[]>(servers.size())),
      reportsFailingSince_(std::make_unique<std::atomic<double>[]>(servers.size())),
      servers_(servers.size()) {
  // With neither an address nor an interval, metrics_ stays null, and the methods that feed it
  // test for that.
  if (metricsAddress_.empty() && statsInterval_.count() == 0) return;
  Result<std::unique_ptr<metrics::RunMetrics>> made =
      metrics::RunMetrics::Register(registry_, std::move(servers));
  // The names are the program's own: a refusal is a fault of this build.
  if (!made.ok()) log::Fatal("cannot register the metrics: " + made.error().Message());
  metrics_ = std::move(made).value();
}

RunMonitor::~RunMonitor() { Stop(); }

void RunMonitor::Start(std::function<std::size_t()> workDepth, std::function<std::size_t()> updateDepth,
                       Backlog* backlog) {
  // Set even without metrics. Health counts from this moment for a server that has not answered
  // yet.
  startedAt_ = UnixNow();
  if (!metrics_) return;
  backlog_ = backlog;
  if (backlog != nullptr) {
    // One gauge per server, in position order. Health reads the same gauges for its undelivered
    // figure.
    std::vector<metrics::Gauge*> gauges;
    for (const auto& server : metrics_->Servers()) gauges.push_back(server.undelivered);
    backlog->ShowIn(std::move(gauges));
  }
  workDepth_ = std::move(workDepth);
  updateDepth_ = std::move(updateDepth);
  Error err = registry_.AddGaugeFunction("validator_work_queue_depth", "Files waiting for a script worker.",
                                         [this] { return static_cast<double>(workDepth_()); });
  // The second gauge is tried only if the first was accepted, so the first error is the one
  // logged.
  if (!err) {
    err =
        registry_.AddGaugeFunction("validator_update_queue_depth", "Verdicts waiting for the update worker.",
                                   [this] { return static_cast<double>(updateDepth_()); });
  }
  if (err) log::Fatal("cannot register the metrics: " + err.Message());

  if (!metricsAddress_.empty()) {
    server_.emplace(registry_, [this] { return Health(UnixNow()); });
    server_->AddPage("/debug/workers", [this](std::string_view query) {
      const metrics::WorkBoard& board = metrics_->Board();
      if (query.find("format=text") != std::string_view::npos) {
        return metrics::Page{"text/plain; charset=utf-8", board.Text(UnixNow())};
      }
      return metrics::Page{"application/json", board.Json(UnixNow())};
    });
    if (Error listen = server_->Start(metricsAddress_)) {
      log::Fatal("Cannot serve metrics: " + listen.Message(), {{"MetricsAddress", metricsAddress_}});
    }
    // The port as bound: the one chosen by the system when the address said 0.
    const std::string host = metricsAddress_.substr(0, metricsAddress_.rfind(':'));
    log::Info(fmt::format("Serving metrics on http://{}:{}/metrics", host, server_->Port()));
  }
  // Started last, since the loop reads members set above without a lock.
  if (statsInterval_.count() > 0) stats_ = std::thread([this] { statsLoop(); });
}

// May run twice, once explicitly and once from the destructor: after the first join the thread is
// no longer joinable.
void RunMonitor::Stop() {
  {
    // Setting the flag under the mutex keeps the stats thread from missing the wake-up between its
    // check and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (stats_.joinable()) stats_.join();
  if (server_) server_->Stop();
}

// An empty answer still counts as a successful poll. Files are counted as offered, including those
// the poll worker then skips as in flight.
void RunMonitor::Polled(std::size_t position, bool answered, std::size_t files, double seconds) {
  if (!metrics_ || position >= metrics_->Servers().size()) return;
  const metrics::RunMetrics::Server& server = metrics_->Servers()[position];
  metrics_->Board().Polled(position, answered, seconds, UnixNow());
  if (answered) {
    server.filesOffered->Increment(files);
    server.lastSuccessfulPoll->Set(UnixNow());
  } else {
    server.pollFailures->Increment();
    lastFailure_[position].store(UnixNow(), std::memory_order_relaxed);
  }
}

void RunMonitor::Reported(std::size_t position, bool accepted, long status, double seconds) {
  if (metrics_) metrics_->Board().Reported(position, accepted, seconds, UnixNow());
  if (position >= servers_) return;
  std::atomic<double>& since = reportsFailingSince_[position];
  if (accepted) {
    since.store(0, std::memory_order_relaxed);
    return;
  }
  // Only a zero is replaced, so the start of a run of failures survives the later ones: failures
  // at 100 and 130 leave 100, and an accepted report at 140 resets it to 0.
  double none = 0;
  since.compare_exchange_strong(none, UnixNow(), std::memory_order_relaxed);
  if (metrics_) metrics_->ReportFailures(position, status).Increment();
}

// Needs metrics_ to be set; Start creates the server that calls this only in that case.
metrics::Health RunMonitor::Health(double now) const {
  nlohmann::json late = nlohmann::json::array();
  nlohmann::json reportsFailing = nlohmann::json::array();
  const auto& servers = metrics_->Servers();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const double failingSince = reportsFailingSince_[i].load(std::memory_order_relaxed);
    if (failingSince > 0 && now - failingSince > healthWindow_) {
      reportsFailing.push_back({{"server", servers[i].name},
                                {"failing_for_seconds", static_cast<int64_t>(now - failingSince)},
                                {"undelivered", static_cast<int64_t>(servers[i].undelivered->Value())}});
    }
    const double success = servers[i].lastSuccessfulPoll->Value();
    const double failure = lastFailure_[i].load(std::memory_order_relaxed);
    const double since = std::max(success, startedAt_);
    // A server is late only if its latest poll failed and the window has passed since its last
    // success, or since the start if there was none. With a window of 60, a start at 1000, no
    // success and a failure at 1050, it is late at 1061 but not at 1060.
    if (failure <= success || now - since <= healthWindow_) continue;
    late.push_back(
        {{"server", servers[i].name},
         {"last_success", success > 0 ? nlohmann::json(UtcText(success)) : nlohmann::json(nullptr)},
         {"failing_for_seconds", static_cast<int64_t>(now - since)}});
  }
  const bool healthy = late.empty() && reportsFailing.empty();
  // Late polls take precedence in the status word, but the body lists both kinds.
  const char* status = !late.empty() ? "late" : !reportsFailing.empty() ? "reports failing" : "ok";
  nlohmann::json body = {{"status", status}, {"window_seconds", static_cast<int64_t>(healthWindow_)}};
  if (!late.empty()) body["late"] = std::move(late);
  if (!reportsFailing.empty()) body["reports_failing"] = std::move(reportsFailing);
  return metrics::Health{healthy, body.dump() + "\n"};
}

void RunMonitor::statsLoop() {
  std::uint64_t judged = 0;
  auto before = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  // A timeout returns false and logs a line; a stop returns true and ends the loop without a line
  // for the unfinished interval.
  while (!stopped_.wait_for(lock, statsInterval_, [this] { return stopping_; })) {
    // Unlocked while logging, so that Stop can set its flag meanwhile; the next wait sees it at
    // once.
    lock.unlock();
    logStats(judged, before);
    lock.lock();
  }
}

void RunMonitor::logStats(std::uint64_t& judgedBefore, std::chrono::steady_clock::time_point& before) {
  std::string judged;
  std::uint64_t total = 0;
  for (const auto& [status, count] : metrics_->VerdictsByStatus()) {
    if (!judged.empty()) judged += ' ';
    judged += fmt::format("{}={}", status, count);
    total += count;
  }
  std::uint64_t pollFailures = 0;
  for (const auto& server : metrics_->Servers()) pollFailures += server.pollFailures->Value();
  const auto now = std::chrono::steady_clock::now();
  // Uses the time really elapsed, not the configured interval: a total going from 100 to 250 in 60
  // seconds gives 2.5 files per second.
  const double seconds = std::chrono::duration<double>(now - before).count();
  const double perSecond = seconds > 0 ? static_cast<double>(total - judgedBefore) / seconds : 0;
  log::Info("Stats", {{"Judged", judged.empty() ? std::string("none") : judged},
                      {"ScriptFailures", metrics_->ScriptFailures().Value()},
                      {"PollFailures", pollFailures},
                      {"ReportFailures", metrics_->ReportFailuresTotal()},
                      {"WorkQueue", workDepth_()},
                      {"UpdateQueue", updateDepth_()},
                      {"Undelivered", backlog_ != nullptr ? backlog_->Total() : std::size_t{0}},
                      {"FilesPerSecond", std::round(perSecond * 100) / 100}});
  // The counters are cumulative, so this total is the base for the next line's rate.
  judgedBefore = total;
  before = now;
}

}  // namespace validator::pipeline
