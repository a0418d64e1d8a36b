#include "pipeline/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "pipeline/transfer_run.h"

namespace validator::pipeline {

using transfer::FileTransferStatistic;
using transfer::FileTransferStatistics;
using transfer::StatusSender;
using transfer::UpdateResult;
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Whether `done` holds within a generous while (a peer's progress, not a time
// limit).
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One batch as the sender received it: the server and "id=status" per file,
// sorted (a batch has no order).
struct Sent {
  int64_t server = 0;
  std::vector<std::string> files;
  bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) {
  *os << "server " << s.server << " [";
  for (const auto& f : s.files) *os << f << " ";
  *os << "]";
}

// Answers each batch with the next scripted result (200 when the script is
// used up) and remembers what it was sent.
class ScriptedSender : public StatusSender {
 public:
  explicit ScriptedSender(std::size_t servers) : servers_(servers) {}

  void Answer(std::vector<UpdateResult> results) {
    std::lock_guard lock(mu_);
    script_.assign(results.begin(), results.end());
  }

  std::size_t ServerCount() const override { return servers_; }
  std::string ServerURL(int64_t id) const override { return "http://server" + std::to_string(id); }

  // Sends to `id` hang, as to a server that never answers, until cancelled
  // or released (they then take their scripted answer).
  void Hang(int64_t id) {
    std::lock_guard lock(mu_);
    hanging_ = id;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hanging_ = -1;
    changed_.notify_all();
  }

  UpdateResult UpdateFilesStatus(int64_t id, const FileTransferStatistics& payload,
                                 std::stop_token cancel) const override {
    Sent sent{id, {}};
    for (const auto& f : payload.Files) sent.files.push_back(f.FileId + "=" + f.Status);
    std::sort(sent.files.begin(), sent.files.end());
    std::unique_lock lock(mu_);
    EXPECT_EQ(payload.ValidatorId, "validator-1");
    sent_.push_back(std::move(sent));
    changed_.notify_all();
    if (id == hanging_ && !changed_.wait(lock, cancel, [&] { return hanging_ != id; })) {
      return {0, Error("cancelled")};
    }
    if (script_.empty()) return {200, Error::None()};
    UpdateResult next = script_.front();
    script_.pop_front();
    return next;
  }

  std::vector<Sent> SentBatches() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  void WaitForBatches(std::size_t n) const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return sent_.size() >= n; });
  }

 private:
  const std::size_t servers_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  mutable std::deque<UpdateResult> script_;
  mutable std::vector<Sent> sent_;
  int64_t hanging_ = -1;
};

FileTransferStatistic Verdict(std::string fileId, std::string status = "ok", int64_t server = 0) {
  FileTransferStatistic v;
  v.FileId = std::move(fileId);
  v.Status = std::move(status);
  v.ServerId = server;
  return v;
}

// A back-off longer than any test: a refused slot goes again only with the
// final send.
constexpr UpdaterSettings kNoRetry{.retryFirst = std::chrono::hours(1), .retryMax = std::chrono::hours(1)};

UpdaterSettings WithBatch(UpdaterSettings settings, int64_t batchSize, std::chrono::milliseconds tick) {
  settings.batchSize = batchSize;
  settings.tick = tick;
  return settings;
}

// An update worker on its own thread, fed through its queue and stopped the
// way the pipeline stops it.
struct Harness {
  explicit Harness(int64_t batchSize, std::chrono::milliseconds interval = std::chrono::milliseconds(0),
                   std::size_t servers = 1, std::vector<UpdateResult> answers = {}, UpdaterSettings timing = kNoRetry,
                   concurrency::InFlight* inFlight = nullptr, Backlog* backlog = nullptr)
      : sender(servers),
        worker(0, TransferPolicy(sender, "validator-1"), WithBatch(timing, batchSize, interval), completion, done,
               updates, inFlight, backlog) {
    sender.Answer(std::move(answers));
    completion.Add();
    thread = std::thread([this] { worker.Start(); });
  }
  ~Harness() {
    if (thread.joinable()) Stop();
  }

  void Send(FileTransferStatistic v) { EXPECT_TRUE(updates.Send(std::move(v))); }

  void Stop() {
    done.Raise();
    completion.Wait();
    thread.join();
  }

