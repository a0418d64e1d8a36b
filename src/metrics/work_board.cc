/*
 * Keeps a live picture of the script workers and the servers and renders it as JSON or text. A
 * worker joins the board for a row, makes it the row of its thread, and then begins, updates and
 * ends files on it, while wait marks find the row through the thread. Rendering first copies the
 * state under the locks and formats the copies afterwards, so slow formatting holds up no worker.
 * Where both locks are needed, the board's is taken before the row's, and the row's own methods
 * take only the row's. New code must keep that order to avoid a deadlock.
 */
#include "metrics/work_board.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace validator::metrics {
namespace {

// Each thread has its own pointer, null until SetThreadSlot is called there. It does not own the
// row, which belongs to the board, so it must not be used once the board is gone.
thread_local WorkBoard::Slot* threadSlot = nullptr;

double Seconds(WorkBoard::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Milliseconds are enough for a person; the JSON keeps three decimals too.
double Rounded(double seconds) { return std::round(seconds * 1000) / 1000; }

// Coarser units for longer times: 0.25 gives "250ms", 90.5 gives "90.5s", 150 gives "2m30s" and
// 7500 gives "2h05m". From two minutes on, fractions of a second are cut off and not rounded.
std::string Duration(double seconds) {
  if (seconds < 1) return fmt::format("{}ms", static_cast<int64_t>(std::round(seconds * 1000)));
  if (seconds < 120) return fmt::format("{:.1f}s", seconds);
  const auto whole = static_cast<int64_t>(seconds);
  if (whole < 7200) return fmt::format("{}m{:02}s", whole / 60, whole % 60);
  return fmt::format("{}h{:02}m", whole / 3600, whole / 60 % 60);
}

// Columns padded to their widest cell, the last one left as it is.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length, so the list of widths grows to the longest row and never shrinks.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two spaces separate the columns: under the heading WORKER, six wide, the cell "3" is
      // followed by 5 + 2 = 7. An empty last cell would leave this padding at the end of the line,
      // so it is stripped below.
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

// There is no default case, so a compiler can warn when a new wait has no name here.
std::string_view WaitName(Wait wait) {
  switch (wait) {
    case Wait::kScanner:
      return "scanner";
    case Wait::kSql:
      return "sql";
    case Wait::kScript:
      break;
  }
  return "script";
}

void WorkBoard::Slot::Begin(std::string_view fileId, std::string_view path, std::string_view server) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  busy_ = true;
  fileId_ = fileId;
  path_ = path;
  server_ = server;
  // Both times start at the same instant, so elapsed and waiting agree until the first mark.
  started_ = waitStarted_ = now;
  bytes_ = 0;
  wait_ = Wait::kScript;
  // The row is reused for file after file; without these resets the scanner time of the last file
  // would count for this one.
  scannerSeconds_ = 0;
}

void WorkBoard::Slot::Progress(int64_t bytes) {
  std::lock_guard lock(mutex_);
  // The value replaces the old one, so callers pass the total so far: 1000 and then 2500 shows
  // 2500.
  bytes_ = bytes;
}

// Returns only scanner waits that have been closed. One still marked is not yet in the sum, so it
// must be ended before this call.
double WorkBoard::Slot::End() {
  std::lock_guard lock(mutex_);
  busy_ = false;
  return scannerSeconds_;
}

Wait WorkBoard::Slot::setWait(Wait wait) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  const Wait before = wait_;
  // Scanner time is booked when the wait is left: marked at second 10 and replaced at 12.5, it
  // adds 2.5. A second scanner mark in a row books the first stretch and starts another, so
  // nothing is lost.
  if (before == Wait::kScanner) scannerSeconds_ += Seconds(now - waitStarted_);
  wait_ = wait;
  waitStarted_ = now;
  return before;
}

// The row is remembered here, so the destructor restores the same one even if the thread's row has
// changed since.
WaitMark::WaitMark(Wait wait) : slot_(threadSlot) {
  if (slot_ != nullptr) before_ = slot_->setWait(wait);
}

WaitMark::~WaitMark() {
  // Restoring the earlier wait lets marks nest. An SQL mark inside a scanner mark splits the
  // scanner time in two and its own time is left out, but the displayed waiting time starts again
  // from here.
  if (slot_ != nullptr) slot_->setWait(before_);
}

void WaitMark::SetThreadSlot(WorkBoard::Slot* slot) { threadSlot = slot; }

// Nothing is restored by itself: the caller passes the returned wait to a later call to go back to
// it.
Wait WaitMark::Mark(Wait wait) { return threadSlot != nullptr ? threadSlot->setWait(wait) : Wait::kScript; }

WorkBoard::WorkBoard(std::vector<std::string> servers) {
  for (std::string& name : servers) servers_.push_back(Server{std::move(name), {}, {}});
}

WorkBoard::Slot& WorkBoard::Join(int64_t worker) {
  std::lock_guard lock(mutex_);
  // A deque keeps references to its elements valid when it grows at the end, which the returned
  // reference relies on. A vector would have to move the rows, and their mutexes cannot be moved.
  return slots_.emplace_back(worker);
}

std::size_t WorkBoard::InProgress() const {
  std::lock_guard lock(mutex_);
  std::size_t busy = 0;
  for (const Slot& slot : slots_) {
    std::lock_guard row(slot.mutex_);
    if (slot.busy_) ++busy;
  }
  return busy;
}

