#pragma once
// A real c-icap server (Debian's package) for tests and benchmarks: started in
// the foreground on 127.0.0.1 and a free port, with a configuration of its
// own written into a private directory, and stopped (SIGTERM, then reaped) by
// the destructor. Offers Debian's `echo` service.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "modules/testing/loopback_peer.h"
#include "util/result.h"

extern char** environ;

namespace validator::modules::testing {

inline constexpr const char* kCIcapBinary = "/usr/sbin/c-icap";
inline constexpr const char* kCIcapBinaryAlt = "/usr/bin/c-icap";
inline constexpr const char* kCIcapModules = "/usr/lib/x86_64-linux-gnu/c_icap";

class CIcapServer {
 public:
  // Starts the server with its files under `dir` (created if missing).
  static Result<std::unique_ptr<CIcapServer>> Start(const std::filesystem::path& dir) {
    const char* binary = std::filesystem::exists(kCIcapBinary) ? kCIcapBinary : kCIcapBinaryAlt;
    if (!std::filesystem::exists(binary)) return Error("c-icap is not installed (scripts/install-deps installs it)");
    std::filesystem::create_directories(dir);
    auto server = std::unique_ptr<CIcapServer>(new CIcapServer());
    server->port_ = FreePort();
    std::string conf = (dir / "c-icap.conf").string();
    {
      std::ofstream out(conf);
      out << "PidFile " << (dir / "c-icap.pid").string() << "\n"
          << "CommandsSocket " << (dir / "c-icap.ctl").string() << "\n"
          << "Timeout 300\n"
          << "MaxKeepAliveRequests 100\n"
          << "KeepAliveTimeout 600\n"
          << "StartServers 1\n"
          << "MaxServers 1\n"
          << "MinSpareThreads 5\n"
          << "MaxSpareThreads 20\n"
          << "ThreadsPerChild 10\n"
          << "MaxRequestsPerChild 0\n"
          << "Port 127.0.0.1:" << server->port_ << "\n"
          << "TmpDir " << dir.string() << "\n"
          << "MaxMemObject 1048576\n"
          << "DebugLevel 1\n"
          << "ModulesDir " << kCIcapModules << "\n"
          << "ServicesDir " << kCIcapModules << "\n"
          << "TemplateDir /usr/share/c_icap/templates/\n"
          << "LoadMagicFile /etc/c-icap/c-icap.magic\n"
          << "ServerLog " << (dir / "server.log").string() << "\n"
          << "AccessLog " << (dir / "access.log").string() << "\n"
          << "Service echo srv_echo.so\n";
    }
    std::string log = (dir / "stdout.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(binary), const_cast<char*>("-N"), const_cast<char*>("-f"), conf.data(),
                    nullptr};
    int rc = posix_spawn(&server->pid_, binary, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error(std::string("cannot start c-icap: ") + std::strerror(rc));
    // Ready once it accepts connections (or gone, if it failed).
    for (int i = 0; i < 1000; ++i) {
      if (server->accepts()) return server;
      int status = 0;
      if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
        server->pid_ = -1;
        return Error("c-icap ended at start; see " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Error("c-icap does not accept connections; see " + log);
  }

  ~CIcapServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

  CIcapServer(const CIcapServer&) = delete;
  CIcapServer& operator=(const CIcapServer&) = delete;

  int Port() const { return port_; }
  // The URL of a service of this server.
  std::string Url(const std::string& service = "echo") const {
    return "icap://127.0.0.1:" + std::to_string(port_) + "/" + service;
  }

 private:
  CIcapServer() = default;

  bool accepts() const {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(s);
    return ok;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace validator::modules::testing
