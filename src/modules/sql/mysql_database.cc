#include "modules/sql/mysql_database.h"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace validator::modules::sql {

// Outside the anonymous namespace: MysqlConnection, which the header names,
// holds one.
struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

namespace {

using Clock = std::chrono::steady_clock;

struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
struct StatementCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;
using StatementPtr = std::unique_ptr<MYSQL_STMT, StatementCloser>;

// The library's global set-up is not thread-safe; the first handle of any
// worker runs it once.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The library takes its time limits in whole seconds: round up, so that a
// limit never becomes shorter or none.
unsigned Seconds(std::chrono::milliseconds ms) {
  return static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(ms).count());
}

bool IsTemporal(enum_field_types type) {
  return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_TIMESTAMP ||
         type == MYSQL_TYPE_NEWDATE || type == MYSQL_TYPE_DATETIME2 || type == MYSQL_TYPE_TIMESTAMP2;
}

bool IsInteger(enum_field_types type) {
  return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_INT24 ||
         type == MYSQL_TYPE_LONG || type == MYSQL_TYPE_LONGLONG || type == MYSQL_TYPE_YEAR;
}

// The text form of a date, time or date-and-time value, with as many
// fractional digits as the column declares.
std::string TimeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  char buffer[64];
  int n = 0;
  if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) {
    n = std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", t.year, t.month, t.day);
  } else if (type == MYSQL_TYPE_TIME || type == MYSQL_TYPE_TIME2) {
    n = std::snprintf(buffer, sizeof buffer, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.day * 24 + t.hour,
                      t.minute, t.second);
  } else {
    n = std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                      t.minute, t.second);
  }
  std::string text(buffer, static_cast<std::size_t>(std::max(n, 0)));
  if (decimals > 0 && decimals <= 6) {
    std::snprintf(buffer, sizeof buffer, ".%06lu", t.second_part);
    text.append(buffer, decimals + 1);
  }
  return text;
}

// One column's output slot of a prepared statement.
struct Slot {
  enum_field_types type = MYSQL_TYPE_NULL;
  unsigned decimals = 0;
  bool isUnsigned = false;
  union {
    long long integer;
    float single;
    double number;
  };
  MYSQL_TIME time{};
  std::vector<char> bytes;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool truncated = 0;
  Slot() : integer(0) {}
};

}  // namespace

// One open connection.
class MysqlConnection {
 public:
  static Result<std::unique_ptr<MysqlConnection>> Open(const MysqlConfig& config) {
    // The library would log in as the process's account (root for a daemon
    // started as root) when given no user name, and cannot send an empty one.
    if (config.user.empty()) return Error(kNoUser);
    InitLibrary();
    std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
    bool connected = m && Connect(config, config.tls, m.get());
    // "preferred": TLS when the server offers it, else a plain connection.
    if (m && !connected && config.tls == TlsMode::kPreferred &&
        mysql_errno(m.get()) == CR_SSL_CONNECTION_ERROR) {
      m.reset(mysql_init(nullptr));
      connected = m && Connect(config, TlsMode::kOff, m.get());
    }
    if (!m) return Error("out of memory");
    if (!connected) return Error(mysql_error(m.get()));
    auto connection = std::unique_ptr<MysqlConnection>(new MysqlConnection(std::move(m)));
    if (!config.collation.empty()) {
      std::string set = "SET collation_connection = '" + config.collation + "'";
      if (mysql_real_query(connection->m_.get(), set.data(), set.size()) != 0) return connection->error();
    }
    return connection;
  }

  Clock::time_point Created() const { return created_; }
  // False once a failure may have left the connection out of step with the
  // server; such a connection is closed instead of being pooled.
  bool Reusable() const { return !broken_; }

  // True when the server has not closed the connection in the meantime: an
  // idle connection has nothing to read, so anything readable is the end.
  bool Alive() const {
    pollfd p{static_cast<int>(mysql_get_socket(m_.get())), POLLIN, 0};
    return !broken_ && ::poll(&p, 1, 0) == 0;
  }

  Error Query(std::string_view sql, const std::vector<Value>& parameters, bool parseTime, ResultSet& out) {
    out.Clear();
    Error err =
        parameters.empty() ? textQuery(sql, parseTime, out) : preparedQuery(sql, parameters, parseTime, out);
    if (err) out.Clear();
    return err;
  }

 private:
  explicit MysqlConnection(std::unique_ptr<MYSQL, MysqlCloser> m) : m_(std::move(m)) {}