void WorkBoard::record(std::size_t position, Exchange Server::*which, bool ok, double seconds, double now) {
  std::lock_guard lock(mutex_);
  if (position >= servers_.size()) return;
  // The member pointer selects the poll or the report, so both follow the same rules.
  Exchange& e = servers_[position].*which;
  e.last = now;
  e.lastSeconds = seconds;
  e.lastOk = ok;
  // Counts the current streak only: two failures, a success and a failure leave 1, 2, 0 and 1.
  e.failing = ok ? 0 : e.failing + 1;
}

void WorkBoard::Polled(std::size_t position, bool answered, double seconds, double now) {
  record(position, &Server::poll, answered, seconds, now);
}

void WorkBoard::Reported(std::size_t position, bool delivered, double seconds, double now) {
  record(position, &Server::report, delivered, seconds, now);
}

std::vector<WorkBoard::WorkerView> WorkBoard::workers() const {
  const Clock::time_point now = Clock::now();
  std::vector<WorkerView> views;
  std::lock_guard lock(mutex_);
  for (const Slot& slot : slots_) {
    std::lock_guard row(slot.mutex_);
    // An idle row keeps the data of its last file, so only the number and the busy flag are taken
    // from it, and the rest stays empty.
    WorkerView v{slot.worker_, slot.busy_, {}, {}, {}, 0, 0, Wait::kScript, 0};
    if (slot.busy_) {
      v.fileId = slot.fileId_;
      v.path = slot.path_;
      v.server = slot.server_;
      v.elapsed = Seconds(now - slot.started_);
      v.bytes = slot.bytes_;
      v.wait = slot.wait_;
      v.waiting = Seconds(now - slot.waitStarted_);
    }
    views.push_back(std::move(v));
  }
  // Rows lie in the order the workers joined, which need not be the order of their numbers.
  std::sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.worker < b.worker; });
  return views;
}

std::vector<WorkBoard::Server> WorkBoard::servers() const {
  std::lock_guard lock(mutex_);
  return servers_;
}

std::string WorkBoard::Json(double now) const {
  // Made as an array from the start, so that a board without workers shows [] and not null.
  nlohmann::json workers = nlohmann::json::array();
  for (const WorkerView& v : this->workers()) {
    nlohmann::json row = {{"worker", v.worker}, {"busy", v.busy}};
    if (v.busy) {
      row.update({{"file_id", v.fileId},
                  {"path", v.path},
                  {"server", v.server},
                  {"elapsed_seconds", Rounded(v.elapsed)},
                  {"bytes_reported", v.bytes},
                  {"waits_on", WaitName(v.wait)},
                  {"waiting_seconds", Rounded(v.waiting)}});
    }
    workers.push_back(std::move(row));
  }
  nlohmann::json servers = nlohmann::json::array();
  auto exchange = [now](const Exchange& e) {
    // Null tells "none yet" apart from an exchange that failed.
    if (e.last == 0) return nlohmann::json(nullptr);
    // The age is held at zero or above, in case the wall clock was set back since the exchange.
    return nlohmann::json{{"ok", e.lastOk},
                          {"seconds_ago", Rounded(std::max(0.0, now - e.last))},
                          {"took_seconds", Rounded(e.lastSeconds)},
                          {"failing_in_a_row", e.failing}};
  };
  for (const Server& s : this->servers()) {
    servers.push_back({{"server", s.name}, {"last_poll", exchange(s.poll)}, {"last_report", exchange(s.report)}});
  }
  return nlohmann::json{{"workers", std::move(workers)}, {"servers", std::move(servers)}}.dump() + "\n";
}

std::string WorkBoard::Text(double now) const {
  std::vector<std::vector<std::string>> rows = {
      {"WORKER", "FILE", "SERVER", "ELAPSED", "BYTES", "WAITS ON", "PATH"}};
  for (const WorkerView& v : this->workers()) {
    if (!v.busy) {
      rows.push_back({std::to_string(v.worker), "-", "-", "-", "-", "idle", ""});
      continue;
    }
    rows.push_back({std::to_string(v.worker), v.fileId, v.server, Duration(v.elapsed), std::to_string(v.bytes),
                    fmt::format("{} {}", WaitName(v.wait), Duration(v.waiting)), v.path});
  }
  std::string out = Table(rows) + "\n";
  // Gives three cells in either case, so a server's row has 1 + 3 + 3 = 7, as many as the header.
  auto exchange = [now](const Exchange& e) -> std::vector<std::string> {
    if (e.last == 0) return {"never", "-", "0"};
    return {fmt::format("{} ago, {}", Duration(std::max(0.0, now - e.last)), e.lastOk ? "ok" : "failed"),
            Duration(e.lastSeconds), std::to_string(e.failing)};
  };
  rows = {{"SERVER", "LAST POLL", "TOOK", "FAILING", "LAST REPORT", "TOOK", "FAILING"}};
  for (const Server& s : this->servers()) {
    std::vector<std::string> row = {s.name};
    for (std::string& cell : exchange(s.poll)) row.push_back(std::move(cell));
    for (std::string& cell : exchange(s.report)) row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return out + Table(rows);
}

}  // namespace validator::metrics
