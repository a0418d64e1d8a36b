#include "script/script_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "util/testing/temp_dir.h"

namespace validator::script {
namespace {

// A reload takes a script only once two reads agree: a file that is being
// written all the while is refused, one that stands still is read.
TEST(ScriptSourceTest, AReloadReadsOnlyAFileThatStoodStill) {
  testing::TempDir dir;
  const std::string path = dir.Write("policy.lua", "update_status('ok', 0)\n");
  Result<std::string> still = ReadSettledFile(path);
  ASSERT_TRUE(still.ok()) << still.error().Message();
  EXPECT_EQ(*still, "update_status('ok', 0)\n");

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (long i = 0; !done.load(); ++i) std::ofstream(path, std::ios::trunc) << "-- version " << i << "\n";
  });
  Result<std::string> moving = ReadSettledFile(path);
  done = true;
  writer.join();
  ASSERT_FALSE(moving.ok());
  EXPECT_EQ(moving.error().Message(), "read " + path +
                                          ": the file kept changing while it was read; write the new script beside "
                                          "it and rename it into place");
}

}  // namespace
}  // namespace validator::script
