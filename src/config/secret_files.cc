// Secrets read from files: a server's PassFile and KEDRA_<KEY>_FILE.

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdlib>

#include "config/config.h"
#include "util/posix.h"

namespace validator::config {
namespace {

std::string CredentialsDirectory() {
  const char* dir = std::getenv(kCredentialsDirectoryVariable);
  return dir == nullptr ? std::string() : std::string(dir);
}

}  // namespace

std::string CredentialPath(std::string_view name) {
  const std::string dir = CredentialsDirectory();
  if (name.empty() || name.front() == '/' || dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

Result<std::string> ReadSecretFile(std::string_view name) {
  Result<std::string> text = ReadFile(CredentialPath(name), kMaxSecretFileBytes);
  if (!text.ok()) {
    if (!name.empty() && name.front() != '/' && CredentialsDirectory().empty()) {
      return Error(fmt::format("{} (a relative name is looked for in ${}, which is not set here)",
                               text.error().Message(), kCredentialsDirectoryVariable));
    }
    return text.error();
  }
  std::string secret = std::move(text).value();
  if (secret.ends_with("\r\n")) {
    secret.resize(secret.size() - 2);
  } else if (secret.ends_with('\n')) {
    secret.pop_back();
  }
  return secret;
}

std::string ExposedSecretWarning(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  return fmt::format("{} can be read by group or others (mode {:04o}): chmod 600 keeps it to its owner", path,
                     st.st_mode & 07777);
}

Error ReadPassFiles(ServerConfig& servers) {
  for (Server& server : servers.Servers) {
    if (server.PassFile.empty()) continue;
    Result<std::string> pass = ReadSecretFile(server.PassFile);
    if (!pass.ok()) {
      return Error(fmt::format("PassFile of server ({}) cannot be read: {}", server.Name, pass.error().Message()));
    }
    server.Pass = std::move(pass).value();
  }
  return {};
}

}  // namespace validator::config
