// The package-server poll and update workers on threads of their own, against
// scripted listings and reports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "package/poll_worker.h"
#include "package/update_worker.h"

namespace validator::package {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// How long a test waits for what should take moments before it fails rather
// than hanging. Never an assertion about speed.
constexpr auto kPatience = 60s;

DropwellFileTransferStatistic File(std::string id) {
  DropwellFileTransferStatistic r;
  r.FileId = std::move(id);
  r.PackageId = "pkg-1";
  return r;
}

// Only an "error" verdict gets a description. Two calls with the same arguments give equal
// records, which the worker merges within a batch, while "completed" and "error" for one id stay
// distinct.
DropwellFileTransferStatistic Verdict(std::string id, std::string status = "completed") {
  DropwellFileTransferStatistic r;
  r.FileId = std::move(id);
  r.Status = std::move(status);
  if (r.Status == "error") r.ErrorDescription = "Message: bad";
  return r;
}

// ---- Poll worker ----------------------------------------------------------

struct PollFixture {
  // The worker gets references to these, so the fixture must outlive it. The queue has room for
  // 100 records, so a listing of three files does not block on it.
  concurrency::CompletionCounter counter;
  concurrency::ExitSignal exit;
  concurrency::BoundedQueue<DropwellFileTransferStatistic> queue{100};
};

// Start() runs on the test's own thread and returns once the stop is raised, so `calls` needs no
// lock. The first request lists three files, the second fails and the third raises the stop.
TEST(DropwellAPIWorker, HandsOverListingsInOrderAndGoesOnAfterAFailure) {
  PollFixture f;
  log::CaptureForTesting capture;
  int calls = 0;
  auto request = [&]() -> Result<DropwellFileTransferStatisticsResult> {
    switch (++calls) {
      case 1:
        return DropwellFileTransferStatisticsResult{3, 0, {File("a"), File("b"), File("c")}};
      case 2:
        return Error("connection refused");
      default:
        // Raising the stop from inside the request fixes the number of calls at three; a third
        // call also shows that the failure before it did not end the worker.
        f.exit.Raise();
        return DropwellFileTransferStatisticsResult{};
    }
  };
  f.counter.Add();
  DropwellAPIWorker(0, request, f.counter, f.exit, f.queue, 1ms).Start();
  EXPECT_EQ(f.counter.Count(), 0);
  EXPECT_EQ(calls, 3);
  std::vector<std::string> ids;
  while (auto r = f.queue.TryReceive()) ids.push_back(r->FileId);
  EXPECT_THAT(ids, ElementsAre("a", "b", "c"));
  EXPECT_THAT(capture.Text(), HasSubstr("level=info msg=\"the dropwell error: connection refused\""));
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Api worker 0 stopping\""));
}

// The pause is one hour and the test waits a minute at most, so it passes only if the stop cuts
// the pause short.
TEST(DropwellAPIWorker, ThePauseAfterAnEmptyListingEndsAtTheStop) {
  PollFixture f;
  std::promise<void> asked;
  auto request = [&, first = true]() mutable -> Result<DropwellFileTransferStatisticsResult> {
    // The request may be made more than once, but a promise accepts one value and throws on a
    // second, so only the first call sets it.
    if (std::exchange(first, false)) asked.set_value();
    return DropwellFileTransferStatisticsResult{};
  };
  f.counter.Add();
  DropwellAPIWorker worker(0, request, f.counter, f.exit, f.queue, 1h);
  auto running = std::async(std::launch::async, [&] { worker.Start(); });
  asked.get_future().wait();
  f.exit.Raise();
  EXPECT_EQ(running.wait_for(kPatience), std::future_status::ready);
}

// The queue holds one record and nobody reads it, so "a" fills it and the worker has to wait with
// "b". The stop must end that wait, although "b" and "c" then go nowhere.
TEST(DropwellAPIWorker, AStopWhileTheQueueIsFullDropsTheRestOfTheListing) {
  PollFixture f;
  concurrency::BoundedQueue<DropwellFileTransferStatistic> small(1);
  auto request = [&]() -> Result<DropwellFileTransferStatisticsResult> {
    return DropwellFileTransferStatisticsResult{3, 0, {File("a"), File("b"), File("c")}};
  };
  f.counter.Add();
  DropwellAPIWorker worker(0, request, f.counter, f.exit, small, 1ms);
  auto running = std::async(std::launch::async, [&] { worker.Start(); });
  while (small.Size() == 0) std::this_thread::sleep_for(1ms);
  f.exit.Raise();
  ASSERT_EQ(running.wait_for(kPatience), std::future_status::ready);
  // What was queued before the stop stays there, and nothing is added after it.
  EXPECT_EQ(small.Size(), 1u);
}

// ---- Update worker --------------------------------------------------------

