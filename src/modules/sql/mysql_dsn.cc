/*
 * Turns a MySQL data source name into a MysqlConfig. ParseMysqlDsn cuts the text from left to
 * right into user part, network with address, database and parameters, and hands the middle and
 * last pieces to SetAddress and SetParameter, which write into the one config it holds. Whatever
 * the text leaves out keeps the default from the struct. Failures travel back as returned Error
 * values, and the first one ends the parse, so a caller gets a complete config or none.
 */
#include "modules/sql/mysql_dsn.h"

#include <cctype>
#include <charconv>

#include "modules/sql/data_source.h"

namespace validator::modules::sql {
namespace {

Result<bool> ParseBool(std::string_view name, std::string_view value) {
  if (value == "1" || value == "true" || value == "TRUE" || value == "True") return true;
  if (value == "0" || value == "false" || value == "FALSE" || value == "False") return false;
  return Error("invalid boolean value for " + std::string(name) + ": \"" + std::string(value) + "\"");
}

template <class Int>
Result<Int> ParseUnsigned(std::string_view name, std::string_view value) {
  Int out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // from_chars stops at the first character that doesn't fit, so the end check is what rejects
  // "3306x". A sign or leading space fails as well, and a value too large for Int is reported
  // through ec.
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
    return Error("invalid number for " + std::string(name) + ": \"" + std::string(value) + "\"");
  }
  return out;
}

Result<std::chrono::milliseconds> ParseTimeout(std::string_view name, std::string_view value) {
  Result<std::chrono::nanoseconds> d = ParseDuration(value);
  if (!d.ok()) return d.error().Wrap(std::string(name));
  // Rounds up, so a short positive timeout such as 1ns becomes 1ms and not zero, which the config
  // reads as "not set".
  return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

Error SetAddress(MysqlConfig& config, std::string_view net, std::string_view address) {
  if (net == "unix") {
    config.net = "unix";
    config.socket = address.empty() ? "/run/mysqld/mysqld.sock" : std::string(address);
    return {};
  }
  // An empty network counts as tcp. "tcp4" and "tcp6" are accepted but stored as plain "tcp", so
  // the address family isn't kept.
  if (!net.empty() && net != "tcp" && net != "tcp4" && net != "tcp6") {
    return Error("unknown network \"" + std::string(net) + "\"");
  }
  config.net = "tcp";
  if (address.empty()) return {};
  std::string_view host = address;
  std::string_view port;
  // An IPv6 address has colons of its own, so brackets mark where it ends: "[::1]:3307" has its
  // bracket at 4, giving host "::1" and port "3307".
  if (address.front() == '[') {  // [IPv6]:port
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return Error("invalid address \"" + std::string(address) + "\"");
    host = address.substr(1, close - 1);
    std::string_view after = address.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return Error("invalid address \"" + std::string(address) + "\"");
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // An empty half keeps its default: ":3307" changes only the port, "db:" only the host.
  if (!host.empty()) config.host = std::string(host);
  if (!port.empty()) {
    Result<unsigned> p = ParseUnsigned<unsigned>("port", port);
    if (!p.ok() || *p > 65535) return Error("invalid port in address \"" + std::string(address) + "\"");
    config.port = *p;
  }
  return {};
}

Error SetParameter(MysqlConfig& config, std::string_view name, std::string_view value) {
  // Stores a parsed result in its field, or returns the parse error and leaves the field as it
  // was.
  auto assign = [](auto& field, auto result) -> Error {
    if (!result.ok()) return result.error();
    field = *result;
    return {};
  };
  if (name == "charset") {
    // Without a comma, find gives npos and the whole value is kept; "utf8mb4,utf8" gives
    // "utf8mb4".
    config.charset = std::string(value.substr(0, value.find(',')));
    return {};
  }
  if (name == "collation") {
    for (char c : value) {
      // The cast matters because isalnum is undefined for negative char values. An empty value
      // passes and leaves the collation unset.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
        return Error("invalid collation \"" + std::string(value) + "\"");
      }
    }
    config.collation = std::string(value);
    return {};
  }
  if (name == "timeout") return assign(config.connectTimeout, ParseTimeout(name, value));
  if (name == "readTimeout") return assign(config.readTimeout, ParseTimeout(name, value));
  if (name == "writeTimeout") return assign(config.writeTimeout, ParseTimeout(name, value));
  if (name == "parseTime") return assign(config.parseTime, ParseBool(name, value));
  if (name == "allowCleartextPasswords")
    return assign(config.allowCleartextPasswords, ParseBool(name, value));
  if (name == "clientFoundRows") return assign(config.clientFoundRows, ParseBool(name, value));
  if (name == "maxAllowedPacket")
    return assign(config.maxAllowedPacket, ParseUnsigned<unsigned long>(name, value));
  if (name == "tls") {
    // Matched exactly, unlike ParseBool: "True" or "TRUE" is an error here.
    if (value == "true" || value == "1") {
      config.tls = TlsMode::kVerify;
    } else if (value == "false" || value == "0") {
      config.tls = TlsMode::kOff;
    } else if (value == "skip-verify") {
      config.tls = TlsMode::kSkipVerify;
    } else if (value == "preferred") {
      config.tls = TlsMode::kPreferred;
    } else {
      return Error("unsupported tls configuration \"" + std::string(value) + "\"");
    }
    return {};
  }
  // Accepted for compatibility, no effect here: query parameters are always
  // bound on the server (never spliced into the text), a pooled connection is
  // always checked before it is reused, native passwords are always allowed,
  // and times are never converted (a time column raises in the script).
  if (name == "interpolateParams" || name == "checkConnLiveness" || name == "allowNativePasswords") {
    // The value is dropped but must still be a valid boolean.
    Result<bool> b = ParseBool(name, value);
    return b.ok() ? Error() : b.error();
  }
  if (name == "loc") return {};
  return Error("unknown connection parameter \"" + std::string(name) + "\"");
}

}  // namespace

Result<MysqlConfig> ParseMysqlDsn(std::string_view dsn) {
  MysqlConfig config;
  // The password may hold any character, "@" and "/" included: the user part
  // ends at the last "@".
  std::size_t at = dsn.rfind('@');
  std::string_view rest = dsn;
  if (at != std::string_view::npos) {
    std::string_view userInfo = dsn.substr(0, at);
    // The first colon ends the user name, so "app:a:b" gives user "app" and password "a:b". Both
    // are taken literally, without unescaping.
    std::size_t colon = userInfo.find(':');
    config.user = std::string(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) config.password = std::string(userInfo.substr(colon + 1));
    rest = dsn.substr(at + 1);
  }

  std::size_t slash = rest.find('/');
  std::size_t paren = rest.find('(');
  std::string_view net, address;
  // npos is the largest value, so this also holds when there is no slash at all. A parenthesis
  // after the slash belongs to the database or parameters.
  if (paren != std::string_view::npos && paren < slash) {
    std::size_t close = rest.find(')', paren);
    if (close == std::string_view::npos) return Error("invalid data source name: unclosed address");
    net = rest.substr(0, paren);
    address = rest.substr(paren + 1, close - paren - 1);
    // The slash found earlier may lie inside the address, as in "unix(/tmp/db.sock)/policy", where
    // it is at 5; the one that counts directly follows the closing parenthesis, at 18.
    slash = close + 1;
    if (slash >= rest.size() || rest[slash] != '/') {
      return Error("invalid data source name: missing the slash before the database name");
    }
  } else {
    if (slash == std::string_view::npos) {
      return Error("invalid data source name: missing the slash before the database name");
    }
    // Without parentheses, the text before the slash is a network name, never a host: "tcp/policy"
    // uses the default address.
    net = rest.substr(0, slash);
  }
  if (Error err = SetAddress(config, net, address)) return err.Wrap("invalid data source name");

  std::string_view tail = rest.substr(slash + 1);
  std::size_t question = tail.find('?');
  config.database = std::string(tail.substr(0, question));
  if (question == std::string_view::npos) return config;

  for (const QueryPair& pair : SplitQuery(tail.substr(question + 1))) {
    if (!pair.hasValue) {
      return Error("invalid data source name: parameter \"" + std::string(pair.name) + "\" has no value");
    }
    // Unescaping comes after the split, so an escaped "&" or "=" in a value can't be taken for a
    // separator.
    Result<std::string> value = QueryUnescape(pair.value);
    if (!value.ok()) return value.error().Wrap("invalid data source name");
    if (Error err = SetParameter(config, pair.name, *value)) return err.Wrap("invalid data source name");
  }
  return config;
}

}  // namespace validator::modules::sql
