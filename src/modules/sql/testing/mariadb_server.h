#pragma once
// A real MariaDB server (Debian's mariadb-server) for tests and benchmarks:
// started on 127.0.0.1, a free port and a socket in a private directory,
// with a copy of a template data directory that mariadb-install-db makes once
// per build tree (creating it takes seconds; copying it takes milliseconds).
// Start() returns once the server accepts connections and has made the
// database "validator" and the user "app" with the password "secret" (all
// rights on that database); the destructor stops the server and reaps it.
// Tests skip without the binaries (Missing). Tests and benchmarks only.

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "modules/sql/mysql_database.h"
#include "modules/testing/loopback_peer.h"
#include "modules/testing/peer_process.h"
#include "util/posix.h"
#include "util/result.h"

namespace validator::modules::sql::testing {

using modules::testing::PeerProcess;

inline constexpr const char* kMariadbd = "/usr/sbin/mariadbd";
inline constexpr const char* kInstallDb = "/usr/bin/mariadb-install-db";

class MariadbServer {
 public:
  static constexpr const char* kDatabase = "validator";
  static constexpr const char* kUser = "app";
  static constexpr const char* kPassword = "secret";

  // Why the server cannot run here (for GTEST_SKIP); empty when it can.
  static std::string Missing() {
    std::string why = modules::testing::Missing(kMariadbd, "mariadb-server");
    return why.empty() ? modules::testing::Missing(kInstallDb, "mariadb-server") : why;
  }

  // Starts a server with its files under `dir` (created if missing). With
  // `tls`, the server also offers TLS with a certificate for 127.0.0.1 from a
  // private CA (made with the openssl command; see CaFile).
  static Result<std::unique_ptr<MariadbServer>> Start(const std::filesystem::path& dir, bool tls = false) {
    if (std::string why = Missing(); !why.empty()) return Error(why);
    std::filesystem::create_directories(dir);
    Result<std::filesystem::path> templateDir = Template();
    if (!templateDir.ok()) return templateDir.error();
    std::error_code ec;
    std::filesystem::copy(*templateDir, dir / "data", std::filesystem::copy_options::recursive, ec);
    if (ec) return Error("copy the template data directory: " + ec.message());

    auto server = std::unique_ptr<MariadbServer>(new MariadbServer());
    server->port_ = modules::testing::FreePort();
    server->socket_ = (dir / "mariadb.sock").string();
    std::string log = (dir / "error.log").string();
    std::vector<std::string> args = ServerOptions(dir / "data");
    args.insert(args.begin(), kMariadbd);
    args.push_back("--port=" + std::to_string(server->port_));
    args.push_back("--bind-address=127.0.0.1");
    args.push_back("--socket=" + server->socket_);
    args.push_back("--pid-file=" + (dir / "mariadb.pid").string());
    args.push_back("--log-error=" + log);
    if (tls) {
      // A private CA (ca.pem, trusted by nobody unless a test says so) and a
      // certificate it signed for 127.0.0.1.
      std::string caKey = (dir / "ca.key").string(), ca = (dir / "ca.pem").string();
      std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
      for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
               {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                "/CN=validator test CA", "-days", "2", "-keyout", caKey, "-out", ca},
               {"/usr/bin/openssl",
                "req",
                "-x509",
                "-CA",
                ca,
                "-CAkey",
                caKey,
                "-newkey",
                "rsa:2048",
                "-nodes",
                "-subj",
                "/CN=127.0.0.1",
                "-addext",
                "subjectAltName=IP:127.0.0.1",
                "-days",
                "2",
                "-keyout",
                key,
                "-out",
                cert}}) {
        if (Error err = modules::testing::RunToEnd(command, (dir / "openssl.log").string())) {
          return err.Wrap("cannot make the test certificates");
        }
      }
      server->caFile_ = ca;
      args.push_back("--ssl-cert=" + cert);
      args.push_back("--ssl-key=" + key);
    }
    if (Error err = server->process_.Spawn(args, (dir / "stdout.log").string())) return err;
    // Ready once root gets in over the socket.
    MysqlDatabase root("root@unix(" + server->socket_ + ")/");
    ResultSet ignored;
    if (Error err = server->process_.WaitUntilReady([&] { return !root.Query("SELECT 1", {}, ignored); },
                                                    "mariadbd", log, std::chrono::minutes(3))) {
      return err;
    }
    std::string user = std::string("'") + kUser + "'@'127.0.0.1'";
    for (std::string sql : {std::string("CREATE DATABASE ") + kDatabase,
                            "CREATE USER " + user + " IDENTIFIED BY '" + kPassword + "'",
                            std::string("GRANT ALL ON ") + kDatabase + ".* TO " + user}) {
      if (Error err = root.Query(sql, {}, ignored)) return err.Wrap("set up the test server");
    }
    return server;
  }

  MariadbServer(const MariadbServer&) = delete;
  MariadbServer& operator=(const MariadbServer&) = delete;

  int Port() const { return port_; }
  // The private CA's certificate of a server started with TLS.
  const std::string& CaFile() const { return caFile_; }
  const std::string& Socket() const { return socket_; }
  // The data source name for the test user: app:secret@tcp(127.0.0.1:PORT)/validator
  std::string Dsn(const std::string& parameters = "") const {
    return std::string(kUser) + ":" + kPassword + "@tcp(127.0.0.1:" + std::to_string(port_) + ")/" +
           kDatabase + (parameters.empty() ? "" : "?" + parameters);
  }
  // A handle for root over the socket, for a test's own set-up and checks.
  std::unique_ptr<MysqlDatabase> Root() const {
    return std::make_unique<MysqlDatabase>("root@unix(" + socket_ + ")/" + kDatabase);
  }

 private:
  MariadbServer() = default;

  // Small and fast: the data directories are thrown away.
  static std::vector<std::string> ServerOptions(const std::filesystem::path& data) {
    std::vector<std::string> options = {
        "--no-defaults",
        "--datadir=" + data.string(),
        "--skip-name-resolve",
        "--skip-log-bin",
        "--innodb-buffer-pool-size=16M",
        "--innodb-log-file-size=4M",
        "--innodb-flush-method=nosync",
        "--innodb-doublewrite=0",
        "--innodb-flush-log-at-trx-commit=0",
        "--innodb-use-native-aio=0",
        "--innodb-buffer-pool-dump-at-shutdown=0",
        "--innodb-fast-shutdown=2",
    };
    // The server refuses to run as root unless told to; tests in CI run as
    // root.
    if (::geteuid() == 0) options.push_back("--user=root");
    return options;
  }

  // The template data directory of this build tree, made on first use. Test
  // processes run in parallel: a lock file lets one make it while the others
  // wait, and a rename publishes it whole.
  static Result<std::filesystem::path> Template() {
    std::filesystem::path dir = VALIDATOR_MARIADB_TEMPLATE_DIR;
    UniqueFd lock(::open((dir.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return PosixError("lock " + dir.string(), errno);
    if (std::filesystem::exists(dir)) return dir;
    std::filesystem::path building = dir.string() + ".building";
    std::filesystem::remove_all(building);
    std::vector<std::string> args = ServerOptions(building);
    args.insert(args.begin(), kInstallDb);
    args.push_back("--auth-root-authentication-method=normal");
    args.push_back("--skip-test-db");
    if (Error err = modules::testing::RunToEnd(args, dir.string() + ".log")) return err;
    std::filesystem::rename(building, dir);
    return dir;
  }

  PeerProcess process_;
  int port_ = 0;
  std::string socket_;
  std::string caFile_;
};

}  // namespace validator::modules::sql::testing
