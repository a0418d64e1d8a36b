/*
 * Puts POSIX descriptors, error codes and whole-file transfers behind values. A failed system call
 * goes through PosixError, which takes its wording from ErrnoText, and comes back as an Error.
 * ReadFile and WriteFile hold their descriptor in a UniqueFd, so an early return closes it.
 */
#include "util/posix.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace validator {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The source gives up its descriptor before this object takes it, so two owners never hold the
  // same number; reset closes whatever was held here before.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // nothing useful to do about a failed close here
  fd_ = fd;
}

std::string ErrnoText(int err) {
  char buffer[256];
  return ::strerror_r(err, buffer, sizeof(buffer));  // GNU form: returns the text
}

Error PosixError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += ErrnoText(err);
  return Error(std::move(message));
}

std::string ResolverErrorText(int rc, int err) { return rc == EAI_SYSTEM ? ErrnoText(err) : ::gai_strerror(rc); }

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return PosixError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PosixError("read " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  const auto tooLarge = [&] { return Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"); };
  // Refuses by the reported size before reading anything. The limit is inclusive: with maxBytes
  // 10, a file of 10 bytes passes and one of 11 does not.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    // A signal that came before any data is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PosixError("read " + path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > maxBytes) return tooLarge();  // grew while read
  }
  return text;
}

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("write " + std::string(name), errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, int mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return PosixError("open " + path, errno);
  if (Error err = WriteAll(fd.get(), data, path)) return err;
  // Closed by hand so that a failing close is reported, which the destructor would not do. Since
  // release leaves -1 behind, the destructor does not close the number a second time.
  if (::close(fd.release()) != 0) return PosixError("close " + path, errno);
  return {};
}

}  // namespace validator
