#pragma once
// A real c-icap server (Debian's package) for tests and benchmarks: started in
// the foreground on 127.0.0.1 and a free port, with a configuration of its
// own written into a private directory, and stopped (SIGTERM, then reaped) by
// the destructor. Offers Debian's `echo` service; with a scanner, also a
// private clamd (its own unix socket and a database of one signature, for
// kTestMarker; nothing is downloaded) behind the virus_scan service in its two
// common configurations:
//   virus_scan  204 only within a preview; after the whole body it sends the
//               request back, and with Debian's SendPercentData (5 % of an
//               object above 2M) it starts doing so while the body comes in
//   avscan      Debian's alias (allow204=on&sizelimit=off&mode=simple): 204
//               outside previews too
// Objects larger than MaxObjectSize pass virus_scan unscanned; it is raised
// here well above the files the tests send.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/testing/loopback_peer.h"
#include "util/result.h"

extern char** environ;

namespace validator::modules::testing {

inline constexpr const char* kCIcapBinary = "/usr/sbin/c-icap";
inline constexpr const char* kCIcapBinaryAlt = "/usr/bin/c-icap";
inline constexpr const char* kCIcapModules = "/usr/lib/x86_64-linux-gnu/c_icap";
inline constexpr const char* kClamdBinary = "/usr/sbin/clamd";

// The harmless text that the test scanner reports as kTestThreat.
inline constexpr const char* kTestMarker = "VALIDATOR-TEST-MARKER: harmless text that the test scanner flags";
inline constexpr const char* kTestThreat = "Validator.Test.Marker.UNOFFICIAL";

// A process of the fixture: spawned with its output in a log, ended with
// SIGTERM (SIGKILL after 5 s) and reaped by the destructor.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  Error Spawn(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return Error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    return {};
  }

  // False once the process has ended (it is then reaped).
  bool Running() {
    int status = 0;
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class CIcapServer {
 public:
  // Starts the server with its files under `dir` (created if missing); with
  // `scanner`, clamd and the virus_scan services as well. The server closes
  // a connection after `requestsPerConnection` requests. `extraConfig` goes
  // at the end of the configuration (a later line overrides an earlier one).
  static Result<std::unique_ptr<CIcapServer>> Start(const std::filesystem::path& dir, bool scanner = false,
                                                    int requestsPerConnection = 100,
                                                    const std::string& extraConfig = "") {
    const char* binary = std::filesystem::exists(kCIcapBinary) ? kCIcapBinary : kCIcapBinaryAlt;
    if (!std::filesystem::exists(binary)) return Error("c-icap is not installed (scripts/install-deps installs it)");
    std::filesystem::create_directories(dir);
    auto server = std::unique_ptr<CIcapServer>(new CIcapServer());
    if (scanner) {
      if (Error err = server->startClamd(dir)) return err;
    }
    server->port_ = FreePort();
    std::string conf = (dir / "c-icap.conf").string();
    {
      std::ofstream out(conf);
      out << "PidFile " << (dir / "c-icap.pid").string() << "\n"
          << "CommandsSocket " << (dir / "c-icap.ctl").string() << "\n"
          << "Timeout 300\n"
          << "MaxKeepAliveRequests " << requestsPerConnection << "\n"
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
      if (scanner) {
        out << "Module common clamd_mod.so\n"
            << "clamd_mod.ClamdSocket " << (dir / "clamd.sock").string() << "\n"
            << "Service virus_scan virus_scan.so\n"
            << "ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple\n"
            << "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE\n"
            << "virus_scan.DefaultEngine clamd\n"
            << "virus_scan.SendPercentData 5\n"
            << "virus_scan.StartSendPercentDataAfter 2M\n"
            << "virus_scan.MaxObjectSize 100M\n";
      }
      out << extraConfig;
    }
    std::string log = (dir / "stdout.log").string();
    if (Error err = server->cicap_.Spawn({binary, "-N", "-f", conf}, log)) return err;
    // Ready once it accepts connections (or gone, if it failed).
    for (int i = 0; i < 1000; ++i) {
      if (server->accepts()) return server;
      if (!server->cicap_.Running()) return Error("c-icap ended at start; see " + log);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Error("c-icap does not accept connections; see " + log);
  }

  ~CIcapServer() {
    cicap_.Stop();
    clamd_.Stop();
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

  Error startClamd(const std::filesystem::path& dir) {
    if (!std::filesystem::exists(kClamdBinary)) return Error("clamd is not installed (scripts/install-deps installs it)");
    std::filesystem::create_directories(dir / "db");
    {
      // A body signature, any file type, any offset: name:0:*:hex.
      std::ofstream db(dir / "db" / "test.ndb");
      db << "Validator.Test.Marker:0:*:";
      for (const char* c = kTestMarker; *c != '\0'; ++c) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(*c));
        db << hex;
      }
      db << "\n";
    }
    std::filesystem::path socket = dir / "clamd.sock";
    std::string conf = (dir / "clamd.conf").string();
    {
      std::ofstream out(conf);
      out << "Foreground yes\n"
          << "LocalSocket " << socket.string() << "\n"
          << "DatabaseDirectory " << (dir / "db").string() << "\n"
          << "TemporaryDirectory " << dir.string() << "\n"
          << "PidFile " << (dir / "clamd.pid").string() << "\n"
          << "LogFile " << (dir / "clamd.log").string() << "\n";
    }
    std::string log = (dir / "clamd.out").string();
    if (Error err = clamd_.Spawn({kClamdBinary, "-c", conf}, log)) return err;
    // Ready once its socket is there; loading takes a few seconds.
    for (int i = 0; i < 6000; ++i) {
      if (std::filesystem::exists(socket)) return {};
      if (!clamd_.Running()) return Error("clamd ended at start; see " + (dir / "clamd.log").string());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Error("clamd did not open its socket; see " + (dir / "clamd.log").string());
  }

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

  ChildProcess clamd_;
  ChildProcess cicap_;
  int port_ = 0;
};

}  // namespace validator::modules::testing
