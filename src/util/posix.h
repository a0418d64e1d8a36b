#pragma once
// The system-call plumbing that every folder needs: one owner for a file
// descriptor, one text form for errno, whole-file reads and writes, and the
// resolver's error text. Nothing here logs; errors travel as values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace validator {

// A file descriptor with exactly one owner. Move-only; closes on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for an errno value ("Permission denied"). Thread-safe.
std::string ErrnoText(int err);

// "<context>: <text of err>", as in "open /var/log/x.log: Permission denied".
// The one form of a failed system call in every message of the daemon.
Error PosixError(std::string_view context, int err);

// The resolver's text for a getaddrinfo result; for EAI_SYSTEM the text of
// `err` (the errno that getaddrinfo left).
std::string ResolverErrorText(int rc, int err);

// The whole content of a regular file of at most `maxBytes`. Opened without
// blocking, so that a FIFO or a device is refused rather than waited on.
// Errors: "open PATH: ...", "read PATH: ...", "read PATH: not a regular
// file" or "read PATH: larger than N bytes".
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes = SIZE_MAX);

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// `name` names the destination in the error ("write NAME: ...").
Error WriteAll(int fd, std::string_view data, std::string_view name);

// Creates or truncates `path` with `mode` (before the umask) and writes all
// of `data` to it. The descriptor is opened with O_CLOEXEC.
Error WriteFile(const std::string& path, std::string_view data, int mode = 0666);

}  // namespace validator