  // Sets the options of `config` (with `tls`) on the fresh handle `m` and
  // connects it; false with the reason in `m` when that fails.
  static bool Connect(const MysqlConfig& config, TlsMode tls, MYSQL* m) {
    unsigned protocol = config.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    // A script's query never reads files of this host.
    unsigned localInfile = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    // Connecting and the handshake (waiting for the server's greeting
    // included) are bounded by "timeout", else by the read limit, else by the
    // write limit: a server that accepts and never speaks fails the query in
    // about the time the script set.
    std::chrono::milliseconds connectLimit = config.connectTimeout.count() > 0 ? config.connectTimeout
                                             : config.readTimeout.count() > 0  ? config.readTimeout
                                                                               : config.writeTimeout;
    if (connectLimit.count() > 0) {
      unsigned s = Seconds(connectLimit);
      mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
    }
    if (config.readTimeout.count() > 0) {
      unsigned s = Seconds(config.readTimeout);
      mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s);
    }
    if (config.writeTimeout.count() > 0) {
      unsigned s = Seconds(config.writeTimeout);
      mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
    }
    mysql_options(m, MYSQL_SET_CHARSET_NAME, config.charset.empty() ? "utf8mb4" : config.charset.c_str());
    if (config.maxAllowedPacket > 0) mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &config.maxAllowedPacket);
    if (config.allowCleartextPasswords) {
      my_bool on = 1;
      mysql_options(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &on);
    }
    if (tls != TlsMode::kOff) {
      my_bool enforce = 1;
      my_bool verify = tls == TlsMode::kVerify;
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    unsigned long flags = config.clientFoundRows ? CLIENT_FOUND_ROWS : 0;
    bool unix = config.net == "unix";
    return mysql_real_connect(m, unix ? "localhost" : config.host.c_str(), config.user.c_str(),
                              config.password.c_str(), config.database.c_str(), unix ? 0 : config.port,
                              unix ? config.socket.c_str() : nullptr, flags) != nullptr;
  }

  // The connection's last error. Client-side errors (lost connection, out of
  // sync, timeouts) leave it unusable.
  Error error() {
    if (mysql_errno(m_.get()) >= CR_MIN_ERROR) broken_ = true;
    return Error(mysql_error(m_.get()));
  }
  // A statement's last error. One that ends the rows early (an error packet
  // from the server, a lost connection) is recorded on the connection only.
  Error statementError(MYSQL_STMT* stmt) {
    if (mysql_stmt_errno(stmt) == 0) {
      if (mysql_errno(m_.get()) != 0) return error();
      broken_ = true;
      return Error("the server ended the statement's rows without a reason");
    }
    if (mysql_stmt_errno(stmt) >= CR_MIN_ERROR) broken_ = true;
    return Error(mysql_stmt_error(stmt));
  }

  static std::vector<std::string> ColumnNames(MYSQL_RES* meta) {
    std::vector<std::string> names;
    unsigned count = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    names.reserve(count);
    for (unsigned i = 0; i < count; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
    return names;
  }

  Error textQuery(std::string_view sql, bool parseTime, ResultSet& out) {
    MYSQL* m = m_.get();
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) return error();
    ResultPtr result(mysql_use_result(m));
    if (!result) return mysql_field_count(m) == 0 ? drainResults() : error();
    out.Reset(ColumnNames(result.get()));
    unsigned count = mysql_num_fields(result.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
      unsigned long* lengths = mysql_fetch_lengths(result.get());
      for (unsigned i = 0; i < count; ++i) {
        std::string_view value(row[i] == nullptr ? "" : row[i], lengths[i]);
        if (row[i] == nullptr) {
          out.AddNull();
        } else if (parseTime && IsTemporal(fields[i].type)) {
          out.AddTime(value);
        } else {
          out.AddBytes(value);
        }
      }
    }
    if (mysql_errno(m) != 0) return error();
    result.reset();
    return drainResults();
  }

  // Reads past the further results of a statement (a procedure's CALL), so
  // that the connection is ready for the next query.
  Error drainResults() {
    MYSQL* m = m_.get();
    while (mysql_more_results(m)) {
      if (mysql_next_result(m) > 0) return error();
      ResultPtr skipped(mysql_store_result(m));
    }
    return {};
  }

  static Error BindParameters(MYSQL_STMT* stmt, const std::vector<Value>& parameters,
                              std::vector<MYSQL_BIND>& binds, std::vector<signed char>& flags) {
    unsigned expected = mysql_stmt_param_count(stmt);
    if (expected != parameters.size()) {
      return Error("the statement takes " + std::to_string(expected) + " parameters, got " +
                   std::to_string(parameters.size()));
    }
    binds.assign(parameters.size(), MYSQL_BIND{});
    flags.assign(parameters.size(), 0);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const Value& v = parameters[i];
      MYSQL_BIND& b = binds[i];
      switch (v.kind) {
        case Value::Kind::kNull:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Value::Kind::kBool:
          flags[i] = v.boolean ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &flags[i];
          break;
        case Value::Kind::kInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<int64_t*>(&v.integer);
          break;
        case Value::Kind::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = const_cast<double*>(&v.number);
          break;
        case Value::Kind::kText:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(v.text.data());
          b.buffer_length = v.text.size();
          break;
        case Value::Kind::kList:
        case Value::Kind::kMap:
          return Error("parameter " + std::to_string(i + 1) + ": a table cannot be a query parameter");
      }
    }
    return {};
  }

  static void BindSlot(const MYSQL_FIELD& field, Slot& slot, MYSQL_BIND& bind) {
    slot.type = field.type;
    slot.decimals = field.decimals;
    slot.isUnsigned = (field.flags & UNSIGNED_FLAG) != 0;
    bind = MYSQL_BIND{};
    bind.is_null = &slot.isNull;
    bind.length = &slot.length;
    bind.error = &slot.truncated;
    if (IsInteger(field.type)) {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &slot.integer;
      bind.is_unsigned = slot.isUnsigned;
    } else if (field.type == MYSQL_TYPE_FLOAT) {
      bind.buffer_type = MYSQL_TYPE_FLOAT;
      bind.buffer = &slot.single;
    } else if (field.type == MYSQL_TYPE_DOUBLE) {
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &slot.number;
    } else if (IsTemporal(field.type) || field.type == MYSQL_TYPE_TIME || field.type == MYSQL_TYPE_TIME2) {
      bind.buffer_type = field.type == MYSQL_TYPE_DATE || field.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE
                         : field.type == MYSQL_TYPE_TIME || field.type == MYSQL_TYPE_TIME2
                             ? MYSQL_TYPE_TIME
                             : MYSQL_TYPE_DATETIME;
      bind.buffer = &slot.time;
    } else {
      // Text, blobs, decimals, bits, JSON and the rest: their bytes. Most
      // values fit the first buffer; a longer one grows it (see fetchRow).
      slot.bytes.resize(std::clamp<unsigned long>(field.length, 1, 4096));
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = slot.bytes.data();
      bind.buffer_length = slot.bytes.size();
    }
  }

  Error preparedQuery(std::string_view sql, const std::vector<Value>& parameters, bool parseTime,
                      ResultSet& out) {
    StatementPtr stmt(mysql_stmt_init(m_.get()));
    if (!stmt) return error();
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return statementError(stmt.get());
    std::vector<MYSQL_BIND> parameterBinds;
    std::vector<signed char> flags;
    if (Error err = BindParameters(stmt.get(), parameters, parameterBinds, flags)) return err;
    if (mysql_stmt_bind_param(stmt.get(), parameterBinds.data()) != 0 ||
        mysql_stmt_execute(stmt.get()) != 0) {
      return statementError(stmt.get());
    }
    ResultPtr meta(mysql_stmt_result_metadata(stmt.get()));
    if (!meta) {
      if (mysql_stmt_errno(stmt.get()) != 0) return statementError(stmt.get());
      return drainStatement(stmt.get());
    }
    out.Reset(ColumnNames(meta.get()));
    unsigned count = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    std::vector<Slot> slots(count);
    std::vector<MYSQL_BIND> binds(count);
    for (unsigned i = 0; i < count; ++i) BindSlot(fields[i], slots[i], binds[i]);
    if (mysql_stmt_bind_result(stmt.get(), binds.data()) != 0) return statementError(stmt.get());

    for (;;) {
      int rc = mysql_stmt_fetch(stmt.get());
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return statementError(stmt.get());
      if (rc == MYSQL_DATA_TRUNCATED) {
        if (Error err = refetchLong(stmt.get(), slots, binds)) return err;
      }
      for (unsigned i = 0; i < count; ++i) addValue(slots[i], parseTime, out);
    }
    return drainStatement(stmt.get());
  }

  // Reads the values that did not fit their slots again into grown buffers,
  // and keeps the larger buffers for the rows that follow.
  Error refetchLong(MYSQL_STMT* stmt, std::vector<Slot>& slots, std::vector<MYSQL_BIND>& binds) {
    bool rebind = false;
    for (unsigned i = 0; i < slots.size(); ++i) {
      Slot& slot = slots[i];
      if (!slot.truncated || binds[i].buffer_type != MYSQL_TYPE_STRING) continue;
      slot.bytes.resize(slot.length);
      binds[i].buffer = slot.bytes.data();
      binds[i].buffer_length = slot.bytes.size();
      if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0) != 0) return statementError(stmt);
      rebind = true;
    }
    if (rebind && mysql_stmt_bind_result(stmt, binds.data()) != 0) return statementError(stmt);
    return {};
  }

  static void addValue(const Slot& slot, bool parseTime, ResultSet& out) {
    if (slot.isNull) {
      out.AddNull();
    } else if (IsInteger(slot.type)) {
      if (slot.isUnsigned) {
        out.AddUint(static_cast<uint64_t>(slot.integer));
      } else {
        out.AddInt(slot.integer);
      }
    } else if (slot.type == MYSQL_TYPE_FLOAT) {
      out.AddDouble(slot.single);
    } else if (slot.type == MYSQL_TYPE_DOUBLE) {
      out.AddDouble(slot.number);
    } else if (IsTemporal(slot.type)) {
      std::string text = TimeText(slot.time, slot.type, slot.decimals);
      if (parseTime) {
        out.AddTime(text);
      } else {
        out.AddBytes(text);
      }
    } else if (slot.type == MYSQL_TYPE_TIME || slot.type == MYSQL_TYPE_TIME2) {
      out.AddBytes(TimeText(slot.time, slot.type, slot.decimals));
    } else {
      out.AddBytes(
          std::string_view(slot.bytes.data(), std::min<std::size_t>(slot.length, slot.bytes.size())));
    }
  }

  Error drainStatement(MYSQL_STMT* stmt) {
    while (mysql_stmt_more_results(stmt)) {
      int rc = mysql_stmt_next_result(stmt);
      if (rc > 0) return statementError(stmt);
      if (rc < 0) break;
      mysql_stmt_free_result(stmt);
    }
    return {};
  }

  std::unique_ptr<MYSQL, MysqlCloser> m_;
  Clock::time_point created_ = Clock::now();
  bool broken_ = false;
};

