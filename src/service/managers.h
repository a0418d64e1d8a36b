#pragma once
// Internal to the service managers: the three implementations and the file
// helper they share.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/service_manager.h"

namespace validator::service {

std::unique_ptr<ServiceManager> NewSystemdManager(ServiceIdentity identity, std::string root,
                                                  CommandRunner& runner);
std::unique_ptr<ServiceManager> NewSystemVManager(ServiceIdentity identity, std::string root,
                                                  CommandRunner& runner);
std::unique_ptr<ServiceManager> NewUpstartManager(ServiceIdentity identity, std::string root,
                                                  CommandRunner& runner);

// The files, links and directories one install creates. Unless Commit() is
// called, the destructor removes them again, newest first, so an install that
// fails half-way leaves nothing behind. Nothing that existed before is
// overwritten: a path that exists is an error.
class CreatedPaths {
 public:
  CreatedPaths() = default;
  CreatedPaths(const CreatedPaths&) = delete;
  CreatedPaths& operator=(const CreatedPaths&) = delete;
  ~CreatedPaths() { Undo(); }

  // A new file with exactly `mode` (whatever the umask), written in full.
  Error File(const std::string& path, std::string_view content, int mode);
  // A new symbolic link at `path` pointing to `target`.
  Error Link(const std::string& path, const std::string& target);
  // The directory, unless it exists already (mode 0755).
  Error Directory(const std::string& path);
  // Keeps what was created.
  void Commit() { created_.clear(); }
  // Removes what was created, newest first.
  void Undo();

 private:
  struct Created {
    std::string path;
    bool directory;
  };
  std::vector<Created> created_;
};

// `text` in single quotes for a POSIX shell; a quote inside is closed,
// escaped and reopened.
std::string ShellQuote(std::string_view text);

// The run of digits right after the first `label` in `text` ("Main PID: 42
// (validator)" gives "42"); empty when there is none.
std::string NumberAfter(std::string_view text, std::string_view label);

// Removes a file or link; one that is already gone is no error.
Error RemovePath(const std::string& path);

}  // namespace validator::service
