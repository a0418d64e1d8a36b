#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "config/loader.h"
#include "config/test_support.h"

namespace validator::config {
namespace {

class GetConfigTest : public ConfigEnvTest {
 protected:
  // GetConfig with its log lines kept in logged_.
  Result<std::pair<Config, ServerConfig>> Load() {
    testing::internal::CaptureStderr();
    auto loaded = GetConfig();
    logged_ = testing::internal::GetCapturedStderr();
    return loaded;
  }
  std::string logged_;
};

TEST_F(GetConfigTest, DefaultsWhenNoFileExists) {
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  Config want;
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  want.ValidatorID = host;
  EXPECT_EQ(loaded->first, want);
  ASSERT_EQ(loaded->second.Servers.size(), 1u);
  Server local;
  local.URL = "http://localhost:40001";
  EXPECT_EQ(loaded->second.Servers[0], local);
}

TEST_F(GetConfigTest, LenientDecoding) {
  WriteFile("etc/validator.yaml",
            "MaxRoutines: \"7\"\n"
            "Debug: \"true\"\n"
            "Insecure: 1\n"
            "FileWait: 3.0\n"
            "LuaFilePath: 42\n"
            "Dropwell: off\n"
            "Unknown: x\n"  // a key with no field is ignored by the decoding
            "RootCertificatePaths:\n  - /etc/a.pem\n");
  SetEnv("KEDRA_ROOTCERTIFICATEPATHS", "/x/a.pem,/x/b.pem");
  SetEnv("KEDRA_LOGCONFIGCOMPRESS", "f");
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  const Config& c = loaded->first;
  EXPECT_EQ(c.MaxRoutines, 7);
  EXPECT_TRUE(c.Debug);
  EXPECT_TRUE(c.Insecure);
  EXPECT_EQ(c.FileWait, 3);
  EXPECT_EQ(c.LuaFilePath, "42");
  EXPECT_FALSE(c.LogConfigCompress);
  EXPECT_FALSE(c.Dropwell);
  EXPECT_EQ(c.RootCertificatePaths, (std::vector<std::string>{"/x/a.pem", "/x/b.pem"}));
}

TEST_F(GetConfigTest, DecodeErrorsNameTheField) {
  struct Case {
    std::string file, text, envName, envValue, want;
  };
  const std::vector<Case> cases = {
      {"validator.yaml", "MaxRoutines: seven\n", "", "", "decoding 'MaxRoutines': cannot parse 'seven' as int"},
      {"validator.yaml", "Debug: maybe\nLuaFilePath: [a]\n", "", "",
       "decoding 'Debug': cannot parse 'maybe' as bool; decoding 'LuaFilePath': cannot parse a list as text"},
      {"", "", "KEDRA_UPDATEBATCHSIZE", "many", "decoding 'UpdateBatchSize': cannot parse 'many' as int"},
      {"node_servers.yaml", "Servers:\n- ID: x\n", "", "", "decoding 'Servers[0].ID': cannot parse 'x' as int"},
      // The list of servers cannot be set item by item from the environment.
      {"", "", "KEDRA_SERVERS", "http://a", "decoding 'Servers': expected a list, got a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TearDown();
    SetUp();
    if (!c.file.empty()) WriteFile("etc/" + c.file, c.text);
    if (!c.envName.empty()) SetEnv(c.envName, c.envValue);
    auto loaded = Load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().Message(), c.want);
  }
}

TEST_F(GetConfigTest, ServerFileKeysMatchWithoutCase) {
  WriteFile("etc/node_servers.yaml",
            "servers:\n"
            "- id: 3\n  name: east\n  url: https://east:8443\n  user: admin\n  obfuscatedpass: 0a1b\n"
            "- ID: \"4\"\n  Name: west\n  Pass: secret\n");
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  const auto& servers = loaded->second.Servers;
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], (Server{3, "east", "https://east:8443", "admin", "", "0a1b"}));
  EXPECT_EQ(servers[1], (Server{4, "west", "", "", "secret", ""}));
}

TEST_F(GetConfigTest, JsonFiles) {
  WriteFile("etc/validator.json",
            R"({"MaxRoutines": 4, "Debug": true, "RootCertificatePaths": ["a.pem", "b.pem"], "Proxy": null})");
  WriteFile("etc/node_servers.json", R"({"Servers": [{"ID": 1, "Name": "n", "URL": "http://h:1"}]})");
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->first.MaxRoutines, 4);
  EXPECT_TRUE(loaded->first.Debug);
  EXPECT_EQ(loaded->first.RootCertificatePaths, (std::vector<std::string>{"a.pem", "b.pem"}));
  EXPECT_EQ(loaded->second.Servers, (std::vector<Server>{{1, "n", "http://h:1", "", "", ""}}));
}