// A package server that records the reports it gets and answers from a
// script of statuses (200 once the script is used up).
class ScriptedReports {
 public:
  explicit ScriptedReports(std::vector<long> statuses = {}) : statuses_(std::move(statuses)) {}

  DropwellUpdateWorker::ReportFunc Func() {
    // Runs on the worker's thread while the test polls Batches() and Calls() from its own, hence
    // the lock. The lambda holds a pointer to this object, which must outlive the worker.
    return [this](const std::vector<Response>& entries) {
      std::lock_guard lock(mu_);
      const long status = calls_ < statuses_.size() ? statuses_[calls_] : 200;
      ++calls_;
      ReportOutcome outcome;
      outcome.status = status;
      // Status 0 stands for a report that got no answer: it carries a transport error and no
      // server record. The worker treats it like a 5xx status, as a failure that may pass.
      if (status == 0) outcome.error = Error("connection refused");
      if (status >= 300) outcome.serverError = DropwellError{std::to_string(status), "x", "refused", "r"};
      // Only accepted reports are recorded here, while calls_ counts every attempt. Comparing the
      // two shows whether a batch was sent again, dropped or taken.
      if (status >= 200 && status < 300) batches_.push_back(Ids(entries));
      return outcome;
    };
  }

  static std::vector<std::string> Ids(const std::vector<Response>& entries) {
    std::vector<std::string> ids;
    for (const Response& e : entries) ids.push_back(e.FileId + ":" + e.Status);
    return ids;
  }

  std::vector<std::vector<std::string>> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::size_t Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<long> statuses_;
  std::size_t calls_ = 0;
  std::vector<std::vector<std::string>> batches_;
};

struct UpdateFixture {
  concurrency::CompletionCounter counter;
  concurrency::ExitSignal done;
  concurrency::BoundedQueue<DropwellFileTransferStatistic> updates{100};
  ScriptedReports reports;

  explicit UpdateFixture(std::vector<long> statuses = {}) : reports(std::move(statuses)) {}

