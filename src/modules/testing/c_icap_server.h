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
// Tests skip without the binaries (Missing).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "modules/testing/clamd_server.h"
#include "modules/testing/loopback_peer.h"
#include "modules/testing/peer_process.h"
#include "util/result.h"

namespace validator::modules::testing {

inline constexpr const char* kCIcapBinary = "/usr/sbin/c-icap";
inline constexpr const char* kCIcapBinaryAlt = "/usr/bin/c-icap";
inline constexpr const char* kCIcapModules = "/usr/lib/x86_64-linux-gnu/c_icap";

class CIcapServer {
 public:
  // Why the server cannot run here (for GTEST_SKIP); empty when it can.
  static std::string Missing(bool scanner = false) {
    std::string why = testing::Missing(Binary(), "c-icap");
    if (why.empty() && scanner) why = ClamdServer::Missing();
    return why;
  }

  // Starts the server with its files under `dir` (created if missing); with
  // `scanner`, clamd and the virus_scan services as well. The server closes
  // a connection after `requestsPerConnection` requests. `extraConfig` goes
  // at the end of the configuration (a later line overrides an earlier one).
  static Result<std::unique_ptr<CIcapServer>> Start(const std::filesystem::path& dir, bool scanner = false,
                                                    int requestsPerConnection = 100,
                                                    const std::string& extraConfig = "") {
    if (std::string why = Missing(scanner); !why.empty()) return Error(why);
    std::filesystem::create_directories(dir);
    auto server = std::unique_ptr<CIcapServer>(new CIcapServer());
    if (scanner) {
      auto clamd = ClamdServer::Start(dir);
      if (!clamd.ok()) return clamd.error();
      server->clamd_ = std::move(clamd).value();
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
    if (Error err = server->cicap_.Spawn({Binary(), "-N", "-f", conf}, log)) return err;
    const int port = server->port_;
    if (Error err = server->cicap_.WaitUntilReady([port] { return Accepts(port); }, "c-icap", log)) return err;
    return server;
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

  static std::string Binary() { return std::filesystem::exists(kCIcapBinary) ? kCIcapBinary : kCIcapBinaryAlt; }

  // Declared first, stopped last: c-icap goes before the clamd it uses.
  std::unique_ptr<ClamdServer> clamd_;
  PeerProcess cicap_;
  int port_ = 0;
};

}  // namespace validator::modules::testing
