/*
 * Checks the password scrambling functions on their own, then the two commands that apply them to
 * a server file on disk. A command test writes YAML into the fixture's private tree, calls Run,
 * which reads the file and hands it to the command, and compares the printed lines and the file
 * afterwards. Run reads the file afresh, so a second command works on what the first one wrote.
 * The literal scrambled passwords hold for kKey alone and must be worked out again if it changes.
 */
#include "obfuscation/obfuscation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/loader.h"
#include "config/records.h"
#include "config/test_support.h"

namespace validator::obfuscation {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Pw = std::pair<std::string, std::string>;  // Pass, ObfuscatedPass

// The characters themselves are the key bytes, 36 of them, dashes included. The first eight are
// '0' (0x30), so passwords of up to eight bytes are combined with 0x30 throughout; byte 8 meets
// '-' (0x2d) and byte 9 meets '1' (0x31).
constexpr std::string_view kKey = "00000000-1111-2222-3333-444444444444";

TEST(Obfuscation, Passwords) {
  // One byte more than the key holds, so that the last byte has to wrap round to the start of the
  // key.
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
         // The counter is an int because an unsigned char could never reach 256 and the loop would
         // not end. The string includes the zero byte, so the round trip also shows that nothing
         // stops at a terminator.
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
    // IsHex accepts both cases, so lower case needs a check of its own.
    EXPECT_EQ(obfuscated.find_first_of("ABCDEF"), std::string::npos) << c.name << ": " << obfuscated;
    if (!c.obfuscated.empty()) {
      EXPECT_EQ(obfuscated, c.obfuscated) << c.name;
    }
    EXPECT_EQ(DeobfuscatePassword(obfuscated, kKey), c.password) << c.name;
  }
  // The first 36 bytes take 72 digits, so what starts at offset 72 is byte 36 alone: 0x61 ^ 0x30 =
  // 0x51.
  EXPECT_EQ(ObfuscatePassword(longPassword, kKey).substr(72), "51");
}

// The digits 5A give 0x5A ^ 0x30 = 0x6A, the letter j. Rejected input and empty input both give
// the empty password, so a caller that must tell them apart has to ask IsHex.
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

// No key is involved here: the digits are turned straight into bytes. The expected value for 00ff
// is built with an explicit length, since a string made from the bare literal would end at its
// zero byte.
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
  std::string ServerPath() const { return root_ + "/etc/node_servers.yaml"; }

  // Decodes the file through a new loader at each call, so the result reflects what is on disk
  // now. The check is an EXPECT because an ASSERT returns without a value, which does not compile
  // in a function that returns one.
  config::ServerConfig ReadServers() const {
    config::Loader loader = config::InitServerConfig();
    config::ServerConfig servers;
    Error err = config::Decode(loader, servers);
    EXPECT_FALSE(err) << err.Message();
    return servers;
  }

  // A file that cannot be opened reads as empty text, without a failure of its own.
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  using Command = Error (*)(ServerFile, std::string_view, std::ostream&);

  // Reads the server file and runs `command` on it, as the commands do.
  static Error Run(Command command, std::ostream& out) {
    // A read error is returned before the command is called, so nothing is printed and nothing is
    // written in that case.
    Result<ServerFile> file = ReadServerFile();
    if (!file.ok()) return file.error();
    return command(std::move(file).value(), kKey, out);
  }

  // Takes the first server of that name. An unknown name fails the test through ADD_FAILURE, which
  // lets the function go on to return a pair, as FAIL would not.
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
  // Servers without a Pass cost an "[ERR]" line each but do not make the command fail; the
  // returned error stays empty.
  Error err = Run(Obfuscate, out);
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
  // With both keys present Pass wins: the new value comes from "new", and the earlier 5152 is
  // gone.
  EXPECT_EQ(Passwords(written, "both"), Pw("", ObfuscatePassword("new", kKey)));
  EXPECT_EQ(Passwords(written, "garbled"), Pw("", "xyz"));
  std::string text = ReadText(ServerPath());
  EXPECT_THAT(text, Not(HasSubstr("pl41n")));
  EXPECT_THAT(text, Not(HasSubstr("\n  Pass:")));
  EXPECT_THAT(out.str() + text, Not(HasSubstr(kKey)));
}