  concurrency::BoundedQueue<FileTransferStatistic> updates{100};
  concurrency::ExitSignal done;
  concurrency::CompletionCounter completion;
  ScriptedSender sender;
  Updater<TransferPolicy> worker;
  std::thread thread;
};

TEST(UpdateWorkerTest, ASlotThatReachesTheBatchSizeIsSentAtOnce) {
  Harness h(3);
  for (const char* id : {"f1", "f2", "f3"}) h.Send(Verdict(id));
  h.sender.WaitForBatches(1);
  h.Send(Verdict("f4"));
  h.Stop();
  EXPECT_THAT(h.sender.SentBatches(), ElementsAre(Sent{0, {"f1=ok", "f2=ok", "f3=ok"}}, Sent{0, {"f4=ok"}}))
      << "the rest goes with the final send";
}

TEST(UpdateWorkerTest, TheLatestVerdictForAFileWins) {
  Harness h(10);
  h.Send(Verdict("f1", "ok"));
  h.Send(Verdict("f2", "ok"));
  h.Send(Verdict("f1", "error"));
  h.Stop();
  EXPECT_THAT(h.sender.SentBatches(), ElementsAre(Sent{0, {"f1=error", "f2=ok"}}));
}

TEST(UpdateWorkerTest, ABatchSizeOfOneOrLessSendsEveryVerdictAlone) {
  for (int64_t batchSize : {1, 0, -3}) {
    SCOPED_TRACE(batchSize);
    Harness h(batchSize);
    h.Send(Verdict("f1"));
    h.sender.WaitForBatches(1);
    h.Send(Verdict("f2"));
    h.Stop();
    EXPECT_THAT(h.sender.SentBatches(), ElementsAre(Sent{0, {"f1=ok"}}, Sent{0, {"f2=ok"}}));
  }
}

TEST(UpdateWorkerTest, ARefusedBatchStaysAndWaitsOutItsBackOffWhileNewerVerdictsQueueBehindIt) {
  struct Refusal {
    const char* name;
    UpdateResult result;
    const char* fields;
  } refusals[] = {
      {"500", {500, Error::None()}, "ServerId=0 URL=\"http://server0\" return_code=500"},
      {"404", {404, Error::None()}, "return_code=404"},
      {"302", {302, Error("PUT \"x\": redirect refused (302 Found)")}, "return_code=302"},
      {"no answer", {0, Error("connection refused")}, "error=\"connection refused\" return_code=0"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    log::CaptureForTesting capture(log::Level::kInfo);
    Harness h(2, std::chrono::milliseconds(0), 1, {r.result});
    h.Send(Verdict("f1"));
    h.Send(Verdict("f2"));
    h.sender.WaitForBatches(1);
    // The slot is at the batch size, but within its back-off: no attempt per
    // verdict, only the final send, which still goes batch by batch, the
    // refused batch first.
    h.Send(Verdict("f3"));
    h.Send(Verdict("f4"));
    h.Stop();
    EXPECT_THAT(h.sender.SentBatches(), ElementsAre(Sent{0, {"f1=ok", "f2=ok"}}, Sent{0, {"f1=ok", "f2=ok"}},
                                                    Sent{0, {"f3=ok", "f4=ok"}}));
    EXPECT_THAT(capture.Text(), HasSubstr("level=error msg=\"Failed to send updates, will retry\" "));
    EXPECT_THAT(capture.Text(), HasSubstr(r.fields));
  }
}

// A server that fails while verdicts pile up gets them back oldest first and
// never more than a batch at a time, one batch after the other once it takes
// them again (no tick here); the backlog counts every verdict not yet taken,
// the batch on its way included.
TEST(UpdateWorkerTest, ABacklogGoesOldestFirstInBatchesOnceTheServerTakesVerdictsAgain) {
  Backlog backlog(1, 1000);
  Harness h(2, std::chrono::milliseconds(0), 1, {{500, Error::None()}},
            UpdaterSettings{.retryFirst = std::chrono::milliseconds(1), .retryMax = std::chrono::milliseconds(1)},
            nullptr, &backlog);
  h.sender.Hang(0);
  for (const char* id : {"f1", "f2", "f3", "f4", "f5"}) h.Send(Verdict(id));
  h.sender.WaitForBatches(1);
  ASSERT_TRUE(Eventually([&] { return backlog.Size(0) == 5; })) << backlog.Size(0);
  h.sender.Release();  // the first send fails, the rest goes
  h.sender.WaitForBatches(4);
  ASSERT_TRUE(Eventually([&] { return backlog.Size(0) == 0; })) << backlog.Size(0);
  h.Stop();
  EXPECT_THAT(h.sender.SentBatches(), ElementsAre(Sent{0, {"f1=ok", "f2=ok"}}, Sent{0, {"f1=ok", "f2=ok"}},
                                                  Sent{0, {"f3=ok", "f4=ok"}}, Sent{0, {"f5=ok"}}));
}

// The final send goes batch by batch until one fails; the rest is counted
// and named, the first 20 ids and how many more.
TEST(UpdateWorkerTest, TheFinalSendStopsAtAFailedBatchAndNamesWhatItCouldNotDeliver) {
  log::CaptureForTesting capture(log::Level::kInfo);
  Harness h(2, std::chrono::milliseconds(0), 1, {{500, Error::None()}, {200, Error::None()}, {503, Error::None()}});
  std::string ids;
  for (int i = 10; i < 35; ++i) {
    h.Send(Verdict("f" + std::to_string(i)));
    if (i >= 12 && i < 32) ids += (ids.empty() ? "" : " ") + ("f" + std::to_string(i));
  }
  h.sender.WaitForBatches(1);  // f10 f11 failed: the rest waits for the stop
  h.Stop();
  const std::vector<Sent> sent = h.sender.SentBatches();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], (Sent{0, {"f10=ok", "f11=ok"}}));
  EXPECT_EQ(sent[2], (Sent{0, {"f12=ok", "f13=ok"}}));
  EXPECT_THAT(capture.Text(), HasSubstr("level=error msg=\"Status updates not delivered\" ServerId=0 "
                                        "URL=\"http://server0\" count=23 ids=\"" + ids +
                                        " and 3 more\" return_code=503"));
}

