#include "pipeline/poll_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "transfer/records.h"

namespace validator::pipeline {

using transfer::ApiResponse;
using transfer::FileTransferStatistic;
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

ApiResponse Answer(std::vector<std::string> fileIds) {
  ApiResponse answer;
  for (auto& id : fileIds) {
    FileTransferStatistic record;
    record.FileId = std::move(id);
    answer.FileTransferStatisticsResult.FileTransferStatistics.push_back(std::move(record));
  }
  answer.FileTransferStatisticsResult.ResultCount = static_cast<int64_t>(fileIds.size());
  return answer;
}

// A poll worker on its own thread whose polls are answered from a script.
// When the script is used up the poll raises the exit signal and answers
// empty, so every test ends by itself.
struct Harness {
  explicit Harness(std::vector<Result<ApiResponse>> answers, std::size_t queueCapacity = 100)
      : workq(queueCapacity), script(answers.begin(), answers.end()) {}

  ~Harness() {
    if (thread.joinable()) {
      exit.Raise();
      Join();
    }
  }

  void Start() {
    completion.Add();
    worker.emplace(
        4, [this](std::stop_token) { return poll(); }, completion, exit, workq, std::chrono::milliseconds(1),
        tracked ? &inFlight : nullptr);
    thread = std::thread([this] { worker->Start(); });
  }

  void Join() {
    completion.Wait();
    thread.join();
  }

  std::vector<std::string> Queued() {
    std::vector<std::string> ids;
    while (auto r = workq.TryReceive()) ids.push_back(r->FileId);
    return ids;
  }

  Result<std::vector<FileTransferStatistic>> poll() {
    ++polls;
    std::lock_guard lock(mu);
    if (script.empty()) {
      exit.Raise();
      return std::vector<FileTransferStatistic>{};
    }
    Result<ApiResponse> next = script.front();
    script.pop_front();
    if (!next.ok()) return next.error();
    return next->FileTransferStatisticsResult.FileTransferStatistics;
  }

  concurrency::BoundedQueue<FileTransferStatistic> workq;
  concurrency::ExitSignal exit;
  concurrency::CompletionCounter completion;
  std::mutex mu;
  std::deque<Result<ApiResponse>> script;
  std::atomic<int> polls{0};
  bool tracked = false;
  concurrency::InFlight inFlight{5};  // the worker's server is position 4
  std::optional<PollWorker<FileTransferStatistic>> worker;
  std::thread thread;
};

TEST(PollWorkerTest, ForwardsEveryRecordInOrderAndPollsAgainAtOnce) {
  log::CaptureForTesting capture(log::Level::kDebug);
  Harness h({Answer({"a", "b", "c"}), Answer({"d"}), Error("connection refused"), Answer({"e"})});
  h.Start();
  h.Join();
  EXPECT_THAT(h.Queued(), ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_EQ(h.polls, 5) << "four scripted answers, then the empty one that raised the signal";
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Api worker 4 starting\""));
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Requesting transfers\""));
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Api worker 4 stopping\""));
}

TEST(PollWorkerTest, EmptyAndFailedPollsArePausedAfterAndPolledAgain) {
  // The worker polls again after the pause; the signal raised during the
  // second poll ends it after that poll's pause, without a third.
  for (Result<ApiResponse> first :
       {Result<ApiResponse>(ApiResponse{}), Result<ApiResponse>(Error("refused"))}) {
    Harness h({});
    h.script.push_back(first);
    h.Start();
    h.Join();
    EXPECT_EQ(h.polls, 2);
    EXPECT_TRUE(h.Queued().empty());
  }
}

TEST(PollWorkerTest, NoPollOnceTheSignalIsRaised) {
  Harness h({Answer({"a"})});
  h.exit.Raise();
  h.Start();
  h.Join();
  EXPECT_EQ(h.polls, 0);
}

TEST(PollWorkerTest, TheSignalStopsAWorkerWaitingOnAFullQueueAndDropsTheRest) {
  Harness h({Answer({"a", "b", "c", "d", "e"})}, /*queueCapacity=*/2);
  h.Start();
  // Wait until the worker holds the third record with the queue full.
  while (h.workq.Size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  h.exit.Raise();
  h.Join();
  EXPECT_THAT(h.Queued(), ElementsAre("a", "b"));
  EXPECT_EQ(h.polls, 1);
}

TEST(PollWorkerTest, AFileInFlightIsNotTakenAgainUntilItIsReleased) {
  log::CaptureForTesting capture(log::Level::kDebug);
  Harness h({Answer({"a", "b"}), Answer({"a", "b"}), Answer({"b", "c"})});
  h.tracked = true;
  h.Start();
  h.Join();
  EXPECT_THAT(h.Queued(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(h.inFlight.Size(4), 3u);
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"File still in flight, not taken again\" FileId=a ServerId=4"));

  // Once released (judged and reported), a file offered again is taken again.
  h.inFlight.Release(4, "a");
  Harness again({Answer({"a", "b"})});
  again.tracked = true;
  ASSERT_TRUE(again.inFlight.Take(4, "b"));
  again.Start();
  again.Join();
  EXPECT_THAT(again.Queued(), ElementsAre("a"));
}

TEST(InFlightTest, AnIdLeavesWithItsLastHold) {
  concurrency::InFlight inFlight(2);
  ASSERT_TRUE(inFlight.Take(0, "a"));
  EXPECT_FALSE(inFlight.Take(0, "a"));
  EXPECT_TRUE(inFlight.Take(1, "a"));  // another server's file
  inFlight.Hold(0, "a");               // a verdict on its way
  inFlight.Release(0, "a");            // the script has ended
  EXPECT_FALSE(inFlight.Take(0, "a"));
  inFlight.Release(0, "a");            // the verdict is delivered
  EXPECT_TRUE(inFlight.Take(0, "a"));
  inFlight.Hold(0, "x");  // not in flight: stays out
  EXPECT_TRUE(inFlight.Take(0, "x"));
  EXPECT_TRUE(inFlight.Take(7, "y"));  // no such server: nothing tracked
}

// A whole answer or batch at once acts as one call per record, in order.
TEST(InFlightTest, TakeAllAndReleaseAllActRecordByRecord) {
  struct Rec {
    std::string FileId;
  };
  concurrency::InFlight inFlight(1);
  ASSERT_TRUE(inFlight.Take(0, "b"));
  const std::vector<Rec> answer{{"a"}, {"b"}, {"c"}, {"a"}};
  EXPECT_THAT(inFlight.TakeAll(0, answer), ElementsAre(true, false, true, false));
  EXPECT_THAT(inFlight.TakeAll(3, answer), ElementsAre(true, true, true, true));  // no such server
  inFlight.Hold(0, "c");
  inFlight.ReleaseAll(0, std::vector<Rec>{{"a"}, {"c"}, {"x"}});
  EXPECT_EQ(inFlight.Size(0), 2u);  // b, and c with its second hold
  EXPECT_TRUE(inFlight.Take(0, "a"));
  EXPECT_FALSE(inFlight.Take(0, "c"));
}

TEST(PollWorkerTest, AFullQueueHoldsTheWorkerUntilAScriptTakesARecord) {
  Harness h({Answer({"a", "b", "c"})}, /*queueCapacity=*/1);
  h.Start();
  std::vector<std::string> taken;
  while (taken.size() < 3) {
    auto r = h.workq.Receive();
    ASSERT_TRUE(r.has_value());
    taken.push_back(r->FileId);
  }
  h.Join();
  EXPECT_THAT(taken, ElementsAre("a", "b", "c"));
}

}  // namespace
}  // namespace validator::pipeline