TEST_F(ObfuscationCommandTest, DeobfuscateRestoresEveryPass) {
  WriteFile("etc/node_servers.yaml", kServers);
  std::ostringstream out;
  Error err = Run(Deobfuscate, out);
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
    Command command;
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
    ASSERT_FALSE(Run(c.command, out));
    EXPECT_EQ(out.str(), "[SKIP] Server (from-file) reads its password from its PassFile: left as it is.\n" +
                             c.plainLine);
    // Both inputs are identical up to the second server, so one original serves as the expected
    // text for either command. Comparing raw text also catches a change in layout that decoding
    // would hide.
    const std::string text = ReadText(ServerPath());
    EXPECT_EQ(text.substr(0, text.find("- ID: 2")), servers.substr(0, servers.find("- ID: 2")));
    EXPECT_NE(text, c.file) << "the other server is changed";
  }
}

TEST_F(ObfuscationCommandTest, RoundTripGivesThePasswordsBack) {
  WriteFile("etc/node_servers.yaml", kServers);
  config::ServerConfig before = ReadServers();
  std::ostringstream out;
  ASSERT_FALSE(Run(Obfuscate, out));
  ASSERT_FALSE(Run(Deobfuscate, out));
  config::ServerConfig after = ReadServers();
  EXPECT_EQ(Passwords(after, "plain"), Passwords(before, "plain"));
  EXPECT_EQ(Passwords(after, "both").first, "new");
}

// The single output line shows that the default list has one server, and the empty parentheses
// that it has no name.
TEST_F(ObfuscationCommandTest, WithoutAServerFileTheDefaultListIsWrittenToTheFixedPath) {
  std::filesystem::create_directories(root_ + "/config");
  std::ostringstream out;
  Error err = Run(Obfuscate, out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.str(),
            "[ERR] Invalid Server Pass for server (). The key `Pass` must be present for obfuscation.\n");
  EXPECT_THAT(ReadText(root_ + "/config/node_servers.yaml"), HasSubstr("http://localhost:40001"));
}

// The ID is not a number, so the list cannot be decoded. The commands take an already decoded
// list, which is why not even an "[ERR]" line appears.
TEST_F(ObfuscationCommandTest, DecodeErrorWritesNothing) {
  WriteFile("etc/node_servers.yaml", "Servers:\n- ID: seven\n  Pass: p\n");
  std::ostringstream out;
  EXPECT_TRUE(Run(Obfuscate, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ReadText(ServerPath()), "Servers:\n- ID: seven\n  Pass: p\n");
}

// A file that is there but holds no list of servers is never replaced by
// the default list: reading it fails with the place and the reason, and
// nothing is written.
TEST_F(ObfuscationCommandTest, AServerFileWithoutAServersListIsLeftAsItIs) {
  // Places are line and column, both counted from 1. In the parse error 3:10 is the second colon
  // of "  Pass: a: b"; in "Servers: east" 1:10 is the first letter of the value. A file that holds
  // nothing has a line only.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after "<file>:"
  } cases[] = {
      {"list at the top", "# the servers\n- ID: 1\n  Name: a\n  Pass: p\n",
       "2:1: the top level is a list, not a map with the key Servers"},
      {"empty file", "", "1: the file holds nothing, no Servers list"},
      {"comments only", "# none yet\n", "1: the file holds nothing, no Servers list"},
      {"parse error", "Servers:\n- ID: 1\n  Pass: a: b\n", "3:10: cannot be parsed: illegal map value"},
      {"Servers is a map", "Servers:\n  ID: 1\n  Pass: p\n", "2:3: Servers is a map, not a list of servers"},
      {"Servers is a text", "Servers: east\n", "1:10: Servers is a text, not a list of servers"},
      {"Servers is empty", "Servers:\n", "1:1: Servers is empty, not a list of servers"},
      {"no key Servers", "Server:\n- ID: 1\n", "1:1: the file has no key Servers, so no Servers list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("etc/node_servers.yaml", c.text);
    Result<ServerFile> file = ReadServerFile();
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().Message(), ServerPath() + ":" + c.error);
    EXPECT_EQ(ReadText(ServerPath()), c.text);
  }
  // The same list under its key is read.
  WriteFile("etc/node_servers.yaml", "servers:\n- ID: 1\n  Name: a\n  Pass: p\n");
  // The key is in lower case here and is still accepted, whereas "Server" above was a different
  // key.
  Result<ServerFile> file = ReadServerFile();
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_EQ(file->servers.Servers.size(), 1u);
}

