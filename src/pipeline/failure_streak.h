#pragma once
// What a poller says about a run of failed polls: the first failure at error
// level with where it happened (and, when the server refused us, the setting
// to check); while the failures go on, one line a minute with their count
// and the last error; when the server answers again, one line with how long
// it failed. A server that stays down costs a line a minute, not one a poll.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "util/duration.h"
#include "util/result.h"

namespace validator::pipeline {

// Where one poller polls: the fields that name its server in every line and
// the hint for a refusal (401/403), as in "check User/Pass of server 0
// 'transfer-1' in node_servers.yaml".
struct PollTarget {
  log::Fields where;
  std::string refusedHint;
};

// Not thread-safe: one per poller, used on its thread.
class FailureStreak {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kReminder{1};

  explicit FailureStreak(PollTarget target, Clock clock = [] { return std::chrono::steady_clock::now(); })
      : target_(std::move(target)), clock_(std::move(clock)) {}

  void Failed(const Error& error) {
    const auto now = clock_();
    ++failures_;
    if (failures_ == 1) {
      started_ = now;
      lastLine_ = now;
      log::Fields fields = target_.where;
      if (Refused(error) && !target_.refusedHint.empty()) fields.push_back({"hint", target_.refusedHint});
      log::Error(error.Message(), fields);
      return;
    }
    if (now - lastLine_ < kReminder) return;
    lastLine_ = now;
    log::Fields fields = target_.where;
    fields.push_back({"failures", failures_});
    fields.push_back({"for", DurationText(now - started_)});
    fields.push_back({"error", error.Message()});
    log::Error("Polls still failing", fields);
  }

  void Answered() {
    if (failures_ == 0) return;
    log::Fields fields = target_.where;
    fields.push_back({"failures", failures_});
    fields.push_back({"failed_for", DurationText(clock_() - started_)});
    log::Info("Polls answered again", fields);
    failures_ = 0;
  }

  // "1m5s", "3s", "2h0m7s": whole seconds, as an operator reads them.
  static std::string DurationText(std::chrono::steady_clock::duration d) {
    return validator::DurationText(std::chrono::duration_cast<std::chrono::seconds>(d));
  }

 private:
  // A poll's error for an HTTP error status ends with the status line
  // ("...: 401 Unauthorized").
  static bool Refused(const Error& error) {
    const std::string& text = error.Message();
    const std::size_t colon = text.rfind(": ");
    const std::string_view last = std::string_view(text).substr(colon == std::string::npos ? 0 : colon + 2);
    for (std::string_view status : {"401", "403"}) {
      if (last.starts_with(status) && (last.size() == 3 || last[3] == ' ')) return true;
    }
    return false;
  }

  const PollTarget target_;
  const Clock clock_;
  int64_t failures_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastLine_;
};

}  // namespace validator::pipeline
