// Secrets handed over as files: a server's PassFile, KEDRA_<KEY>_FILE and
// $CREDENTIALS_DIRECTORY.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/loader.h"
#include "config/test_support.h"

namespace validator::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SecretFileTest : public ConfigEnvTest {
 protected:
  // "@" in `text` stands for the temporary root.
  std::string WithRoot(std::string text) const {
    if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, root_);
    return text;
  }

  // GetConfig with its log lines out of the way.
  static Result<std::pair<Config, ServerConfig>> Load() {
    ::testing::internal::CaptureStderr();
    auto loaded = GetConfig();
    ::testing::internal::GetCapturedStderr();
    return loaded;
  }
};

TEST_F(SecretFileTest, OneFinalLineBreakIsNotPartOfTheSecret) {
  const std::map<std::string, std::string> cases = {
      {"s3cret", "s3cret"},
      {"s3cret\n", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},
      {"two\nlines\n", "two\nlines"},
      {"s3cret\r", "s3cret\r"},
      {" spaced \n", " spaced "},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(content));
    WriteFile("secret", content);
    Result<std::string> read = ReadSecretFile(root_ + "/secret");
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_EQ(*read, want);
  }
}

// Relative names are looked for in $CREDENTIALS_DIRECTORY when it is set,
// otherwise in the working directory; absolute names where they say.
TEST_F(SecretFileTest, WhereASecretFileIsLookedFor) {
  WriteFile("creds/east.pass", "in-credentials\n");
  WriteFile("work/east.pass", "in-working-directory\n");
  WriteFile("etc/east.pass", "absolute\n");
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> credentials;  // $CREDENTIALS_DIRECTORY
    std::string want;                        // the secret, or "error: " and a part of the message
  };
  const std::vector<Case> cases = {
      {"relative, in the credentials directory", "east.pass", "@/creds", "in-credentials"},
      {"credentials directory with a trailing slash", "east.pass", "@/creds/", "in-credentials"},
      {"relative, no credentials directory", "east.pass", std::nullopt, "in-working-directory"},
      {"an empty credentials directory counts as none", "east.pass", "", "in-working-directory"},
      {"absolute, with a credentials directory", "@/etc/east.pass", "@/creds", "absolute"},
      {"missing in the credentials directory", "west.pass", "@/creds",
       "error: open @/creds/west.pass: No such file or directory"},
      {"missing, relative, without a credentials directory", "west.pass", std::nullopt,
       "error: open west.pass: No such file or directory (a relative name is looked for in $CREDENTIALS_DIRECTORY, "
       "which is not set here)"},
      {"a directory", "@/creds", std::nullopt, "error: read @/creds: not a regular file"},
  };
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir((root_ + "/work").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.credentials) {
      SetEnv(kCredentialsDirectoryVariable, WithRoot(*c.credentials));
    } else {
      ::unsetenv(kCredentialsDirectoryVariable);
    }
    Result<std::string> read = ReadSecretFile(WithRoot(c.file));
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().Message(), WithRoot(c.want.substr(7)));
    } else {
      ASSERT_TRUE(read.ok()) << read.error().Message();
      EXPECT_EQ(*read, c.want);
    }
  }
  ASSERT_EQ(::chdir(old), 0);
}

// KEDRA_<KEY>_FILE hands over each setting that carries a secret; the
// variable itself still comes first, and other settings have no such form.
TEST_F(SecretFileTest, SecretSettingsFromFiles) {
  constexpr const char* kKey = "0f0e0d0c-0b0a-4908-8706-050403020100";
  WriteFile("creds/obfuscation.key", std::string(kKey) + "\n");
  WriteFile("creds/proxy", "http://user:pr0xy@proxy:3128\r\n");
  WriteFile("creds/empty", "");
  WriteFile("creds/script", "/elsewhere.lua\n");
  WriteFile("etc/validator.yaml", "Proxy: http://from-the-file:3128\n");
  SetEnv(kCredentialsDirectoryVariable, root_ + "/creds");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string key;
    std::string want;
    std::string origin;  // the variable OriginOf names; empty: the file or the default
  };
  const std::vector<Case> cases = {
      {"the key from a file", {{"KEDRA_OBFUSCATIONKEY_FILE", "obfuscation.key"}}, "ObfuscationKey", kKey,
       "KEDRA_OBFUSCATIONKEY_FILE"},
      {"an absolute name", {{"KEDRA_OBFUSCATIONKEY_FILE", "@/creds/obfuscation.key"}}, "ObfuscationKey", kKey,
       "KEDRA_OBFUSCATIONKEY_FILE"},
      {"the proxy from a file, over the configuration file", {{"KEDRA_PROXY_FILE", "proxy"}}, "Proxy",
       "http://user:pr0xy@proxy:3128", "KEDRA_PROXY_FILE"},
      {"the variable comes first",
       {{"KEDRA_PROXY_FILE", "proxy"}, {"KEDRA_PROXY", "http://direct:1"}},
       "Proxy",
       "http://direct:1",
       "KEDRA_PROXY"},
      {"an empty file is no value", {{"KEDRA_PROXY_FILE", "empty"}}, "Proxy", "http://from-the-file:3128", ""},
      {"an empty variable names no file", {{"KEDRA_PROXY_FILE", ""}}, "Proxy", "http://from-the-file:3128", ""},
      {"no such form for a setting without a secret", {{"KEDRA_LUAFILEPATH_FILE", "script"}}, "LuaFilePath", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.env) SetEnv(name, WithRoot(value));
    const Loader loader = InitConfig();
    EXPECT_FALSE(loader.SecretFileError()) << loader.SecretFileError().Message();
    EXPECT_EQ(loader.GetString(c.key), c.want);
    const Origin origin = loader.OriginOf(c.key);
    EXPECT_EQ(origin.layer == Origin::Layer::kEnvironment ? origin.name : "", c.origin);
    auto loaded = Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    for (const auto& [name, value] : c.env) ::unsetenv(name.c_str());
  }
}