// Obfuscating and deobfuscating gives the file back byte for byte: each value
// keeps its quoting, and a value that a YAML reader would take for a number
// when written plain is text to any reader.
TEST_F(ObfuscationCommandTest, QuotingSurvivesTheRoundTrip) {
  // Under kKey: "abc" is 515253 and "007" is 000007, digits alone.
  struct Case {
    const char* name;
    std::string pass;        // the value as written after "Pass: "
    std::string obfuscated;  // after "ObfuscatedPass: "
    std::string back;        // after "Pass: " once deobfuscated; empty: `pass`
  } cases[] = {
      {"plain, digits when obfuscated", "abc", "!!str 515253", ""},
      {"double quotes", "\"abc\"", "\"515253\"", ""},
      {"single quotes", "'abc'", "'515253'", ""},
      {"digits quoted", "\"007\"", "\"000007\"", ""},
      {"digits written plain", "007", "!!str 000007", "\"007\""},
      {"plain with letters", "zz", "4a4a", ""},
      {"beyond ASCII", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 x\"", "\"f399d2b29cc0afa8ad1149\"", ""},
      {"quote in single quotes", "'it''s'", "'59441743'", ""},
      {"escape in double quotes", "\"tab\\there\"", "\"4451523958554255\"", ""},
  };
  // Scrambling works on the decoded value, not on its spelling in the file. 'it''s' is four bytes,
  // hence the eight digits 59441743, and the escape \t is the one byte 0x09, which becomes 39 and
  // must be escaped again on the way back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing comment and the User line after the password are there to show that the text
    // around it survives.
    const std::string head = "Servers:\n- ID: 1\n  Name: a  # east\n  ";
    WriteFile("etc/node_servers.yaml", head + "Pass: " + c.pass + "\n  User: u\n");
    std::ostringstream out;
    ASSERT_FALSE(Run(Obfuscate, out));
    EXPECT_EQ(ReadText(ServerPath()), head + "ObfuscatedPass: " + c.obfuscated + "\n  User: u\n");
    // Every YAML reader takes it for the text it is.
    const YAML::Node value = YAML::LoadFile(ServerPath())["Servers"][0]["ObfuscatedPass"];
    // yaml-cpp gives the tag "?" to a plain scalar without a tag, so quoted and !!str values pass
    // by their tag. A plain one such as 4a4a passes only if YamlScalar gives it back unchanged.
    EXPECT_TRUE(value.Tag() != "?" || config::YamlScalar(value.Scalar()) == value.Scalar()) << value.Tag();
    ASSERT_FALSE(Run(Deobfuscate, out));
    // Only the unquoted 007 comes back spelled differently: it returns in quotes, because written
    // plain it could be read as a number.
    EXPECT_EQ(ReadText(ServerPath()), head + "Pass: " + (c.back.empty() ? c.pass : c.back) + "\n  User: u\n");
  }
}

TEST_F(ObfuscationCommandTest, WriteErrorIsReturnedAfterTheLines) {
  // The fixed path's directory is a plain file: the write must fail.
  WriteFile("config", "");
  std::ostringstream out;
  // There is no server file here, so the list goes to the fixed path and the write fails. The
  // lines are already printed by then: an "[OK]" or "[ERR]" line does not prove that the file was
  // written.
  Error err = Run(Deobfuscate, out);
  EXPECT_TRUE(err);
  EXPECT_THAT(out.str(), HasSubstr("[ERR] Invalid Obfuscated Server Pass for server ()."));
}

}  // namespace
}  // namespace validator::obfuscation
