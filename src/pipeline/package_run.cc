#include "pipeline/package_run.h"

#include <fmt/format.h>

#include "package/assertion.h"
#include "package/wire_text.h"
#include "script/status_words.h"
#include "util/redact.h"

namespace validator::pipeline {
namespace {

std::string OutcomeText(const package::ReportOutcome& outcome) {
  if (outcome.error) return outcome.error.Message();
  if (outcome.serverError) return package::ErrorRecordText(*outcome.serverError);
  return fmt::format("answered {}", outcome.status);
}

}  // namespace

Filing PackagePolicy::DestinationOf(const Record& record) const {
  if (package::ReportEntry(record)) return {0, true};
  if (record.Status == script::kProgressStatus) {
    log::Debug("Progress not reported to the package server", {{"FileId", record.FileId}});
  } else {
    log::Warning(fmt::format("Status \"{}\" is not one the package server knows (completed, error): not reported, "
                             "the file stays awaiting processing",
                             record.Status),
                 {{"SessionUuid", record.SessionUuid}, {"FileId", record.FileId}});
  }
  return {0, false};
}

SendResult PackagePolicy::Send(std::size_t dest, const std::vector<Record>& batch, std::stop_token cancel) const {
  std::vector<package::Response> entries;
  entries.reserve(batch.size());
  for (const Record& record : batch) entries.push_back(*package::ReportEntry(record));
  const auto started = std::chrono::steady_clock::now();
  const package::ReportOutcome outcome = api_->PutFileProcessing(entries, std::move(cancel));
  const bool delivered = outcome.status >= 200 && outcome.status <= 299;
  if (monitor_ != nullptr) monitor_->Reported(dest, delivered, outcome.status, SecondsSince(started));
  if (delivered) {
    // Taken by the server; an answer that is not JSON changes nothing, and
    // an empty one (204 No Content) is no fault at all.
    if (outcome.error && !outcome.body.empty()) {
      log::Warning("Dropwell Put Error: " + outcome.error.Message(),
                   {{"status", outcome.status}, {"files", entries.size()}});
    }
    return {SendResult::Outcome::kDelivered, outcome.status, {}};
  }
  const bool mayPass = outcome.status == 0 || outcome.status >= 500;
  return {mayPass ? SendResult::Outcome::kFailed : SendResult::Outcome::kRefused, outcome.status,
          OutcomeText(outcome)};
}

void PackagePolicy::LogRetry(std::size_t /*dest*/, const SendResult& result, std::size_t count) const {
  log::Warning("Dropwell Put Error: " + result.error + "; will send it again",
               {{"status", result.status}, {"files", count}});
}

void PackagePolicy::LogRefused(std::size_t /*dest*/, const SendResult& result,
                               const std::vector<Record>& batch) const {
  log::Warning("Dropwell Put Error: " + result.error +
                   "; the package server refused the report, its verdicts are dropped",
               {{"status", result.status},
                {"files", static_cast<int64_t>(batch.size())},
                {"ids", FileIdsText(batch)}});
}

void PackageRun::Prepare(metrics::RunMetrics* run) const {
  tokens_.CountFetchesIn(run != nullptr ? &run->TokensFetched() : nullptr);
  Result<std::shared_ptr<const package::APIToken>> token = tokens_.Token(config_);
  if (token.ok()) return;
  // A key in the wrong form says so in the exact words, the reason beside.
  const std::string text = token.error().Message();
  const std::string_view wrongKey = package::kIncorrectKeyFormat;
  if (text.rfind(wrongKey, 0) == 0 && text.size() > wrongKey.size() + 1) {
    log::Fatal(wrongKey, {{"reason", text.substr(wrongKey.size() + 1)}});
  }
  log::Fatal(text);
}

void PackageRun::LogPollerStart(std::size_t dest) const { log::Debugf("Starting dropwell api worker {}", dest); }

Result<std::vector<package::DropwellFileTransferStatistic>> PackageRun::Fetch(std::size_t dest,
                                                                              std::stop_token cancel) const {
  log::Debugf("Request dropwell file processing func api worker {}", dest);
  Result<package::Listing> listing = api_.PostFileProcessing(cancel);
  if (!listing.ok()) {
    // A listing abandoned at the stop is no failure worth a line: an empty one.
    if (cancel.stop_requested()) return std::vector<package::DropwellFileTransferStatistic>{};
    return listing.error().Wrap("the dropwell error");
  }
  // One bad record costs only itself: the others go on to the scripts.
  for (const SkippedRecord& skipped : listing->skipped) {
    log::Fields fields{{"position", static_cast<int64_t>(skipped.position)}};
    if (skipped.fileId) fields.push_back({"FileId", *skipped.fileId});
    fields.push_back({"error", skipped.reason});
    log::Error("Skipping a file record of the listing", fields);
  }
  return std::move(listing->frame.DropwellFileTransferStatistics);
}

PollTarget PackageRun::Target(std::size_t /*dest*/) const {
  return {{{"URL", RedactUrl(config_.DropwellURL)}},
          "check DropwellAPIClientID and DropwellAPIClientPrivateKeyFile in validator.yaml"};
}

UpdaterSettings PackageRun::Settings() const {
  UpdaterSettings settings;
  settings.batchSize = config_.UpdateBatchSize;
  // Without ticks (UpdateMaxInterval 0) there are no timed reports in this
  // mode either.
  if (config_.UpdateMaxInterval > 0) settings.window = SecondsSetting(config_.ReportWindow);
  return settings;
}

}  // namespace validator::pipeline