TEST(UpdateWorkerTest, AfterItsBackOffARefusedBatchGoesAgainWithoutATickOrANewVerdict) {
  log::CaptureForTesting capture(log::Level::kInfo);
  Harness h(1, std::chrono::milliseconds(0), 1, {{500, Error::None()}, {503, Error::None()}},
            UpdaterSettings{.retryFirst = std::chrono::milliseconds(1), .retryMax = std::chrono::milliseconds(4)});
  h.Send(Verdict("f1"));
  h.sender.WaitForBatches(3);
  h.Stop();
  EXPECT_THAT(h.sender.SentBatches(), ElementsAre(Sent{0, {"f1=ok"}}, Sent{0, {"f1=ok"}}, Sent{0, {"f1=ok"}}));
  EXPECT_THAT(capture.Text(), HasSubstr("return_code=500"));
  EXPECT_THAT(capture.Text(), HasSubstr("return_code=503"));
  EXPECT_THAT(capture.Text(), Not(HasSubstr("not delivered")));
}

TEST(UpdateWorkerTest, AVerdictFiledWhileItsFileIsBeingSentIsNotOverwrittenByTheRefusedOne) {
  Harness h(1, std::chrono::milliseconds(0), 1, {{500, Error::None()}});
  h.sender.Hang(0);
  h.Send(Verdict("f1", "ok"));
  h.sender.WaitForBatches(1);
  h.Send(Verdict("f1", "error"));
  h.Send(Verdict("f2", "ok"));
  h.sender.Release();  // the first send is refused
  h.Stop();
  EXPECT_THAT(h.sender.SentBatches(),
              ElementsAre(Sent{0, {"f1=ok"}}, Sent{0, {"f1=error"}}, Sent{0, {"f2=ok"}}));
}

TEST(UpdateWorkerTest, SuccessIsAnyStatusFrom200To299) {
  log::CaptureForTesting capture(log::Level::kInfo);
  Harness h(1, std::chrono::milliseconds(0), 1, {{204, Error::None()}, {299, Error::None()}});
  h.Send(Verdict("f1"));
  h.sender.WaitForBatches(1);
  h.Send(Verdict("f2"));
  h.sender.WaitForBatches(2);
  h.Stop();
  EXPECT_EQ(h.sender.SentBatches().size(), 2u) << "nothing left for the final send";
  EXPECT_THAT(capture.Text(), Not(HasSubstr("Failed to send updates")));
}

