#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/records.h"
#include "config/test_support.h"

namespace validator::config {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Restores the process's umask at the end of a test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

const ServerConfig kFixture{{
    {0, "", "http://localhost:40001", "", "", ""},
    {2, "east: 1", "https://h:8443/x", "admin", "123", "0a1b"},
    {-3, "-west", "", "", "", "6a7b"},
}};

constexpr std::string_view kFixtureYaml =
    "Servers:\n"
    "- ID: 0\n"
    "  Name: \"\"\n"
    "  URL: http://localhost:40001\n"
    "  User: \"\"\n"
    "- ID: 2\n"
    "  Name: \"east: 1\"\n"
    "  URL: https://h:8443/x\n"
    "  User: admin\n"
    "  Pass: \"123\"\n"
    "  ObfuscatedPass: 0a1b\n"
    "- ID: -3\n"
    "  Name: -west\n"
    "  URL: \"\"\n"
    "  User: \"\"\n"
    "  ObfuscatedPass: 6a7b\n";

using ServerFileTest = ConfigEnvTest;

TEST_F(ServerFileTest, WritesTheFixtureByteForByte) {
  EXPECT_EQ(ServerConfigYaml(kFixture), kFixtureYaml);
  EXPECT_EQ(ServerConfigYaml(ServerConfig{}), "Servers: []\n");
}

TEST_F(ServerFileTest, NewFileGetsModeLessUmaskAndExistingFileKeepsItsMode) {
  ScopedUmask mask(022);
  const std::string fresh = root_ + "/fresh.yaml";
  ASSERT_TRUE(WriteServerConfig(kFixture, fresh).ok());
  EXPECT_EQ(ReadAll(fresh), kFixtureYaml);
  EXPECT_EQ(ModeOf(fresh), 0644u);

  const std::string existing = root_ + "/existing.yaml";
  WriteFile("existing.yaml", std::string(4096, '#'));  // longer than what replaces it
  ASSERT_EQ(::chmod(existing.c_str(), 0600), 0);
  ASSERT_TRUE(WriteServerConfig(kFixture, existing).ok());
  EXPECT_EQ(ReadAll(existing), kFixtureYaml);
  EXPECT_EQ(ModeOf(existing), 0600u);
}

TEST_F(ServerFileTest, WriteErrorsAreReturned) {
  const std::string path = root_ + "/missing/node_servers.yaml";
  EXPECT_EQ(WriteServerConfig(kFixture, path).Message(), "open " + path + ": no such file or directory");
}

// The fixed path is <exe dir>/../config/node_servers.yaml, which is also the
// first directory searched: what is written is what the next read sees.
TEST_F(ServerFileTest, FixedPathRoundTrip) {
  ::unsetenv("VALIDATOR_CONFIG_PATH");
  std::filesystem::create_directories(root_ + "/config");
  ASSERT_TRUE(WriteServerConfig(kFixture).ok());
  EXPECT_EQ(ReadAll(root_ + "/config/node_servers.yaml"), kFixtureYaml);
  testing::internal::CaptureStderr();
  auto loaded = GetConfig();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->second, kFixture);
}

// Texts that YAML would misread or reject unless quoted come back unchanged.
TEST_F(ServerFileTest, TrickyTextsSurviveWritingAndReading) {
  const std::vector<std::string> texts = {
      "", " lead", "trail ", "a: b", "a:b", "x:", "#x", "x #y", "x#y", "- x", "-", "?", ":", "-x", "true", "No",
      "null", "~", "123", "0777", "1e3", "0x1F", ".5", "1_000", "2024-01-19", "é→ü", "quote\"back\\slash",
      "tab\there", "new\nline", "\r", std::string("nul\0byte", 8), "\x7f", "@at", "%p", "`b", "{x}", "[x]", "*ref",
      "&anc", "!tag", "|", ">", "'single'", "\"double\"", "a,b", "---", "...", "<<", "6a7b", "p@ss w0rd!",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const ServerConfig one{{{1, text, "http://h:1", text, text, ""}}};
    const std::string yaml = ServerConfigYaml(one);
    YAML::Node doc;
    ASSERT_NO_THROW(doc = YAML::Load(yaml)) << yaml;
    const YAML::Node item = doc["Servers"][0];
    EXPECT_EQ(item["Name"].as<std::string>(), text) << yaml;
    EXPECT_EQ(item["User"].as<std::string>(), text) << yaml;
    if (!text.empty()) {
      EXPECT_EQ(item["Pass"].as<std::string>(), text) << yaml;
    }
    ServerConfig back;
    ASSERT_TRUE(DecodeRecord(doc, back).ok());
    EXPECT_EQ(back, one) << yaml;
  }
}

TEST(RedactConfigTest, MasksBothPasswordFormsWithoutTellingTheirLength) {
  const ServerConfig original{{
      {1, "a", "u", "user", "p@ssw0rd", ""},
      {2, "b", "u", "user", "é", "0a1b2c"},
  }};
  const ServerConfig redacted = RedactConfig(original);
  ASSERT_EQ(redacted.Servers.size(), 2u);
  EXPECT_EQ(redacted.Servers[0].Pass, "*****");
  EXPECT_EQ(redacted.Servers[0].ObfuscatedPass, "");
  EXPECT_EQ(redacted.Servers[1].Pass, "*****");
  EXPECT_EQ(redacted.Servers[1].ObfuscatedPass, "*****");
  EXPECT_EQ(redacted.Servers[1].User, "user");
  EXPECT_EQ(original.Servers[0].Pass, "p@ssw0rd");
}

TEST(RedactConfigTest, MasksAPasswordInsideTheURL) {
  const ServerConfig original{{{1, "a", "http://svc:s3cret@host:8080/base", "svc", "", ""}}};
  EXPECT_EQ(RedactConfig(original).Servers[0].URL, "http://svc:xxxxx@host:8080/base");
  EXPECT_EQ(original.Servers[0].URL, "http://svc:s3cret@host:8080/base");
}

}  // namespace
}  // namespace validator::config
