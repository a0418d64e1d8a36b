// Rewriting and redacting the server file.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.h"
#include "config/loader.h"
#include "config/value.h"

namespace validator::config {

Error WriteServerConfig(const ServerConfig& servers) {
  return WriteServerConfig(servers, CleanPath(ExecutableDir() + "/../config/node_servers.yaml"));
}

Error WriteServerConfig(const ServerConfig& servers, const std::string& path) {
  const std::string text = ServerConfigYaml(servers);
  // O_TRUNC without O_EXCL: an existing file keeps its mode; a new one gets
  // 0664 less the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error(fmt::format("write {}: {}", path, ErrnoText(err)));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Error(fmt::format("close {}: {}", path, ErrnoText(errno)));
  return {};
}

ServerConfig RedactConfig(const ServerConfig& servers) {
  ServerConfig copy = servers;
  for (auto& server : copy.Servers) {
    server.Pass.assign(server.Pass.size(), '*');
    server.ObfuscatedPass.assign(server.ObfuscatedPass.size(), '*');
  }
  return copy;
}

}  // namespace validator::config