TEST(UpdateWorkerTest, ABatchRefusedInTheFinalSendIsNotTriedAgainAndItsVerdictsAreCounted) {
  log::CaptureForTesting capture(log::Level::kInfo);
  Harness h(100, std::chrono::milliseconds(0), 1, {{401, Error::None()}});
  h.Send(Verdict("f1"));
  h.Send(Verdict("f2"));
  h.Stop();
  EXPECT_THAT(h.sender.SentBatches(), ElementsAre(Sent{0, {"f1=ok", "f2=ok"}}));
  EXPECT_THAT(capture.Text(), HasSubstr("level=error msg=\"Status updates not delivered\" ServerId=0 "
                                        "URL=\"http://server0\" count=2 ids=\"f1 f2\" return_code=401"));
  EXPECT_THAT(capture.Text(), Not(HasSubstr("will retry"))) << "nothing is retried after the stop";
}

TEST(UpdateWorkerTest, ASilentServerDelaysOnlyItsOwnVerdictsAndCannotHoldTheStop) {
  log::CaptureForTesting capture(log::Level::kInfo);
  Harness h(5, std::chrono::milliseconds(0), 2, {},
            UpdaterSettings{.retryFirst = std::chrono::hours(1), .retryMax = std::chrono::hours(1),
                         .finalDeadline = std::chrono::milliseconds(50)});
  h.sender.Hang(0);
  // Three times what the queue holds: the worker must keep reading it while
  // server 0 holds its first batch.
  std::vector<std::string> healthy;
  for (int i = 0; i < 150; ++i) {
    h.Send(Verdict("a" + std::to_string(i), "ok", 0));
    h.Send(Verdict("b" + std::to_string(i), "ok", 1));
    healthy.push_back("b" + std::to_string(i) + "=ok");
  }
  h.sender.WaitForBatches(1 + 150 / 5);
  h.Stop();

  std::vector<std::string> received;
  std::size_t toSilent = 0;
  for (const Sent& s : h.sender.SentBatches()) {
    if (s.server == 0) ++toSilent;
    if (s.server == 1) received.insert(received.end(), s.files.begin(), s.files.end());
  }
  std::sort(received.begin(), received.end());
  std::sort(healthy.begin(), healthy.end());
  EXPECT_EQ(received, healthy) << "every verdict of the healthy server, each once";
  EXPECT_EQ(toSilent, 1u) << "one send in flight, none piled up behind it";
  EXPECT_THAT(capture.Text(), HasSubstr("level=error msg=\"Status updates not delivered\" ServerId=0 "
                                        "URL=\"http://server0\" count=150 "));
  EXPECT_THAT(capture.Text(), Not(HasSubstr("ServerId=1 URL=\"http://server1\" count=")));
}

TEST(UpdateWorkerTest, AVerdictForAnUnknownServerIsDropped) {
  log::CaptureForTesting capture(log::Level::kInfo);
  Harness h(1, std::chrono::milliseconds(0), 2);
  h.Send(Verdict("f1", "ok", 2));
  h.Send(Verdict("f2", "ok", -1));
  h.Send(Verdict("f3", "ok", 1));
  h.Stop();
  EXPECT_THAT(h.sender.SentBatches(), ElementsAre(Sent{1, {"f3=ok"}}));
  EXPECT_THAT(capture.Text(), HasSubstr("level=error msg=\"Invalid ServerID: 2\""));
  EXPECT_THAT(capture.Text(), HasSubstr("level=error msg=\"Invalid ServerID: -1\""));
}

TEST(UpdateWorkerTest, TheFinalSendGoesOnceToEachServerWithVerdicts) {
  log::CaptureForTesting capture(log::Level::kInfo);
  Harness h(100, std::chrono::milliseconds(0), 3);
  h.Send(Verdict("c1", "ok", 2));
  h.Send(Verdict("a1", "ok", 0));
  h.Send(Verdict("c2", "error", 2));
  h.Stop();
  EXPECT_THAT(h.sender.SentBatches(),
              UnorderedElementsAre(Sent{0, {"a1=ok"}}, Sent{2, {"c1=ok", "c2=error"}}));
  EXPECT_THAT(capture.Text(),
              HasSubstr("level=info msg=\"Sending status updates\" ServerId=2 URL=\"http://server2\""));
}