MysqlDatabase::MysqlDatabase(std::string_view dsn) : config_(ParseMysqlDsn(dsn)) {}

MysqlDatabase::~MysqlDatabase() = default;

Error MysqlDatabase::Query(std::string_view sql, const std::vector<Value>& parameters, ResultSet& out) {
  out.Clear();
  if (!config_.ok()) return config_.error();
  std::unique_ptr<MysqlConnection> connection = takeIdle();
  if (!connection) {
    Result<std::unique_ptr<MysqlConnection>> opened = MysqlConnection::Open(*config_);
    if (!opened.ok()) return opened.error();
    connection = std::move(opened).value();
  }
  Error err = connection->Query(sql, parameters, config_->parseTime, out);
  if (connection->Reusable()) putIdle(std::move(connection));
  return err;
}

void MysqlDatabase::SetMaxLifetime(std::chrono::milliseconds lifetime) {
  maxLifetime_ = std::max(lifetime, std::chrono::milliseconds(0));
  std::erase_if(idle_, [&](const auto& c) { return expired(*c); });
}

void MysqlDatabase::SetMaxIdle(int count) {
  maxIdle_ = count > 0 ? static_cast<std::size_t>(count) : 0;
  if (idle_.size() > maxIdle_) idle_.resize(maxIdle_);
}

Error MysqlDatabase::Close() {
  idle_.clear();
  return {};
}

bool MysqlDatabase::expired(const MysqlConnection& connection) const {
  return maxLifetime_.count() > 0 && Clock::now() - connection.Created() >= maxLifetime_;
}

std::unique_ptr<MysqlConnection> MysqlDatabase::takeIdle() {
  while (!idle_.empty()) {
    std::unique_ptr<MysqlConnection> connection = std::move(idle_.back());
    idle_.pop_back();
    if (!expired(*connection) && connection->Alive()) return connection;
  }
  return nullptr;
}

void MysqlDatabase::putIdle(std::unique_ptr<MysqlConnection> connection) {
  if (idle_.size() < maxIdle_ && !expired(*connection)) idle_.push_back(std::move(connection));
}

}  // namespace validator::modules::sql