  // Runs the worker on a thread of its own until `until` holds, then stops it
  // as the pipeline does.
  void Run(
      int64_t batchSize, std::chrono::milliseconds interval, UpdateTiming timing,
      const std::vector<DropwellFileTransferStatistic>& verdicts,
      const std::function<bool()>& until = [] { return true; }) {
    // Counted before the thread starts, because the worker takes one off the count when Start()
    // ends; the last check here expects it back at zero.
    counter.Add();
    DropwellUpdateWorker worker(0, "validator-1", batchSize, interval, reports.Func(), counter, done, updates,
                                timing);
    auto running = std::async(std::launch::async, [&] { worker.Start(); });
    // Every verdict is queued before the stop is raised, which is the order the worker relies on:
    // finalSends() empties the queue once and then returns.
    for (const auto& v : verdicts) updates.Send(v);
    // If `until` never holds, the run is stopped after kPatience all the same, and the test's own
    // checks then fail.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!until() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    done.Raise();
    ASSERT_EQ(running.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(counter.Count(), 0);
  }
};

// Back-offs start at 5 ms to keep retries quick. The 30-second window costs nothing where the
// interval is 0, because without ticks no window opens.
constexpr UpdateTiming kFast{30'000ms, 5ms, 5};

// The batches hold f0 to f99, f100 to f199 and f200 to f249. The first two go out on reaching 100;
// the last 50 never fill a batch and are sent by finalSends(). How many verdicts are still queued
// when the stop comes does not matter, since both paths go through take().
TEST(DropwellUpdateWorker, WithoutTicksFullBatchesGoAsTheyFillAndTheRestAtTheStop) {
  UpdateFixture f;
  // 250 verdicts: more than the updates queue holds, so the worker must take
  // them while the scripts run, not only at the stop.
  std::vector<DropwellFileTransferStatistic> verdicts;
  for (int i = 0; i < 250; ++i) verdicts.push_back(Verdict("f" + std::to_string(i)));
  f.Run(100, 0ms, kFast, verdicts);
  const auto batches = f.reports.Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[1].size(), 100u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[2].back(), "f249:processing_completed");
}

// The batch size counts distinct records: the second "a" is skipped, so the batch of three fills
// at "b". Sending clears the set of records seen, so "a" is accepted once more in the next batch,
// and its repeat is skipped again.
TEST(DropwellUpdateWorker, EqualVerdictsWithinABatchAreSentOnce) {
  UpdateFixture f;
  f.Run(3, 0ms, kFast,
        {Verdict("a"), Verdict("a"), Verdict("a", "error"), Verdict("b"),  // batch 1: a, a-error, b
         Verdict("a"), Verdict("a")});                                     // batch 2: a again
  EXPECT_THAT(f.reports.Batches(), ElementsAre(ElementsAre("a:processing_completed", "a:processing_failed",
                                                           "b:processing_completed"),
                                               ElementsAre("a:processing_completed")));
}

// "validating" and "ok" are both left out of the batch, but only the unknown word earns a warning;
// progress is expected and is noted at debug level without its status.
TEST(DropwellUpdateWorker, OnlyCompletedAndErrorReachTheServer) {
  UpdateFixture f;
  log::CaptureForTesting capture;
  f.Run(10, 0ms, kFast,
        {Verdict("a", "validating"), Verdict("b", "ok"), Verdict("c", "error"), Verdict("d")});
  EXPECT_THAT(f.reports.Batches(), ElementsAre(ElementsAre("c:processing_failed", "d:processing_completed")));
  EXPECT_THAT(capture.Text(),
              HasSubstr("level=warning msg=\"Status \\\"ok\\\" is not one the package server knows"));
  EXPECT_THAT(capture.Text(), Not(HasSubstr("Status \\\"validating\\\"")));
}

// Two verdicts cannot fill a batch of 25, and the stop is held back until a batch has arrived, so
// only the window can have sent it. A window that closes on an empty batch sends no request, so
// ticks before the first verdict leave no trace.
TEST(DropwellUpdateWorker, ATickedWindowSendsAPartialBatchOnceVerdictsStop) {
  UpdateFixture f;
  f.Run(25, 20ms, UpdateTiming{50ms, 5ms, 5}, {Verdict("a"), Verdict("b")},
        [&] { return !f.reports.Batches().empty(); });
  EXPECT_THAT(f.reports.Batches(),
              ElementsAre(ElementsAre("a:processing_completed", "b:processing_completed")));
}

// finalSends() does not look at the window's end: it takes what is queued and sends the unfinished
// batch at once.
TEST(DropwellUpdateWorker, TheStopEndsTheWindow) {
  UpdateFixture f;
  // A tick has opened a window that would last an hour.
  f.Run(25, 1ms, UpdateTiming{3600'000ms, 5ms, 5}, {Verdict("a")});
  EXPECT_THAT(f.reports.Batches(), ElementsAre(ElementsAre("a:processing_completed")));
}

// The first attempt gets no answer and is repeated after 5 ms, the second gets 503 and is repeated
// after 10 ms, and the third is accepted. Waiting for three calls before the stop matters, because
// a batch still kept at the stop gets just one more attempt.
TEST(DropwellUpdateWorker, UnansweredAndServerErrorReportsAreSentAgain) {
  UpdateFixture f({0, 503, 200});
  log::CaptureForTesting capture;
  f.Run(1, 0ms, kFast, {Verdict("a")}, [&] { return f.reports.Calls() >= 3; });
  EXPECT_THAT(f.reports.Batches(), ElementsAre(ElementsAre("a:processing_completed")));
  EXPECT_THAT(capture.Text(),
              HasSubstr("level=warning msg=\"Dropwell Put Error: connection refused; will send it"));
}

TEST(DropwellUpdateWorker, RefusedReportsAndExhaustedAttemptsAreDroppedWithAWarning) {
  {
    UpdateFixture f({422});
    log::CaptureForTesting capture;
    f.Run(1, 0ms, kFast, {Verdict("a")}, [&] { return f.reports.Calls() >= 1; });
    // A batch kept for a retry would be sent again at the stop and make this 2, so a count of 1
    // shows that the refused one was dropped.
    EXPECT_EQ(f.reports.Calls(), 1u);
    EXPECT_THAT(capture.Text(),
                HasSubstr("level=warning msg=\"Dropwell Put Error: &{422 x refused r}; the package "
                          "server refused the report"));
  }
  {
    // With three attempts allowed, the back-offs are 1 ms and 2 ms, and the third failure ends it.
    // The script answers 200 from the fourth call on, so an attempt too many would show in the
    // count.
    UpdateFixture f({500, 500, 500});
    log::CaptureForTesting capture;
    f.Run(1, 0ms, UpdateTiming{30'000ms, 1ms, 3}, {Verdict("a")}, [&] { return f.reports.Calls() >= 3; });
    EXPECT_EQ(f.reports.Calls(), 3u);
    EXPECT_THAT(capture.Text(), HasSubstr("given up after 3 attempts"));
  }
}

// The 503 puts the batch aside for an hour. At the stop finalSends() sends it without waiting, and
// the used-up script answers 200, so it is recorded once. Had that attempt failed too, the batch
// would have been dropped.
TEST(DropwellUpdateWorker, AKeptBatchIsSentOnceMoreAtTheStop) {
  UpdateFixture f({503});
  // The back-off outlasts the run: the stop does not wait it out.
  f.Run(1, 0ms, UpdateTiming{30'000ms, 3600'000ms, 5}, {Verdict("a")},
        [&] { return f.reports.Calls() >= 1; });
  EXPECT_THAT(f.reports.Batches(), ElementsAre(ElementsAre("a:processing_completed")));
}

}  // namespace
}  // namespace validator::package
