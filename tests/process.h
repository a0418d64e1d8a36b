#pragma once
// Runs the built validator binary as a user would and captures what it prints.

#include <map>
#include <string>
#include <vector>

#include "util/testing/temp_dir.h"  // TempDir, ReadFile

namespace validator::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) the inherited environment
  std::vector<std::string> unsetEnv;       // removed from the inherited environment
  std::string cwd;
  std::string stdinText;
  int killAfterSeconds = 120;  // a hung child is killed, so a fault fails instead of blocking ctest
};

// Path of the validator binary under test (set by CMake).
std::string ValidatorPath();

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// RunProcess with ValidatorPath() as argv[0].
ProcessResult RunValidator(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace validator::testing
