#pragma once
// A real clamd (Debian's package) for tests and benchmarks: in the
// foreground, with a configuration of its own in a private directory, its
// own unix socket (and, when asked, 127.0.0.1 and a free port) and a
// database of one signature for kTestMarker (nothing is downloaded). Stopped
// by Stop() or the destructor. Tests skip without the binary (Missing).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "modules/testing/loopback_peer.h"
#include "modules/testing/peer_process.h"
#include "util/result.h"

namespace validator::modules::testing {

inline constexpr const char* kClamdBinary = "/usr/sbin/clamd";

// The harmless text that the test scanner reports as kTestThreat.
inline constexpr const char* kTestMarker = "VALIDATOR-TEST-MARKER: harmless text that the test scanner flags";
inline constexpr const char* kTestThreat = "Validator.Test.Marker.UNOFFICIAL";

class ClamdServer {
 public:
  static std::string Missing() { return testing::Missing(kClamdBinary, "clamav-daemon"); }

  // Starts clamd with its files under `dir` (created if missing); with
  // `tcp`, listening on 127.0.0.1 too. `extraConfig` goes at the end of the
  // configuration ("StreamMaxLength 1M\n").
  static Result<std::unique_ptr<ClamdServer>> Start(const std::filesystem::path& dir, bool tcp = false,
                                                    const std::string& extraConfig = "") {
    if (std::string why = Missing(); !why.empty()) return Error(why);
    auto server = std::unique_ptr<ClamdServer>(new ClamdServer());
    server->socket_ = dir / "clamd.sock";
    std::filesystem::create_directories(dir / "db");
    std::filesystem::remove(server->socket_);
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
    std::string conf = (dir / "clamd.conf").string();
    {
      std::ofstream out(conf);
      out << "Foreground yes\n"
          << "LocalSocket " << server->socket_.string() << "\n"
          << "DatabaseDirectory " << (dir / "db").string() << "\n"
          << "TemporaryDirectory " << dir.string() << "\n"
          << "PidFile " << (dir / "clamd.pid").string() << "\n"
          << "LogFile " << (dir / "clamd.log").string() << "\n";
      if (tcp) {
        server->port_ = FreePort();
        out << "TCPSocket " << server->port_ << "\nTCPAddr 127.0.0.1\n";
      }
      out << extraConfig;
    }
    if (Error err = server->clamd_.Spawn({kClamdBinary, "-c", conf}, (dir / "clamd.out").string())) return err;
    // Ready once it listens; loading takes a few seconds.
    const std::filesystem::path socket = server->socket_;
    const int port = server->port_;
    if (Error err = server->clamd_.WaitUntilReady(
            [socket, port] { return std::filesystem::exists(socket) && (port == 0 || Accepts(port)); }, "clamd",
            (dir / "clamd.log").string())) {
      return err;
    }
    return server;
  }

  ClamdServer(const ClamdServer&) = delete;
  ClamdServer& operator=(const ClamdServer&) = delete;

  const std::filesystem::path& Socket() const { return socket_; }
  std::string UnixUrl() const { return "unix:" + socket_.string(); }
  std::string TcpUrl() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  void Stop() { clamd_.Stop(); }

 private:
  ClamdServer() = default;

  PeerProcess clamd_;
  std::filesystem::path socket_;
  int port_ = 0;
};

}  // namespace validator::modules::testing