TEST_F(GetConfigTest, AllSettingsTextMasksSecrets) {
  WriteFile("etc/validator.yaml", "MaxRoutines: 7\nExtra:\n  - a\n  - b\nNested:\n  Z: 1\n  A: x\n");
  SetEnv("KEDRA_VALIDATORID", "host1");
  SetEnv("KEDRA_OBFUSCATIONKEY", "0f0e0d0c-0b0a-0908-0706-050403020100");
  SetEnv("KEDRA_PROXY", "http://u:pw@proxy:3128/");
  testing::internal::CaptureStderr();
  const Loader loader = InitConfig({{"debug", "true"}});
  const std::string text = AllSettingsText(loader);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(text,
            "map[debug:true dropwell:true dropwellapiclientid: dropwellapiclientprivatekeyfile: "
            "dropwellfileprocessingenabled:true dropwellurl:https://localhost:3000 extra:[a b] filequeuelimit:25 "
            "filewait:0 healthwindow:60 insecure:false logconfigcompress:true logconfigenablelogrotation:false logconfigfilename:- "
            "logconfigformat:text logconfigmaxagedays:60 logconfigmaxfilesretained:10 logconfigmaxsizemb:100 "
            "logconfiguselocaltime:true luafilepath: maxroutines:7 maxundelivered:0 metricsaddress: nested:map[A:x Z:1] obfuscationkey:***** "
            "proxy:http://u:*****@proxy:3128/ reportwindow:30 rootcertificatepaths:[] scriptmemorylimit:512 "
            "scripttimeout:600 statsinterval:60 stopgrace:10 updatebatchsize:25 updatemaxinterval:2 validatorid:host1]");
}

TEST_F(GetConfigTest, ObfuscationKeyIsASetting) {
  struct Case {
    std::string name, fileText, env, want;
    bool warns;
  };
  const std::string builtIn = "4710b569-43c5-4803-a3ac-959e9cf55e75";
  const std::vector<Case> cases = {
      {"default", "", "", builtIn, false},
      {"file", "ObfuscationKey: 00000000-1111-2222-3333-444444444444\n", "", "00000000-1111-2222-3333-444444444444",
       false},
      {"environment over file", "ObfuscationKey: 00000000-1111-2222-3333-444444444444\n",
       "ABCDEF00-1111-2222-3333-444444444444", "ABCDEF00-1111-2222-3333-444444444444", false},
      {"not in UUID form", "", "short-key", builtIn, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.fileText.empty()) WriteFile("etc/validator.yaml", c.fileText);
    if (!c.env.empty()) SetEnv("KEDRA_OBFUSCATIONKEY", c.env);
    auto loaded = Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_EQ(loaded->first.ObfuscationKey, c.want);
    // Never the key itself.
    EXPECT_EQ(logged_.find(c.want), std::string::npos) << logged_;
    if (!c.env.empty()) {
      EXPECT_EQ(logged_.find(c.env), std::string::npos) << logged_;
    }
    EXPECT_EQ(logged_.find("ObfuscationKey is not 36 characters") != std::string::npos, c.warns) << logged_;
  }
}

// Script workers of package-server mode read the configuration at the same
// time; meant to be run under ThreadSanitizer as well.
TEST_F(GetConfigTest, ConcurrentReadsAgree) {
  WriteFile("etc/validator.yaml", "MaxRoutines: 6\n");
  WriteFile("etc/node_servers.yaml", "Servers:\n- ID: 1\n  URL: http://h:1\n");
  testing::internal::CaptureStderr();
  std::vector<std::pair<Config, ServerConfig>> results(4);
  std::vector<std::string> errors(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          auto loaded = GetConfig();
          if (!loaded.ok()) {
            errors[t] = loaded.error().Message();
            return;
          }
          results[t] = std::move(loaded).value();
        }
      });
    }
  }
  testing::internal::GetCapturedStderr();
  for (std::size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ(errors[t], "");
    EXPECT_EQ(results[t], results[0]);
  }
  EXPECT_EQ(results[0].first.MaxRoutines, 6);
  EXPECT_EQ(results[0].second.Servers.size(), 1u);
}

}  // namespace
}  // namespace validator::config
