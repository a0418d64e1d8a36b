/*
 * Exercises the file functions against real files in a temporary directory, and the descriptor
 * owner against /dev/null. Contents must survive a write and a read, failures must give exact
 * message texts, and a descriptor must be closed once its last owner is gone.
 */
#include "util/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/testing/temp_dir.h"

namespace validator {
namespace {

TEST(PosixTest, WriteThenReadRoundTripsAnySize) {
  testing::TempDir dir;
  // 65536 fills ReadFile's buffer exactly once; 200001 takes at least four reads, as three full
  // buffers hold only 196608 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{200001}}) {
    std::string data(size, '\0');
    // Since 7 is odd, the pattern meets all 256 byte values before repeating, NUL and bytes above
    // 0x7F included.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    const std::string path = dir.path() + "/f";
    ASSERT_FALSE(WriteFile(path, data));
    auto read = ReadFile(path);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_EQ(*read, data) << size;
  }
}

TEST(PosixTest, ErrorsNameTheFileAndTheReason) {
  testing::TempDir dir;
  EXPECT_EQ(ReadFile(dir.path() + "/missing").error().Message(),
            "open " + dir.path() + "/missing: No such file or directory");
  EXPECT_EQ(ReadFile(dir.path()).error().Message(), "read " + dir.path() + ": not a regular file");
  EXPECT_EQ(WriteFile(dir.path() + "/no/such/dir", "x").Message(),
            "open " + dir.path() + "/no/such/dir: No such file or directory");
  EXPECT_EQ(PosixError("connect", ECONNREFUSED).Message(), "connect: Connection refused");
  EXPECT_EQ(ResolverErrorText(EAI_SYSTEM, ENOENT), "No such file or directory");
  EXPECT_EQ(ResolverErrorText(EAI_NONAME, 0), ::gai_strerror(EAI_NONAME));
}

TEST(PosixTest, UniqueFdClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when its owner went
}

}  // namespace
}  // namespace validator
