#pragma once
// Destinations of log lines. A Writer takes whole lines, one or many at a
// time; the shared logger calls it from one thread at a time (its
// LineBatcher), so a Writer needs no locking of its own unless it has work of
// its own besides Write (the rotating writer has).

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "util/posix.h"
#include "util/result.h"

namespace validator::log {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `lines` (whole lines, each ending with '\n') whole, or returns
  // why it could not.
  virtual ::validator::Error Write(std::string_view lines) = 0;
  // Lets go of the destination and takes it up again by its name, so that a
  // log file moved away by an operator is followed by a new one.
  virtual ::validator::Error Reopen() { return {}; }
};

// Standard output or standard error, through stdio so that lines stay in
// order with what the commands print themselves. Flushed after every write.
class StreamWriter final : public Writer {
 public:
  StreamWriter(std::FILE* stream, std::string name) : stream_(stream), name_(std::move(name)) {}
  ::validator::Error Write(std::string_view lines) override;

 private:
  std::FILE* stream_;  // not owned
  std::string name_;
};

// A plain log file, opened for appending (never truncated).
class AppendFileWriter final : public Writer {
 public:
  // Opens `path` read-write for appending, creating it with mode 0660 (less
  // the umask) when missing.
  static ::validator::Result<std::unique_ptr<AppendFileWriter>> Open(const std::string& path);
  ::validator::Error Write(std::string_view lines) override;
  // Opens the path again; on failure the old file stays in use.
  ::validator::Error Reopen() override;

 private:
  AppendFileWriter(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

}  // namespace validator::log
