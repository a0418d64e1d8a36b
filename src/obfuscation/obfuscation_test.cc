#include "obfuscation/obfuscation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/loader.h"
#include "config/test_support.h"

namespace validator::obfuscation {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Pw = std::pair<std::string, std::string>;  // Pass, ObfuscatedPass

constexpr std::string_view kKey = "00000000-1111-2222-3333-444444444444";

TEST(Obfuscation, Passwords) {
  const std::string longPassword(37, 'a');
  struct Case {
    const char* name;
    std::string password;
    std::string obfuscated;  // empty: only the round trip is checked
  } cases[] = {
      // 'a' ^ '0' = 0x51, 'b' ^ '0' = 0x52, 'c' ^ '0' = 0x53
      {"three letters", "abc", "515253"},
      {"multi-byte character", "\xc3\xa9", "f399"},  // é: two bytes, four digits
      {"empty", "", ""},
      // Byte 36 uses key byte 0 again: 'a' ^ '0'.
      {"longer than the key", longPassword, ""},
      {"every byte value",
       [] {
         std::string all;
         for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
         return all;
       }(),
       ""},
  };
  for (const Case& c : cases) {
    std::string obfuscated = ObfuscatePassword(c.password, kKey);
    EXPECT_EQ(obfuscated.size(), 2 * c.password.size()) << c.name;
    EXPECT_TRUE(IsHex(obfuscated)) << c.name;
    EXPECT_EQ(obfuscated.find_first_of("ABCDEF"), std::string::npos) << c.name << ": " << obfuscated;
    if (!c.obfuscated.empty()) {
      EXPECT_EQ(obfuscated, c.obfuscated) << c.name;
    }
    EXPECT_EQ(DeobfuscatePassword(obfuscated, kKey), c.password) << c.name;
  }
  EXPECT_EQ(ObfuscatePassword(longPassword, kKey).substr(72), "51");
}

TEST(Obfuscation, DeobfuscationReadsAnyCaseAndRejectsWhatIsNotHex) {
  struct Case {
    const char* obfuscated;
    std::string password;
  } cases[] = {
      {"515253", "abc"}, {"51525A", "ab\x6a"},  // upper-case digit
      {"5152", "ab"},    {"51525", ""},         // odd length
      {"5152zz", ""},                           // not a digit
      {"0x5152", ""},    {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DeobfuscatePassword(c.obfuscated, kKey), c.password) << c.obfuscated;
}

TEST(Obfuscation, HexToString) {
  struct Case {
    const char* hex;
    std::string bytes;
  } cases[] = {
      {"", ""},  {"4a", "J"}, {"4A", "J"}, {"00ff", std::string("\x00\xff", 2)},
      {"4", ""}, {"4g", ""},  {" 4a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HexToString(c.hex), c.bytes) << c.hex;
}

// The commands, on a server file in a private configuration tree.
class ObfuscationCommandTest : public config::ConfigEnvTest {
 protected:
  std::string ServerFile() const { return root_ + "/etc/node_servers.yaml"; }

  config::ServerConfig ReadServers() const {
    config::Loader loader = config::InitServerConfig();
    config::ServerConfig servers;
    Error err = config::Decode(loader, servers);
    EXPECT_FALSE(err) << err.Message();
    return servers;
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static Pw Passwords(const config::ServerConfig& servers, const std::string& name) {
    for (const config::Server& s : servers.Servers) {
      if (s.Name == name) return {s.Pass, s.ObfuscatedPass};
    }
    ADD_FAILURE() << "no server " << name;
    return {};
  }
};

const std::string kServers = R"(Servers:
- ID: 1
  Name: plain
  URL: http://localhost:1
  User: u
  Pass: pl41n
- ID: 2
  Name: hidden
  URL: http://localhost:2
  User: u
  ObfuscatedPass: "515253"
- ID: 3
  Name: both
  URL: http://localhost:3
  Pass: new
  ObfuscatedPass: "5152"
- ID: 4
  Name: neither
  URL: http://localhost:4
- ID: 5
  Name: garbled
  URL: http://localhost:5
  ObfuscatedPass: xyz
)";

TEST_F(ObfuscationCommandTest, ObfuscateReplacesEveryPass) {
  WriteFile("etc/node_servers.yaml", kServers);
  std::ostringstream out;
  Error err = Obfuscate(kKey, out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(
      out.str(),
      "[OK] Obfuscated Server Pass for server (plain).\n"
      "[ERR] Invalid Server Pass for server (hidden). The key `Pass` must be present for obfuscation.\n"
      "[OK] Obfuscated Server Pass for server (both).\n"
      "[ERR] Invalid Server Pass for server (neither). The key `Pass` must be present for obfuscation.\n"
      "[ERR] Invalid Server Pass for server (garbled). The key `Pass` must be present for obfuscation.\n");

  config::ServerConfig written = ReadServers();
  ASSERT_EQ(written.Servers.size(), 5u);
  EXPECT_EQ(Passwords(written, "plain"), Pw("", ObfuscatePassword("pl41n", kKey)));
  EXPECT_EQ(Passwords(written, "hidden"), Pw("", "515253"));
  EXPECT_EQ(Passwords(written, "both"), Pw("", ObfuscatePassword("new", kKey)));
  EXPECT_EQ(Passwords(written, "garbled"), Pw("", "xyz"));
  std::string text = ReadText(ServerFile());
  EXPECT_THAT(text, Not(HasSubstr("pl41n")));
  EXPECT_THAT(text, Not(HasSubstr("\n  Pass:")));
  EXPECT_THAT(out.str() + text, Not(HasSubstr(kKey)));
}

TEST_F(ObfuscationCommandTest, DeobfuscateRestoresEveryPass) {
  WriteFile("etc/node_servers.yaml", kServers);
  std::ostringstream out;
  Error err = Deobfuscate(kKey, out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(
      out.str(),
      "[ERR] Invalid Obfuscated Server Pass for server (plain). The key `ObfuscatedPass` must be present.\n"
      "[OK] Deobfuscated Server Pass for server (hidden).\n"
      "[OK] Deobfuscated Server Pass for server (both).\n"
      "[ERR] Invalid Obfuscated Server Pass for server (neither). The key `ObfuscatedPass` must be present.\n"
      "[ERR] Invalid Obfuscated Server Pass for server (garbled). The key `ObfuscatedPass` must hold "
      "hexadecimal digits.\n");

  config::ServerConfig written = ReadServers();
  EXPECT_EQ(Passwords(written, "plain"), Pw("pl41n", ""));
  EXPECT_EQ(Passwords(written, "hidden"), Pw("abc", ""));
  EXPECT_EQ(Passwords(written, "both"), Pw("ab", ""));
  // Kept as it was, not turned into an empty password.
  EXPECT_EQ(Passwords(written, "garbled"), Pw("", "xyz"));
}

// A server that reads its password from a file keeps its entry, whatever
// other password keys it holds; the one beside it is changed as usual.
TEST_F(ObfuscationCommandTest, ServersWithAPassFileAreLeftAlone) {
  const std::string servers = R"(Servers:
- ID: 1
  Name: from-file
  URL: http://localhost:1
  User: u
  PassFile: east.pass
  Pass: stale
- ID: 2
  Name: plain
  URL: http://localhost:2
  User: u
  Pass: pl41n
)";
  const std::string obfuscatedPlain = ObfuscatePassword("pl41n", kKey);
  struct Case {
    const char* name;
    Error (*command)(std::string_view, std::ostream&);
    std::string file;
    std::string plainLine;  // what the command prints for the other server
  } cases[] = {
      {"obfuscate", Obfuscate, servers, "[OK] Obfuscated Server Pass for server (plain).\n"},
      {"deobfuscate", Deobfuscate, std::string(servers).replace(servers.find("Pass: pl41n"), 11,
                                                                 "ObfuscatedPass: " + obfuscatedPlain),
       "[OK] Deobfuscated Server Pass for server (plain).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("etc/node_servers.yaml", c.file);
    std::ostringstream out;
    ASSERT_FALSE(c.command(kKey, out));
    EXPECT_EQ(out.str(), "[SKIP] Server (from-file) reads its password from its PassFile: left as it is.\n" +
                             c.plainLine);
    const std::string text = ReadText(ServerFile());
    EXPECT_EQ(text.substr(0, text.find("- ID: 2")), servers.substr(0, servers.find("- ID: 2")));
    EXPECT_NE(text, c.file) << "the other server is changed";
  }
}

TEST_F(ObfuscationCommandTest, RoundTripGivesThePasswordsBack) {
  WriteFile("etc/node_servers.yaml", kServers);
  config::ServerConfig before = ReadServers();
  std::ostringstream out;
  ASSERT_FALSE(Obfuscate(kKey, out));
  ASSERT_FALSE(Deobfuscate(kKey, out));
  config::ServerConfig after = ReadServers();
  EXPECT_EQ(Passwords(after, "plain"), Passwords(before, "plain"));
  EXPECT_EQ(Passwords(after, "both").first, "new");
}

TEST_F(ObfuscationCommandTest, WithoutAServerFileTheDefaultListIsWrittenToTheFixedPath) {
  std::filesystem::create_directories(root_ + "/config");
  std::ostringstream out;
  Error err = Obfuscate(kKey, out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.str(),
            "[ERR] Invalid Server Pass for server (). The key `Pass` must be present for obfuscation.\n");
  EXPECT_THAT(ReadText(root_ + "/config/node_servers.yaml"), HasSubstr("http://localhost:40001"));
}

TEST_F(ObfuscationCommandTest, DecodeErrorWritesNothing) {
  WriteFile("etc/node_servers.yaml", "Servers:\n- ID: seven\n  Pass: p\n");
  std::ostringstream out;
  EXPECT_TRUE(Obfuscate(kKey, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ReadText(ServerFile()), "Servers:\n- ID: seven\n  Pass: p\n");
}

TEST_F(ObfuscationCommandTest, WriteErrorIsReturnedAfterTheLines) {
  // The fixed path's directory is a plain file: the write must fail.
  WriteFile("config", "");
  std::ostringstream out;
  Error err = Deobfuscate(kKey, out);
  EXPECT_TRUE(err);
  EXPECT_THAT(out.str(), HasSubstr("[ERR] Invalid Obfuscated Server Pass for server ()."));
}

}  // namespace
}  // namespace validator::obfuscation
