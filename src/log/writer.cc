#include "log/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace validator::log {

::validator::Error StreamWriter::Write(std::string_view line) {
  const size_t n = std::fwrite(line.data(), 1, line.size(), stream_);
  if (n != line.size() || std::fflush(stream_) != 0) {
    const int err = errno;
    std::clearerr(stream_);
    return PosixError("write " + name_, err);
  }
  return {};
}

::validator::Result<std::unique_ptr<AppendFileWriter>> AppendFileWriter::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_APPEND | O_CREAT | O_RDWR | O_CLOEXEC, 0660));
  if (!fd.valid()) return PosixError("open " + path, errno);
  return std::unique_ptr<AppendFileWriter>(new AppendFileWriter(std::move(fd), path));
}

::validator::Error AppendFileWriter::Write(std::string_view line) { return WriteAll(fd_.get(), line, path_); }

}  // namespace validator::log
