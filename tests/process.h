#pragma once
// Runs the built validator binary as a user would and captures what it prints.

#include <map>
#include <string>
#include <vector>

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

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

}  // namespace validator::testing
