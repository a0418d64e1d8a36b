/*
 * Pins the exact strings built for MySQL and SQLite, and the fields and error texts that
 * ParseMysqlDsn gives for such strings. Most tests run a table of cases through one function and
 * stream the case's label or input into the checks, so a failure shows which row broke. The
 * builders are compared by whole string, which makes parameter order and escaping part of what is
 * tested. No database is contacted, and the tests share no state.
 */
#include "modules/sql/data_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/sql/mysql_dsn.h"

namespace validator::modules::sql {
namespace {

using std::chrono::milliseconds;

// Entries keep the order given, which lets the tables list options unsorted and check that the
// output is sorted.
Value MapOf(std::vector<std::pair<std::string, Value>> entries) { return Value::Map(std::move(entries)); }

// Runs maps and strings through MysqlDataSource, with a timeout of 0 meaning that no timeout
// parameter is expected. The rows cover the defaults for host and port, values of the wrong kind,
// and the hand-over of sqlite3 strings. There "x=1" disappears because it is not a known option,
// and the timeout turns into "_timeout=2000" in place of the two MySQL parameters.
TEST(MysqlDataSourceTest, BuildsTheConnectionString) {
  struct Case {
    const char* what;
    Value options;
    long timeoutMs;
    const char* driver;
    const char* name;
  } cases[] = {
      {"user only", MapOf({{"user", Value::Text("app")}}), 0, "mysql", "app@tcp(127.0.0.1:3306)/"},
      {"user and password", MapOf({{"user", Value::Text("app")}, {"password", Value::Text("pw")}}), 0,
       "mysql", "app:pw@tcp(127.0.0.1:3306)/"},
      {"with timeout", MapOf({{"user", Value::Text("app")}, {"password", Value::Text("pw")}}), 1500, "mysql",
       "app:pw@tcp(127.0.0.1:3306)/?readTimeout=1.5s&writeTimeout=1.5s"},
      {"charset sorts first",
       MapOf({{"user", Value::Text("app")},
              {"password", Value::Text("pw")},
              {"charset", Value::Text("utf8mb4")}}),
       1500, "mysql", "app:pw@tcp(127.0.0.1:3306)/?charset=utf8mb4&readTimeout=1.5s&writeTimeout=1.5s"},
      {"password without user is dropped",
       MapOf({{"password", Value::Text("pw")}, {"database", Value::Text("d")}}), 0, "mysql",
       "tcp(127.0.0.1:3306)/d"},
      {"host, port, database",
       MapOf({{"host", Value::Text("db.local")},
              {"port", Value::Int(3307)},
              {"database", Value::Text("policy")}}),
       0, "mysql", "tcp(db.local:3307)/policy"},
      {"port zero or of another form is the default",
       MapOf({{"port", Value::Int(0)}, {"host", Value::Text("h")}}), 0, "mysql", "tcp(h:3306)/"},
      {"port as text", MapOf({{"port", Value::Text("4000")}}), 0, "mysql", "tcp(127.0.0.1:3306)/"},
      {"fractional port", MapOf({{"port", Value::Double(3307.5)}}), 0, "mysql", "tcp(127.0.0.1:3306)/"},
      {"values of other types count as empty", MapOf({{"user", Value::Int(5)}, {"host", Value::Bool(true)}}),
       0, "mysql", "tcp(127.0.0.1:3306)/"},
      {"parameters are escaped, the rest is not",
       MapOf({{"user", Value::Text("a b")}, {"charset", Value::Text("x y&z")}}), 0, "mysql",
       "a b@tcp(127.0.0.1:3306)/?charset=x+y%26z"},
      {"string", Value::Text("app@tcp(h:1)/d"), 0, "mysql", "app@tcp(h:1)/d"},
      {"string with timeout", Value::Text("app@tcp(h:1)/d"), 60000, "mysql",
       "app@tcp(h:1)/d?readTimeout=1m0s&writeTimeout=1m0s"},
      {"string with parameters and timeout", Value::Text("app@tcp(h:1)/d?charset=utf8"), 2000, "mysql",
       "app@tcp(h:1)/d?charset=utf8&readTimeout=2s&writeTimeout=2s"},
      {"driver prefix", Value::Text("sqlite3:///tmp/x.db"), 0, "sqlite3", "file:/tmp/x.db"},
      {"sqlite3 parameters are open's options", Value::Text("sqlite3:///tmp/x.db?mode=ro&_auth&x=1"), 0,
       "sqlite3", "file:/tmp/x.db?_auth&mode=ro"},
      {"sqlite3 parameters are decoded", Value::Text("sqlite3://x.db?_loc=a%2Fb&cache=shared"), 0, "sqlite3",
       "file:x.db?_loc=a%2Fb&cache=shared"},
      {"sqlite3 timeout is the busy timeout", Value::Text("sqlite3://x.db?mode=rw"), 2000, "sqlite3",
       "file:x.db?_timeout=2000&mode=rw"},
      {"explicit mysql driver", Value::Text("mysql://app@tcp(h:1)/d"), 500, "mysql",
       "app@tcp(h:1)/d?readTimeout=500ms&writeTimeout=500ms"},
      {"unknown driver passes", Value::Text("postgres://x"), 0, "postgres", "x"},
  };
  for (const Case& c : cases) {
    std::optional<DataSource> source = MysqlDataSource(c.options, milliseconds(c.timeoutMs));
    // ASSERT leaves the test here, so the lines below never dereference an empty optional.
    ASSERT_TRUE(source.has_value()) << c.what;
    EXPECT_EQ(source->driver, c.driver) << c.what;
    EXPECT_EQ(source->name, c.name) << c.what;
  }
}

// Goes through the inputs that give nullopt: each kind that is neither text nor map, the empty
// string, and a sqlite3 string whose query has a bad escape. The last one shows that a failure in
// SqliteDataSourceFromText is passed on and not replaced by a partial source.
TEST(MysqlDataSourceTest, RejectsWhatIsNeitherAStringNorAMap) {
  Value emptyList;
  // The kind is set by hand to get a list without elements; the copy below adds one, so that both
  // an empty and a filled list are refused.
  emptyList.kind = Value::Kind::kList;
  Value list = emptyList;
  list.list.push_back(Value::Text("x"));
  for (const Value& v : {Value::Null(), Value::Text(""), Value::Int(3), Value::Bool(true), emptyList, list,
                         Value::Text("sqlite3://x.db?mode=%zz")}) {
    // The message prints the kind as a number, so two rows of the same kind, such as the two
    // texts, look alike in a failure.
    EXPECT_FALSE(MysqlDataSource(v, milliseconds(0)).has_value()) << static_cast<int>(v.kind);
  }
}

// Uses one fixed path, so the rows differ only in what follows it. They show that "_auth" is
// written bare and ahead of the sorted parameters, that a false "_auth" leaves no trace, and that
// unknown keys and values of the wrong kind vanish without an error. When nothing remains, no "?"
// is written either.
TEST(SqliteDataSourceTest, BuildsTheUriFileName) {
  struct Case {
    const char* what;
    Value options;
    long timeoutMs;
    const char* uri;
  } cases[] = {
      {"mode", MapOf({{"mode", Value::Text("ro")}}), 0, "file:/data/x.db?mode=ro"},
      {"timeout", MapOf({{"cache", Value::Text("shared")}}), 2500,
       "file:/data/x.db?_timeout=2500&cache=shared"},
      {"no parameters", MapOf({{"other", Value::Text("x")}}), 0, "file:/data/x.db"},
      {"auth alone", MapOf({{"_auth", Value::Bool(true)}}), 0, "file:/data/x.db?_auth"},
      {"auth first", MapOf({{"_auth", Value::Bool(true)}, {"_auth_user", Value::Text("u")}}), 0,
       "file:/data/x.db?_auth&_auth_user=u"},
      {"auth false", MapOf({{"_auth", Value::Bool(false)}, {"mode", Value::Text("rw")}}), 0,
       "file:/data/x.db?mode=rw"},
      {"sorted and escaped",
       MapOf({{"mode", Value::Text("rwc")},
              {"_txlock", Value::Text("immediate")},
              {"_loc", Value::Text("a/b")},
              {"_mutex", Value::Text("no")}}),
       0, "file:/data/x.db?_loc=a%2Fb&_mutex=no&_txlock=immediate&mode=rwc"},
      {"strings only", MapOf({{"mode", Value::Int(1)}, {"_auth", Value::Text("true")}}), 0,
       "file:/data/x.db"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> uri = SqliteDataSource("/data/x.db", c.options, milliseconds(c.timeoutMs));
    ASSERT_TRUE(uri.has_value()) << c.what;
    EXPECT_EQ(*uri, c.uri) << c.what;
  }
  // Text in the shape of a query is not accepted as options here; that form belongs to
  // SqliteDataSourceFromText.
  EXPECT_FALSE(SqliteDataSource("/x", Value::Text("mode=ro"), milliseconds(0)).has_value());
}

// The path names a file and nothing else: what would end it, start an
// escape or name a host is percent-encoded; the options come from the table.
TEST(SqliteDataSourceTest, ThePathIsPercentEncoded) {
  // Each path is combined with mode=ro, so an expected URI has exactly one real "?", the one
  // before the options. In "%41" the percent sign itself is escaped to "%2541", which decodes back
  // to "%41" and not to "A". The two bytes of "\xc3\xa9" are escaped one by one.
  struct Case {
    std::string path;
    const char* uri;
  } cases[] = {
      {"/data/x.db?mode=memory", "file:/data/x.db%3Fmode=memory?mode=ro"},
      {"/data/a#b%41 c.db", "file:/data/a%23b%2541%20c.db?mode=ro"},
      {"//host/x.db", "file:/%2Fhost/x.db?mode=ro"},
      {"x.db", "file:x.db?mode=ro"},
      {":memory:", "file::memory:?mode=ro"},
      {"/d/\xc3\xa9+&=;@.db", "file:/d/%C3%A9+&=;@.db?mode=ro"},
  };
  for (const Case& c : cases) {
    // Comparing the optional directly with the text also fails on nullopt, so no separate
    // has_value check is needed.
    EXPECT_EQ(SqliteDataSource(c.path, MapOf({{"mode", Value::Text("ro")}}), milliseconds(0)), c.uri)
        << c.path;
  }
  // The text form of connect: the path as written up to the first "?".
  EXPECT_EQ(SqliteDataSourceFromText("/d/x y.db?mode=ro", milliseconds(0)), "file:/d/x%20y.db?mode=ro");
}

// Parses one string that sets nearly every field. The password holds "@", ":" and "/" on purpose:
// a parser that cut at the first "@" or the first "/" would get the user, address and database
// wrong.
TEST(MysqlDsnTest, ParsesTheCommonForm) {
  Result<MysqlConfig> c = ParseMysqlDsn(
      "app:p@ss:w/rd@tcp(db.local:3307)/policy?charset=utf8mb4,utf8&readTimeout=1.5s&writeTimeout=2s"
      "&timeout=500ms&parseTime=true&tls=skip-verify&collation=utf8mb4_bin&maxAllowedPacket=1024&loc=Local");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->user, "app");
  // The user ends at the first ":", so later colons belong to the password.
  EXPECT_EQ(c->password, "p@ss:w/rd");
  EXPECT_EQ(c->net, "tcp");
  EXPECT_EQ(c->host, "db.local");
  EXPECT_EQ(c->port, 3307u);
  EXPECT_EQ(c->database, "policy");
  // Of the comma-separated list "utf8mb4,utf8" the first entry is kept.
  EXPECT_EQ(c->charset, "utf8mb4");
  EXPECT_EQ(c->collation, "utf8mb4_bin");
  // The duration text "1.5s" comes back as 1500 ms, the same spelling MysqlDataSource writes for a
  // timeout of 1500.
  EXPECT_EQ(c->readTimeout, milliseconds(1500));
  EXPECT_EQ(c->writeTimeout, milliseconds(2000));
  // The parameter is called just "timeout" in the string; it limits connecting and is separate
  // from the read and write limits.
  EXPECT_EQ(c->connectTimeout, milliseconds(500));
  EXPECT_TRUE(c->parseTime);
  EXPECT_EQ(c->tls, TlsMode::kSkipVerify);
  EXPECT_EQ(c->maxAllowedPacket, 1024ul);
}

TEST(MysqlDsnTest, AddressForms) {
  struct Case {
    const char* dsn;
    const char* net;
    const char* host;
    unsigned port;
    const char* socket;
    const char* database;
    const char* user;
  } cases[] = {
      {"/", "tcp", "127.0.0.1", 3306, "", "", ""},
      {"app@/d", "tcp", "127.0.0.1", 3306, "", "d", "app"},
      {"tcp(h)/d", "tcp", "h", 3306, "", "d", ""},
      {"tcp(:4000)/d", "tcp", "127.0.0.1", 4000, "", "d", ""},
      {"tcp([::1]:3307)/d", "tcp", "::1", 3307, "", "d", ""},
      {"u@unix(/run/m.sock)/d", "unix", "127.0.0.1", 3306, "/run/m.sock", "d", "u"},
      {"u:@tcp(h:1)/d/e?loc=Europe%2FBerlin", "tcp", "h", 1, "", "d/e", "u"},
  };
  for (const Case& c : cases) {
    Result<MysqlConfig> config = ParseMysqlDsn(c.dsn);
    // Stops at the first row that fails to parse, since the field checks below need a value.
    ASSERT_TRUE(config.ok()) << c.dsn << ": " << config.error().Message();
    EXPECT_EQ(config->net, c.net) << c.dsn;
    EXPECT_EQ(config->host, c.host) << c.dsn;
    EXPECT_EQ(config->port, c.port) << c.dsn;
    EXPECT_EQ(config->socket, c.socket) << c.dsn;
    EXPECT_EQ(config->database, c.database) << c.dsn;
    EXPECT_EQ(config->user, c.user) << c.dsn;
  }
}

// Every string carries the same password, and each row breaks a different part, so the check for
// leaks covers each of these error paths. A change that quotes the whole string in an error would
// fail here. The value "5" for readTimeout is refused because a duration needs a unit, and a bare
// "charset" because it has no "=".
TEST(MysqlDsnTest, ErrorsNameThePartAndNeverThePassword) {
  struct Case {
    const char* dsn;
    const char* error;
  } cases[] = {
      {"app:hunter2@tcp(h:1)", "missing the slash before the database name"},
      {"app:hunter2@tcp(h:1/d", "unclosed address"},
      {"app:hunter2@udp(h:1)/d", "unknown network \"udp\""},
      {"app:hunter2@tcp(h:99999)/d", "invalid port"},
      {"app:hunter2@tcp(h:1)/d?foo=bar", "unknown connection parameter \"foo\""},
      {"app:hunter2@tcp(h:1)/d?parseTime=maybe", "invalid boolean value for parseTime"},
      {"app:hunter2@tcp(h:1)/d?readTimeout=5", "readTimeout: invalid duration \"5\""},
      {"app:hunter2@tcp(h:1)/d?tls=custom", "unsupported tls configuration \"custom\""},
      {"app:hunter2@tcp(h:1)/d?charset", "parameter \"charset\" has no value"},
      {"app:hunter2@tcp(h:1)/d?collation=x'y", "invalid collation"},
      {"app:hunter2@tcp(h:1)/d?loc=%zz", "invalid escape"},
  };
  for (const Case& c : cases) {
    Result<MysqlConfig> config = ParseMysqlDsn(c.dsn);
    ASSERT_FALSE(config.ok()) << c.dsn;
    // Only a part of the message is compared, so wording around it may change freely.
    EXPECT_NE(config.error().Message().find(c.error), std::string::npos) << config.error().Message();
    // Here npos is the wanted result: the password must not occur anywhere in the message.
    EXPECT_EQ(config.error().Message().find("hunter2"), std::string::npos) << config.error().Message();
  }
}

}  // namespace
}  // namespace validator::modules::sql
