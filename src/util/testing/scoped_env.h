#pragma once
// Test support: sets (or, given nullptr, removes) an environment variable for
// the life of the object and puts back what was there before. The time-zone
// cache is refreshed both ways, so TZ works too.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace validator::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    ::tzset();
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace validator::testing