TEST(UpdateWorkerTest, TicksSendWhatHasGathered) {
  Harness h(100, std::chrono::milliseconds(20));
  h.Send(Verdict("f1"));
  h.Send(Verdict("f2"));
  // Only a tick can send these before the stop.
  h.sender.WaitForBatches(1);
  h.Send(Verdict("f3"));
  h.sender.WaitForBatches(2);
  h.Stop();
  std::vector<Sent> sent = h.sender.SentBatches();
  std::vector<std::string> files;
  for (const Sent& s : sent) files.insert(files.end(), s.files.begin(), s.files.end());
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("f1=ok", "f2=ok", "f3=ok")) << "each verdict sent once";
}

TEST(UpdateWorkerTest, WithoutAnIntervalVerdictsWaitForTheBatchSizeOrTheStop) {
  Harness h(3, std::chrono::milliseconds(0));
  h.Send(Verdict("f1"));
  h.Send(Verdict("f2"));
  // Once the third verdict completes a batch, the first two were not sent
  // before it on their own.
  h.Send(Verdict("f3"));
  h.sender.WaitForBatches(1);
  EXPECT_THAT(h.sender.SentBatches(), ElementsAre(Sent{0, {"f1=ok", "f2=ok", "f3=ok"}}));
  h.Stop();
  EXPECT_EQ(h.sender.SentBatches().size(), 1u);
}

TEST(UpdateWorkerTest, AWindowSendsAPartialBatchOnceItsFirstVerdictHasWaited) {
  UpdaterSettings settings = kNoRetry;
  settings.window = std::chrono::milliseconds(100);
  Harness h(100, std::chrono::milliseconds(0), 1, {}, settings);
  h.Send(Verdict("a"));
  h.sender.WaitForBatches(1);  // without a tick, a full batch or the stop
  EXPECT_THAT(h.sender.SentBatches()[0].files, ::testing::Contains("a=ok"));
  h.Send(Verdict("b"));
  h.sender.WaitForBatches(2);  // the window starts again with the next batch
  // Verdicts that are still in the queue when their window ends go with it.
  h.Send(Verdict("c"));
  h.Send(Verdict("d"));
  h.sender.WaitForBatches(3);
  EXPECT_THAT(h.sender.SentBatches()[2].files, ElementsAre("c=ok", "d=ok"));
  h.Stop();
}

TEST(UpdateWorkerTest, AVerdictLetsGoOfItsFileOnceDeliveredOrReplaced) {
  concurrency::InFlight inFlight(1);
  // Each file as a script leaves it: taken by the poller, one hold per
  // verdict handed over, the script's own hold let go.
  auto judged = [&](const std::string& id, int verdicts) {
    ASSERT_TRUE(inFlight.Take(0, id));
    for (int i = 0; i < verdicts; ++i) inFlight.Hold(0, id);
    inFlight.Release(0, id);
  };
  judged("a", 2);  // "validating", then "ok": the first is replaced
  judged("b", 1);
  Harness h(2, std::chrono::milliseconds(0), 1, {{500, Error::None()}}, kNoRetry, &inFlight);
  h.Send(Verdict("a", "validating"));
  h.Send(Verdict("a"));
  h.Send(Verdict("b"));
  h.sender.WaitForBatches(1);  // refused: both still in flight
  EXPECT_FALSE(inFlight.Take(0, "a"));
  EXPECT_FALSE(inFlight.Take(0, "b"));
  h.Stop();  // the final send delivers them
  EXPECT_EQ(inFlight.Size(0), 0u);
}

TEST(UpdateWorkerTest, DebugLinesShowTheRecordsField) {
  log::CaptureForTesting capture(log::Level::kDebug);
  Harness h(100);
  FileTransferStatistic v = Verdict("f1", "error");
  v.BytesProcessed = 100;
  v.ErrorCode = 53;
  v.ErrorDescription = "VALIDATION FAILED: bad";
  v.Path = "/in/a.txt";
  h.Send(v);
  h.Stop();
  EXPECT_THAT(
      capture.Text(),
      HasSubstr("msg=\"Caching update {0 0 0 100 0 53 f1 0 false /in/a.txt  0 0 error VALIDATION FAILED: "
                "bad 0 }\""));
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Update payload\" ServerId=0 URL=\"http://server0\" "
                                        "Updates=\"map[f1:{0 0 0 100 0 53 f1 0 false /in/a.txt  0 0 error "));
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Update worker 0 starting\""));
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Update worker 0 stopping\""));
}

}  // namespace
}  // namespace validator::pipeline
