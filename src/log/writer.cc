#include "log/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace validator::log {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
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

::validator::Error ErrnoError(std::string_view what, std::string_view path, int err) {
  return ::validator::Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

::validator::Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

::validator::Error StreamWriter::Write(std::string_view line) {
  const size_t n = std::fwrite(line.data(), 1, line.size(), stream_);
  if (n != line.size() || std::fflush(stream_) != 0) {
    const int err = errno;
    std::clearerr(stream_);
    return ErrnoError("write", name_, err);
  }
  return {};
}

::validator::Result<std::unique_ptr<AppendFileWriter>> AppendFileWriter::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_APPEND | O_CREAT | O_RDWR | O_CLOEXEC, 0660));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  return std::unique_ptr<AppendFileWriter>(new AppendFileWriter(std::move(fd), path));
}

::validator::Error AppendFileWriter::Write(std::string_view line) { return WriteAll(fd_.get(), line, path_); }

}  // namespace validator::log
