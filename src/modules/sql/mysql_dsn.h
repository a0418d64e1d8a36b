#pragma once
// The data source names of the mysql module, in the common form
//   [user[:password]@][net[(address)]]/database[?name=value&...]
// for example "app:secret@tcp(db.example:3306)/policy?charset=utf8mb4", parsed
// into the settings of one MariaDB Connector/C connection.

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace validator::modules::sql {

enum class TlsMode {
  kOff,         // "false" (the default): plain connection
  kVerify,      // "true": TLS required, the server's certificate and name verified
  kSkipVerify,  // "skip-verify": TLS required, the certificate not checked
  kPreferred,   // "preferred": TLS when the server offers it, not verified
};

struct MysqlConfig {
  std::string user;
  std::string password;
  // "tcp" with host and port, or "unix" with socket (a path).
  std::string net = "tcp";
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;
  std::string database;

  std::string charset;    // "charset": the connection's character set (the first of a list)
  std::string collation;  // "collation": set once connected
  std::chrono::milliseconds connectTimeout{0};  // "timeout"; zero: the library's default
  std::chrono::milliseconds readTimeout{0};     // "readTimeout"; zero: none
  std::chrono::milliseconds writeTimeout{0};    // "writeTimeout"; zero: none
  bool parseTime = false;                       // "parseTime": DATE, DATETIME and TIMESTAMP columns are times
  TlsMode tls = TlsMode::kOff;
  unsigned long maxAllowedPacket = 0;  // "maxAllowedPacket"; zero: the library's default
  bool allowCleartextPasswords = false;
  bool clientFoundRows = false;
};

// Parses a data source name. Errors name the part that is wrong, never the
// password.
Result<MysqlConfig> ParseMysqlDsn(std::string_view dsn);

}  // namespace validator::modules::sql
