/*
 * Writes log lines to a stdio stream or to a file opened for appending, and turns failures into
 * errors that name the destination. Open and Reopen share one way of opening, and Reopen replaces
 * the descriptor only after the new one is valid.
 */
#include "log/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace validator::log {

::validator::Error StreamWriter::Write(std::string_view lines) {
  const size_t n = std::fwrite(lines.data(), 1, lines.size(), stream_);
  if (n != lines.size() || std::fflush(stream_) != 0) {
    // Saved first, since the calls below may change errno.
    const int err = errno;
    std::clearerr(stream_);
    return PosixError("write " + name_, err);
  }
  return {};
}

namespace {

::validator::Result<UniqueFd> OpenForAppending(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_APPEND | O_CREAT | O_RDWR | O_CLOEXEC, 0660));
  if (!fd.valid()) return PosixError("open " + path, errno);
  return fd;
}

}  // namespace

::validator::Result<std::unique_ptr<AppendFileWriter>> AppendFileWriter::Open(const std::string& path) {
  auto fd = OpenForAppending(path);
  if (!fd.ok()) return fd.error();
  // The constructor is private, out of make_unique's reach.
  return std::unique_ptr<AppendFileWriter>(new AppendFileWriter(std::move(fd).value(), path));
}

::validator::Error AppendFileWriter::Write(std::string_view lines) { return WriteAll(fd_.get(), lines, path_); }

::validator::Error AppendFileWriter::Reopen() {
  auto fd = OpenForAppending(path_);
  if (!fd.ok()) return fd.error();
  fd_ = std::move(fd).value();
  return {};
}

}  // namespace validator::log
