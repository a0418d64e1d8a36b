#pragma once
// Shared fixture of the configuration tests: a private temporary tree that
// stands for the installation (<root>/bin is the executable's directory, so
// <root>/config is the first default search directory), VALIDATOR_CONFIG_PATH
// pointing at <root>/etc, no KEDRA_* variables and no credentials directory. The whole
// environment is restored afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/loader.h"

extern char** environ;

namespace validator::config {

class ConfigEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) savedEnv_.emplace_back(*e);
    for (const auto& entry : savedEnv_) {
      const std::string name = entry.substr(0, entry.find('='));
      if (name.starts_with("KEDRA_")) ::unsetenv(name.c_str());
    }
    ::unsetenv(kCredentialsDirectoryVariable);
    char pattern[] = "/tmp/validator-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/etc");
    SetExecutableDirForTesting(root_ + "/bin");
    ::setenv("VALIDATOR_CONFIG_PATH", (root_ + "/etc").c_str(), 1);
  }

  void TearDown() override {
    SetExecutableDirForTesting("");
    ::clearenv();
    for (const auto& entry : savedEnv_) {
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Writes `text` to <root>/<relative>, creating directories as needed.
  void WriteFile(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = root_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

  std::string root_;

 private:
  std::vector<std::string> savedEnv_;
};

}  // namespace validator::config