// A file that cannot be read stops GetConfig, naming the variable and the
// setting; what the loader says about the files never holds a secret.
TEST_F(SecretFileTest, AnUnreadableSecretFileIsAnErrorThatNamesTheSetting) {
  SetEnv("KEDRA_PROXY_FILE", root_ + "/missing");
  const Loader loader = InitConfig();
  ASSERT_TRUE(loader.SecretFileError());
  EXPECT_EQ(loader.SecretFileError().Message(),
            "KEDRA_PROXY_FILE: Proxy cannot be read: open " + root_ + "/missing: No such file or directory");
  auto loaded = Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Message(), loader.SecretFileError().Message());

  bool said = false;
  for (const Diagnostic& d : loader.Diagnostics()) {
    if (d.file == "KEDRA_PROXY_FILE") said = d.unreadable && d.severity == Diagnostic::Severity::kError;
  }
  EXPECT_TRUE(said) << "`check` and the start of a run learn of it from the diagnostics";
}

TEST_F(SecretFileTest, SecretsFromFilesAreMaskedAmongTheSettings) {
  WriteFile("creds/key", "0f0e0d0c-0b0a-4908-8706-050403020100\n");
  WriteFile("creds/proxy", "http://user:pr0xy@proxy:3128\n");
  SetEnv("KEDRA_OBFUSCATIONKEY_FILE", root_ + "/creds/key");
  SetEnv("KEDRA_PROXY_FILE", root_ + "/creds/proxy");
  const std::string text = AllSettingsText(InitConfig());
  EXPECT_THAT(text, HasSubstr("obfuscationkey:*****"));
  EXPECT_THAT(text, HasSubstr("proxy:http://user:*****@proxy:3128"));
  EXPECT_THAT(text, Not(HasSubstr("0f0e0d0c")));
  EXPECT_THAT(text, Not(HasSubstr("pr0xy")));
}

TEST_F(SecretFileTest, ThePrivateKeyFileIsLookedForInTheCredentialsDirectory) {
  struct Case {
    std::string keyFile;
    std::optional<std::string> credentials;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"client.pem", "/run/credentials/kedra-validator.service", "/run/credentials/kedra-validator.service/client.pem"},
      {"client.pem", std::nullopt, "client.pem"},
      {"/etc/kedra/client.pem", "/run/credentials/kedra-validator.service", "/etc/kedra/client.pem"},
      {"", "/run/credentials/kedra-validator.service", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyFile);
    if (c.credentials) {
      SetEnv(kCredentialsDirectoryVariable, *c.credentials);
    } else {
      ::unsetenv(kCredentialsDirectoryVariable);
    }
    SetEnv("KEDRA_DROPWELLAPICLIENTPRIVATEKEYFILE", c.keyFile);
    auto loaded = Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_EQ(loaded->first.DropwellAPIClientPrivateKeyFile, c.want);
  }
}

TEST_F(SecretFileTest, PassFilesGiveTheServersTheirPasswords) {
  WriteFile("creds/east.pass", "e4st\r\n");
  WriteFile("etc/west.pass", "w3st\n");
  SetEnv(kCredentialsDirectoryVariable, root_ + "/creds");
  WriteFile("etc/node_servers.yaml", "Servers:\n"
                                     "- Name: east\n  URL: http://e:1\n  User: u\n  PassFile: east.pass\n"
                                     "- Name: west\n  URL: http://w:1\n  User: u\n  PassFile: " + root_ +
                                     "/etc/west.pass\n  Pass: stale\n"
                                     "- Name: plain\n  URL: http://p:1\n  User: u\n  Pass: pl41n\n");
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ServerConfig servers = loaded->second;
  EXPECT_EQ(servers.Servers[0].Pass, "") << "GetConfig reads no PassFile";
  ASSERT_FALSE(ReadPassFiles(servers));
  std::vector<std::string> passwords;
  for (const Server& s : servers.Servers) passwords.push_back(s.Pass);
  EXPECT_EQ(passwords, (std::vector<std::string>{"e4st", "w3st", "pl41n"}));
  // The file name is kept: it is what a rewritten server file holds.
  EXPECT_EQ(servers.Servers[0].PassFile, "east.pass");
  EXPECT_THAT(ServerConfigYaml(loaded->second), HasSubstr("  PassFile: east.pass\n"));

  servers.Servers[1].PassFile = "gone.pass";
  const Error err = ReadPassFiles(servers);
  EXPECT_EQ(err.Message(),
            "PassFile of server (west) cannot be read: open " + root_ + "/creds/gone.pass: No such file or directory");
}

TEST_F(SecretFileTest, PassFileIsAKnownKeyOfAServer) {
  WriteFile("etc/node_servers.yaml", "Servers:\n- Name: east\n  URL: http://e:1\n  passfile: east.pass\n");
  const Loader loader = InitServerConfig();
  EXPECT_THAT(loader.Diagnostics(), ::testing::IsEmpty());
  ServerConfig servers;
  ASSERT_FALSE(Decode(loader, servers));
  EXPECT_EQ(servers.Servers[0].PassFile, "east.pass");
}

}  // namespace
}  // namespace validator::config
