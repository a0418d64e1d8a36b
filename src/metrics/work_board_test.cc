#include "metrics/work_board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace validator::metrics {
namespace {

using ::testing::HasSubstr;

// A worker through one file: its row shows the file, the bytes reported and
// the wait of the moment; marks nest and restore; only the scanner's waits
// add to the file's scanner time.
TEST(WorkBoardTest, AWorkersRowFollowsItsFileAndItsWaits) {
  WorkBoard board({"server-0", "server-1"});
  WorkBoard::Slot& slot = board.Join(0);
  board.Join(1);
  WaitMark::SetThreadSlot(&slot);
  EXPECT_EQ(board.InProgress(), 0u);

  slot.Begin("17", "/data/big.bin", "server-1");
  slot.Progress(1048576);
  auto row = [&] { return nlohmann::json::parse(board.Json(0))["workers"][0]; };
  EXPECT_EQ(board.InProgress(), 1u);
  EXPECT_EQ(row()["file_id"], "17");
  EXPECT_EQ(row()["path"], "/data/big.bin");
  EXPECT_EQ(row()["server"], "server-1");
  EXPECT_EQ(row()["bytes_reported"], 1048576);
  EXPECT_EQ(row()["waits_on"], "script");
  {
    const WaitMark scanning(Wait::kScanner);
    EXPECT_EQ(row()["waits_on"], "scanner");
    {
      const WaitMark querying(Wait::kSql);
      EXPECT_EQ(row()["waits_on"], "sql");
    }
    EXPECT_EQ(row()["waits_on"], "scanner");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(row()["waits_on"], "script");
  // The mark that begins and ends in separate calls, as a Lua module uses it.
  EXPECT_EQ(WaitMark::Mark(Wait::kScanner), Wait::kScript);
  EXPECT_EQ(WaitMark::Mark(Wait::kScript), Wait::kScanner);

  const nlohmann::json idle = nlohmann::json::parse(board.Json(0))["workers"][1];
  EXPECT_EQ(idle, (nlohmann::json{{"worker", 1}, {"busy", false}}));
  EXPECT_GE(slot.End(), 0.002);
  EXPECT_EQ(board.InProgress(), 0u);

  // The next file starts with no scanner time; an SQL wait adds none.
  slot.Begin("18", "/data/small.txt", "server-0");
  { const WaitMark querying(Wait::kSql); }
  EXPECT_EQ(slot.End(), 0);
  WaitMark::SetThreadSlot(nullptr);
}

// A thread that is no worker's (a poller, a test's own) marks nothing.
TEST(WorkBoardTest, MarksOnAThreadWithoutAWorkerDoNothing) {
  WorkBoard board({});
  WorkBoard::Slot& slot = board.Join(0);
  slot.Begin("1", "/a", "s");
  std::thread([] {
    const WaitMark scanning(Wait::kScanner);
    EXPECT_EQ(WaitMark::Mark(Wait::kSql), Wait::kScript);
  }).join();
  EXPECT_EQ(nlohmann::json::parse(board.Json(0))["workers"][0]["waits_on"], "script");
  EXPECT_EQ(slot.End(), 0);
}

// A server's row: the last poll and report, their time, and the failures in
// a row, which an answer ends; a position out of range changes nothing.
TEST(WorkBoardTest, AServersRowCountsItsFailuresInARow) {
  WorkBoard board({"server-0"});
  auto server = [&](double now) { return nlohmann::json::parse(board.Json(now))["servers"][0]; };
  EXPECT_EQ(server(100), (nlohmann::json{{"server", "server-0"}, {"last_poll", nullptr}, {"last_report", nullptr}}));
  board.Polled(0, false, 0.25, 100);
  board.Polled(0, false, 0.5, 101);
  board.Polled(5, true, 1, 101);
  board.Reported(0, true, 0.125, 102);
  EXPECT_EQ(server(103)["last_poll"],
            (nlohmann::json{{"ok", false}, {"seconds_ago", 2.0}, {"took_seconds", 0.5}, {"failing_in_a_row", 2}}));
  EXPECT_EQ(server(103)["last_report"]["failing_in_a_row"], 0);
  EXPECT_EQ(server(103)["last_report"]["took_seconds"], 0.125);
  board.Polled(0, true, 0.125, 104);
  EXPECT_EQ(server(104)["last_poll"]["failing_in_a_row"], 0);
  EXPECT_EQ(server(104)["last_poll"]["ok"], true);
}

// The text form: two tables with their headers, a busy row, an idle one, and
// a server never asked yet.
TEST(WorkBoardTest, TheTextFormIsTwoAlignedTables) {
  WorkBoard board({"server-0", "a-longer-name"});
  board.Join(0).Begin("209ca322", "/srv/in/report.pdf", "server-0");
  board.Join(1);
  board.Polled(0, true, 0.004, 1000);
  const std::string text = board.Text(1002);
  EXPECT_THAT(text, HasSubstr("WORKER  FILE      SERVER    ELAPSED  BYTES  WAITS ON    PATH\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex("\n0       209ca322  server-0  [0-9]+ms +0      script [0-9]+ms +"
                                             "/srv/in/report.pdf\n"));
  EXPECT_THAT(text, HasSubstr("\n1       -         -         -        -      idle\n"));
  EXPECT_THAT(text, HasSubstr("SERVER         LAST POLL"));
  EXPECT_THAT(text, HasSubstr("server-0       2.0s ago, ok  4ms   0        never"));
  EXPECT_THAT(text, HasSubstr("a-longer-name  never"));
}

}  // namespace
}  // namespace validator::metrics
