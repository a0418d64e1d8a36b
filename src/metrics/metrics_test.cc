/*
 * Checks the metrics library by what a scrape would read: the tests fill a registry or a single
 * histogram and compare the exposition text, or the values read back, with exact expectations. The
 * Add calls return a result that is unwrapped to a pointer, which the test then updates while the
 * registry renders it. Refusals are checked beside successes, so that names, labels and bounds
 * keep their rules. The last two tests go further: one has threads update, create and render
 * series at once, the other allocates real memory and watches the process gauges of RunMetrics
 * follow it.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "metrics/run_metrics.h"

namespace validator::metrics {
namespace {

// The workers gauge is registered second but printed last, since the output follows the names and
// not the order of registration. The counter shows 1 + 2 = 3 and the gauge 4 - 1.5 = 2.5.
TEST(MetricsExposition, EachKindInNameOrderWithHelpAndType) {
  Registry registry;
  Counter* files = *registry.AddCounter("validator_files_total", "Files judged.");
  Gauge* busy = *registry.AddGauge("validator_workers_busy", "Script workers running a file.");
  Histogram* seconds = *registry.AddHistogram("validator_script_seconds", "Script run time.", {0.5, 1, 2.5});
  files->Increment();
  files->Increment(2);
  busy->Set(4);
  busy->Add(-1.5);
  // Buckets are cumulative: 0.1 and 0.5 give 2 at le 0.5, 0.7 makes 3 at le 1, nothing new arrives
  // by 2.5, and 3.0 appears only under +Inf, which therefore equals the count of 4.
  for (double v : {0.1, 0.5, 0.7, 3.0}) seconds->Observe(v);

  EXPECT_EQ(registry.Exposition(),
            "# HELP validator_files_total Files judged.\n"
            "# TYPE validator_files_total counter\n"
            "validator_files_total 3\n"
            "# HELP validator_script_seconds Script run time.\n"
            "# TYPE validator_script_seconds histogram\n"
            "validator_script_seconds_bucket{le=\"0.5\"} 2\n"
            "validator_script_seconds_bucket{le=\"1\"} 3\n"
            "validator_script_seconds_bucket{le=\"2.5\"} 3\n"
            "validator_script_seconds_bucket{le=\"+Inf\"} 4\n"
            "validator_script_seconds_sum 4.3\n"
            "validator_script_seconds_count 4\n"
            "# HELP validator_workers_busy Script workers running a file.\n"
            "# TYPE validator_workers_busy gauge\n"
            "validator_workers_busy 2.5\n");
}

TEST(MetricsExposition, AnAliasIsTheSameCounterUnderItsOldName) {
  Registry registry;
  Counter* sent = *registry.AddCounter("bytes_sent_total", "Bytes sent.");
  ASSERT_TRUE(registry.AddCounterAlias("bytes_scanned_total", "Old name of bytes_sent_total.", *sent).ok());
  // The name already belongs to the counter itself, so an alias cannot take it.
  EXPECT_FALSE(registry.AddCounterAlias("bytes_sent_total", "", *sent).ok());
  // One increment must show as 7 under both names, which proves that the alias holds no count of
  // its own.
  sent->Increment(7);
  EXPECT_EQ(registry.Exposition(),
            "# HELP bytes_scanned_total Old name of bytes_sent_total.\n"
            "# TYPE bytes_scanned_total counter\nbytes_scanned_total 7\n"
            "# HELP bytes_sent_total Bytes sent.\n# TYPE bytes_sent_total counter\nbytes_sent_total 7\n");
}

TEST(MetricsExposition, FamiliesShowOneLinePerSeriesInLabelOrder) {
  Registry registry;
  CounterFamily* verdicts = *registry.AddCounterFamily("verdicts_total", "Verdicts.", {"server", "status"});
  GaugeFamily* polled = *registry.AddGaugeFamily("polled", "Last poll.", {"server"});
  ASSERT_TRUE(registry.AddGaugeFunction("depth", "Queue depth.", [] { return 3.0; }).ok());
  // Series "b" is made before "a" yet printed after it: the lines are sorted by label values. The
  // second call with the same values adds to this series, 2 + 1 = 3.
  verdicts->With({"b", "ok"}).Increment(2);
  verdicts->With({"a", "error"}).Increment();
  // The same values give the same series; a value may hold anything.
  verdicts->With({"b", "ok"}).Increment();
  // The value holds a backslash, a quote and a line break. All three must come out escaped, or the
  // value would end early or split its line.
  verdicts->With({"x\\y\"z\nw", "ok"}).Increment();
  polled->With({"a"}).Set(1.5);
  // Asking for a series is enough to create it: this one is never set and still shows as 0.
  polled->With({});  // missing values read as empty

  EXPECT_EQ(registry.Exposition(),
            "# HELP depth Queue depth.\n# TYPE depth gauge\ndepth 3\n"
            "# HELP polled Last poll.\n# TYPE polled gauge\n"
            "polled{server=\"\"} 0\n"
            "polled{server=\"a\"} 1.5\n"
            "# HELP verdicts_total Verdicts.\n# TYPE verdicts_total counter\n"
            "verdicts_total{server=\"a\",status=\"error\"} 1\n"
            "verdicts_total{server=\"b\",status=\"ok\"} 3\n"
            "verdicts_total{server=\"x\\\\y\\\"z\\nw\",status=\"ok\"} 1\n");
}

TEST(MetricsRegistry, RefusesBadLabelNames) {
  Registry registry;
  // In turn: the label histograms use for their bounds, the reserved double underscore, a colon
  // (allowed in metric names only), a leading digit, an empty name and a repeated one.
  const std::vector<std::vector<std::string>> bad = {{"le"}, {"__name"}, {"a:b"}, {"9"}, {""}, {"a", "a"}};
  for (const auto& labels : bad) EXPECT_FALSE(registry.AddCounterFamily("f", "", labels).ok()) << labels[0];
  // Succeeds only because the refusals above left "f" free. From here on the name is taken, so the
  // gauge function below is refused although it is of another kind.
  EXPECT_TRUE(registry.AddGaugeFamily("f", "", {"server", "_x"}).ok());
  EXPECT_FALSE(registry.AddGaugeFunction("f", "", [] { return 0.0; }).ok());
}

TEST(MetricsExposition, HelpEscapesBackslashAndLineBreak) {
  Registry registry;
  // Quotes stay as they are in help text, unlike in label values, where they are escaped.
  ASSERT_TRUE(registry.AddCounter("c", "a\\b\nc \"quoted\"").ok());
  EXPECT_EQ(registry.Exposition(), "# HELP c a\\\\b\\nc \"quoted\"\n# TYPE c counter\nc 0\n");
}

TEST(MetricsExposition, SpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},      {-2, "-2"},     {0.1, "0.1"},          {1e21, "1e+21"},
      {inf, "+Inf"}, {-inf, "-Inf"}, {std::nan(""), "NaN"},
  };
  // Comparing the text also covers NaN, which as a number is not equal even to itself.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.value;
}

TEST(MetricsHistogram, ValueOnABoundCountsInThatBucket) {
  Histogram h({1, 2});
  // The bound is inclusive: 1.0 and -5.0 fall in the first bucket (2), 2.0 in the second (3), and
  // 2.0000001 only in the one past the last bound (4). The negative value also lowers the sum.
  for (double v : {1.0, 2.0, 2.0000001, -5.0}) h.Observe(v);
  const auto s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_DOUBLE_EQ(s.sum, 1 + 2 + 2.0000001 - 5);
}

TEST(MetricsRegistry, RefusesBadNamesDuplicatesAndBadBounds) {
  Registry registry;
  // Names are shared by all kinds: this gauge blocks both a counter and a histogram of the same
  // name below.
  ASSERT_TRUE(registry.AddGauge("taken", "").ok());
  for (const char* name : {"", "9lives", "has-dash", "has space", "ünicode"}) {
    EXPECT_FALSE(registry.AddCounter(name, "").ok()) << name;
  }
  EXPECT_TRUE(registry.AddCounter("ok_name:sub_1", "").ok());
  EXPECT_EQ(registry.AddCounter("taken", "").error().Message(), "metric taken is registered twice");
  EXPECT_FALSE(registry.AddHistogram("taken", "", {1}).ok());

  const double inf = std::numeric_limits<double>::infinity();
  // Bounds must rise strictly and be finite: the cases are falling, equal, infinite and NaN.
  for (const auto& bounds : {std::vector<double>{2, 1}, {1, 1}, {1, inf}, {std::nan("")}}) {
    EXPECT_FALSE(registry.AddHistogram("h", "", bounds).ok());
  }
  // A refused registration leaves no trace: the name is still free.
  EXPECT_TRUE(registry.AddHistogram("h", "", {}).ok());
}

// Updates from many threads at once lose nothing, and reading meanwhile is safe.
TEST(MetricsRegistry, ConcurrentUpdatesAndReads) {
  Registry registry;
  Counter* counter = *registry.AddCounter("c", "");
  Gauge* gauge = *registry.AddGauge("g", "");
  Histogram* histogram = *registry.AddHistogram("h", "", {10});
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda captures the pointers' variables by reference, so the threads must be joined
    // before this scope ends.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter->Increment();
        gauge->Add(1);
        histogram->Observe(i % 20);
      }
    });
  }
  // Registered while the first threads are already counting, so registration itself runs against
  // live updates.
  CounterFamily* family = *registry.AddCounterFamily("f", "", {"thread"});
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while the thread runs. It keeps
    // the label values apart: thread 0 makes 0 to 99, thread 3 makes 300 to 399.
    threads.emplace_back([&, t] {
      // Series made while others are made and exposed.
      for (int i = 0; i < 100; ++i) family->With({std::to_string(t * 100 + i)}).Increment();
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(registry.Exposition().empty());
  });
  // The totals below are exact only once all writers have finished.
  for (auto& t : threads) t.join();
  reader.join();
  EXPECT_EQ(counter->Value(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(gauge->Value(), kThreads * kEach);
  // Of the values 0 to 19, eleven (0 to 10) are within the bound of 10, so 80000 observations give
  // 44000 there and 80000 in total.
  EXPECT_EQ(histogram->Read().cumulative,
            (std::vector<std::uint64_t>{kThreads * kEach * 11 / 20, kThreads * kEach}));
  int series = 0;
  family->ForEach([&](const std::vector<std::string>&, const Counter& c) { series += static_cast<int>(c.Value()); });
  EXPECT_EQ(series, kThreads * 100);
}

// The value of an unlabelled series in an exposition; -1 when absent.
double SeriesValue(const std::string& exposition, const std::string& name) {
  std::smatch m;
  // The leading line break keeps HELP and TYPE lines from matching, as they start with "#". The
  // name goes into the pattern unescaped, so it must hold no regex characters.
  if (!std::regex_search(exposition, m, std::regex("\n" + name + " ([0-9.e+]+)\n"))) return -1;
  return std::stod(m[1]);
}

// The heap gauge counts what live allocations hold, whether the allocator
// placed them in its arenas (small blocks) or mapped them on their own (a
// large one), and stops counting them once they are freed.
TEST(RunMetricsMemory, HeapInUseFollowsLiveAllocations) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces the one whose figures the gauge reads";
#endif
  constexpr std::size_t kHeld = 48u << 20;
  struct Case {
    const char* name;
    // 48 MiB is 49152 blocks of 1024 bytes, or a single block.
    std::size_t blockSize;
  } cases[] = {{"small blocks", 1024}, {"one large block", kHeld}};
  Registry registry;
  // The RunMetrics object is destroyed at the end of this statement. The gauges go on working
  // because their functions use nothing of it but the board, which they share.
  ASSERT_TRUE(RunMetrics::Register(registry, {"s"}).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = SeriesValue(registry.Exposition(), "validator_heap_in_use_bytes");
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t held = 0; held < kHeld; held += c.blockSize) {
      blocks.push_back(std::make_unique<char[]>(c.blockSize));  // zeroed: touched, and kept
    }
    const std::string during = registry.Exposition();
    EXPECT_GE(SeriesValue(during, "validator_heap_in_use_bytes"), before + kHeld);
    EXPECT_GE(SeriesValue(during, "process_resident_memory_bytes"), kHeld);
    blocks.clear();
    // The slack of 12 MiB covers what is still held: clear() frees the blocks but keeps the
    // vector's array of pointers, about 400 KB or more for the small blocks on a 64-bit system.
    EXPECT_LT(SeriesValue(registry.Exposition(), "validator_heap_in_use_bytes"), before + kHeld / 4);
  }
}

}  // namespace
}  // namespace validator::metrics
