/*
 * Runs MysqlDatabase against a real MariaDB server that SetUp starts anew for each test, or skips
 * the test when the server is missing. The fixture's root_ handle makes the tables, kills
 * connections and counts the sessions of the user "app", while the tests open their own handles as
 * that user, so the count covers the tested pool and not the helper. Rows turns a result into text
 * whose kind prefixes show whether a value came back typed or as bytes. A derived fixture starts
 * the server with TLS for the certificate checks.
 */
#include "modules/sql/mysql_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/sql/testing/mariadb_server.h"
#include "util/testing/scoped_env.h"
#include "util/testing/temp_dir.h"

namespace validator::modules::sql {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MariadbServer;
using ::testing::Not;
using ::testing::StartsWith;

// The rows of a result as text: "name=value" cells joined by ",", one string
// per row; values print with their kind (i:, u:, d:, b:, t:) and NULL as "-".
std::vector<std::string> Rows(const ResultSet& rs) {
  std::vector<std::string> rows;
  for (std::size_t r = 0; r < rs.RowCount(); ++r) {
    std::string row;
    for (std::size_t c = 0; c < rs.Columns().size(); ++c) {
      const Cell& cell = rs.At(r, c);
      if (c > 0) row += ",";
      row += rs.Columns()[c] + "=";
      switch (cell.kind) {
        case CellKind::kNull:
          row += "-";
          break;
        case CellKind::kInt:
          row += "i:" + std::to_string(cell.integer);
          break;
        case CellKind::kUint:
          row += "u:" + std::to_string(cell.unsignedInteger);
          break;
        case CellKind::kDouble:
          // std::to_string prints six decimals, so 1.25 becomes "d:1.250000" here, while the text
          // protocol's bytes stay "b:1.25".
          row += "d:" + std::to_string(cell.number);
          break;
        case CellKind::kBytes:
          row += "b:" + std::string(rs.Bytes(cell));
          break;
        case CellKind::kTime:
          // A time cell keeps its value as text just as a bytes cell does; only the prefix tells
          // the two apart.
          row += "t:" + std::string(rs.Bytes(cell));
          break;
      }
    }
    rows.push_back(row);
  }
  return rows;
}

class MysqlDatabaseTest : public ::testing::Test {
 protected:
  // Called from SetUp, when the object is fully built, so an override in a derived fixture takes
  // effect; a call from the constructor would miss it.
  virtual bool WithTls() const { return false; }

  void SetUp() override {
    // Skipping or failing an assertion in SetUp keeps the test body from running, so the tests may
    // use server_ and root_ without checking them.
    if (std::string why = MariadbServer::Missing(); !why.empty()) GTEST_SKIP() << why;
    Result<std::unique_ptr<MariadbServer>> server = MariadbServer::Start(dir_.path(), WithTls());
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(server).value();
    root_ = server_->Root();
    // The column types reach the different branches of BindSlot: signed and unsigned integers,
    // double, float, the three date and time forms, and those read as plain bytes.
    Exec(R"(CREATE TABLE hashes (
              id INT UNSIGNED PRIMARY KEY, sha CHAR(8) NOT NULL, size BIGINT, score DOUBLE, ratio FLOAT,
              price DECIMAL(6,2), seen DATETIME(3), day DATE, took TIME, note TEXT, flag TINYINT))");
    // Row 1 uses 1.25 and 0.5, which binary floating point holds exactly, and a negative time
    // longer than a day, so that its sign and an hour count above 24 must survive. Row 2 is NULL
    // in each column that allows it.
    Exec(R"(INSERT INTO hashes VALUES
              (1, 'aaaa0001', -5, 1.25, 0.5, 12.30, '2024-01-02 03:04:05.678', '2024-01-02', '-26:00:01', 'x', 1),
              (2, 'bbbb0002', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))");
  }

  // A failed assertion returns from this helper only; the calling test is marked as failed but
  // carries on.
  void Exec(const std::string& sql) {
    ResultSet ignored;
    Error err = root_->Query(sql, {}, ignored);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }

  // The connections that the test user has open on the server, once that
  // number is `expected` (the server ends a closed connection's thread a
  // moment after the client has gone), or after a few seconds of waiting.
  int ServerConnections(int expected) {
    // No caller expects -1, so at least one query runs. With 10 ms between 500 tries, the wait
    // ends after about five seconds plus the time of the queries.
    int count = -1;
    for (int i = 0; i < 500 && count != expected; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ResultSet rs;
      Error err =
          root_->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'app'", {}, rs);
      EXPECT_FALSE(err) << err.Message();
      // A query without parameters returns the count as bytes, hence the conversion. A failed
      // query leaves no rows, which gives -1 and another try.
      count = rs.RowCount() == 1 ? std::stoi(std::string(rs.Bytes(rs.At(0, 0)))) : -1;
    }
    return count;
  }

  // Members are destroyed in reverse order: root_ closes its connection first, then the server
  // goes, and the directory it was started in goes last.
  validator::testing::TempDir dir_;
  std::unique_ptr<MariadbServer> server_;
  std::unique_ptr<MysqlDatabase> root_;
};

// Whether parameters are given decides the protocol, so one query with a parameter and one without
// read the same rows both ways.
TEST_F(MysqlDatabaseTest, TextProtocolGivesBytesPreparedGivesTypes) {
  MysqlDatabase db(server_->Dsn());
  ResultSet rs;
  const std::string sql =
      "SELECT id, sha, size, score, ratio, price, seen, day, took, note, flag FROM hashes "
      "WHERE id >= ? ORDER BY id";
  ASSERT_FALSE(db.Query(sql, {Value::Int(1)}, rs));
  // DECIMAL has no typed slot and arrives as bytes. DATETIME(3) declares three decimals, so
  // TimeText keeps four characters of ".678000", giving ".678". Without parseTime, dates are bytes
  // as well.
  EXPECT_EQ(Rows(rs),
            (std::vector<std::string>{
                "id=u:1,sha=b:aaaa0001,size=i:-5,score=d:1.250000,ratio=d:0.500000,price=b:12.30,"
                "seen=b:2024-01-02 03:04:05.678,day=b:2024-01-02,took=b:-26:00:01,note=b:x,flag=i:1",
                "id=u:2,sha=b:bbbb0002,size=-,score=-,ratio=-,price=-,seen=-,day=-,took=-,note=-,flag=-"}));

  ASSERT_FALSE(db.Query("SELECT id, sha, size, score, seen, note FROM hashes ORDER BY id", {}, rs));
  EXPECT_EQ(Rows(rs),
            (std::vector<std::string>{
                "id=b:1,sha=b:aaaa0001,size=b:-5,score=b:1.25,seen=b:2024-01-02 03:04:05.678,note=b:x",
                "id=b:2,sha=b:bbbb0002,size=-,score=-,seen=-,note=-"}));
}

TEST_F(MysqlDatabaseTest, ParametersAreBoundNotSpliced) {
  MysqlDatabase db(server_->Dsn());
  ResultSet rs;
  // The quotes and the backslash must come back unchanged, with no escaping. The boolean is bound
  // as a one-byte integer and so returns as i:1.
  ASSERT_FALSE(db.Query(
      "SELECT ? AS t, ? AS i, ? AS d, ? AS b, ? AS n",
      {Value::Text("it's \\ 'quoted'"), Value::Int(-7), Value::Double(2.5), Value::Bool(true), Value::Null()},
      rs));
  EXPECT_EQ(Rows(rs), (std::vector<std::string>{"t=b:it's \\ 'quoted',i=i:-7,d=d:2.500000,b=i:1,n=-"}));

  // A would-be injection finds nothing and changes nothing.
  ASSERT_FALSE(db.Query("SELECT id FROM hashes WHERE sha = ?", {Value::Text("x' OR '1'='1")}, rs));
  EXPECT_EQ(rs.RowCount(), 0u);
  // The column names are set before the first row is read, so an empty result still has them.
  EXPECT_EQ(rs.Columns(), std::vector<std::string>{"id"});

  ASSERT_FALSE(
      db.Query("INSERT INTO hashes (id, sha) VALUES (?, ?)", {Value::Int(3), Value::Text("cccc0003")}, rs));
  // An INSERT has no result metadata, and the column that the SELECT before it left in rs must be
  // gone.
  EXPECT_TRUE(rs.Columns().empty());
  ASSERT_FALSE(db.Query("SELECT sha FROM hashes WHERE id = ?", {Value::Int(3)}, rs));
  EXPECT_EQ(Rows(rs), std::vector<std::string>{"sha=b:cccc0003"});
}

TEST_F(MysqlDatabaseTest, LongValuesAndManyRows) {
  MysqlDatabase db(server_->Dsn());
  ResultSet rs;
  std::string big(100000, 'z');
  // A first byte unlike the rest shows up a value that was read again from the wrong offset.
  big[0] = 'a';
  Exec("CREATE TABLE notes (id INT, body MEDIUMTEXT, tag VARCHAR(10))");
  // BindSlot gives a column at most 4096 bytes at first. Row 2 with 100000 bytes makes refetchLong
  // grow the buffer, and row 4, one byte longer, makes it grow again.
  ASSERT_FALSE(
      db.Query("INSERT INTO notes VALUES (1, 'tiny', 'a'), (2, ?, 'b'), (3, 'small', ?), (4, ?, 'd')",
               {Value::Text(big), Value::Text("c"), Value::Text(big + "!")}, rs));
  // Values longer than a slot's first buffer, then shorter ones again.
  ASSERT_FALSE(db.Query("SELECT body, tag FROM notes WHERE id > ? ORDER BY id", {Value::Int(0)}, rs));
  ASSERT_EQ(rs.RowCount(), 4u);
  // Compared as booleans: a failure must not print 100 kB.
  EXPECT_EQ(rs.Bytes(rs.At(0, 0)), "tiny");
  EXPECT_TRUE(rs.Bytes(rs.At(1, 0)) == big) << rs.Bytes(rs.At(1, 0)).size();
  // This row is read into the buffer of 100000 bytes left by row 2; the value's length of 5, not
  // the buffer's size, must set where it ends.
  EXPECT_EQ(rs.Bytes(rs.At(2, 0)), "small");
  EXPECT_TRUE(rs.Bytes(rs.At(3, 0)) == big + "!") << rs.Bytes(rs.At(3, 0)).size();
  EXPECT_EQ(rs.Bytes(rs.At(3, 1)), "d");

  // MariaDB's sequence engine supplies this table of the numbers 1 to 5000 without any set-up.
  ASSERT_FALSE(db.Query("SELECT seq FROM seq_1_to_5000 WHERE seq > ?", {Value::Int(0)}, rs));
  ASSERT_EQ(rs.RowCount(), 5000u);
  EXPECT_EQ(rs.At(4999, 0).unsignedInteger, 5000u);
}

TEST_F(MysqlDatabaseTest, ErrorsAreValuesAndTheConnectionServesOn) {
  MysqlDatabase db(server_->Dsn());
  ResultSet rs;
  struct Case {
    const char* sql;
    std::vector<Value> parameters;
    const char* error;
  } cases[] = {
      {"SELEC 1", {}, "You have an error in your SQL syntax"},
      {"SELECT * FROM missing", {}, "validator.missing' doesn't exist"},
      {"SELECT * FROM missing WHERE id = ?", {Value::Int(1)}, "validator.missing' doesn't exist"},
      {"SELECT ?, ?", {Value::Int(1)}, "the statement takes 2 parameters, got 1"},
      {"SELECT ?", {Value::Map({{"a", Value::Int(1)}})}, "parameter 1: a table cannot be a query parameter"},
      {"INSERT INTO hashes (id, sha) VALUES (?, 'dup')", {Value::Int(1)}, "Duplicate entry '1'"},
  };
  // Server errors leave the connection in step, and the two parameter errors arise before the
  // statement is executed, so the next query must work in each case. That SELECT also leaves a row
  // in rs, which makes the next round's check for zero rows meaningful.
  for (const Case& c : cases) {
    Error err = db.Query(c.sql, c.parameters, rs);
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.sql << ": " << err.Message();
    EXPECT_EQ(rs.RowCount(), 0u);
    EXPECT_FALSE(db.Query("SELECT 1", {}, rs)) << "after " << c.sql;
  }
  // Twelve queries, half of them failed, leave a single connection open: none has leaked.
  EXPECT_EQ(ServerConnections(1), 1);
}

// Building a handle opens no connection and reports nothing, so each of these handles shows its
// error at Query.
TEST_F(MysqlDatabaseTest, ConnectionFailuresShowAtTheQuery) {
  ResultSet rs;
  // Wrong password: the server's refusal, without the password.
  MysqlDatabase wrong("app:nottheone@tcp(127.0.0.1:" + std::to_string(server_->Port()) + ")/validator");
  Error err = wrong.Query("SELECT 1", {}, rs);
  EXPECT_NE(err.Message().find("Access denied"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("nottheone"), std::string::npos) << err.Message();

  // A server that is down.
  MysqlDatabase down("app:secret@tcp(127.0.0.1:" + std::to_string(modules::testing::FreePort()) +
                     ")/validator");
  err = down.Query("SELECT 1", {}, rs);
  EXPECT_NE(err.Message().find("Can't connect"), std::string::npos) << err.Message();

  // A bad parameter in the name: the error of every query.
  MysqlDatabase bad(server_->Dsn("flavour=vanilla"));
  // The parse result is kept in the handle, so the second query must give the same error as the
  // first, before any connection is tried.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(bad.Query("SELECT 1", {}, rs).Message(),
              "invalid data source name: unknown connection parameter \"flavour\"");
  }
  EXPECT_EQ(ServerConnections(0), 0);
}

TEST_F(MysqlDatabaseTest, ParseTimeMakesTimeCells) {
  MysqlDatabase db(server_->Dsn("parseTime=true"));
  ResultSet rs;
  // The text protocol passes on the server's own string, while the prepared path builds it in
  // TimeText; both must give the same cells. TIME does not count as temporal in IsTemporal, so
  // "took" stays bytes even with parseTime.
  for (bool prepared : {false, true}) {
    std::vector<Value> parameters;
    if (prepared) parameters.push_back(Value::Int(1));
    ASSERT_FALSE(db.Query(prepared ? "SELECT seen, day, took FROM hashes WHERE id = ?"
                                   : "SELECT seen, day, took FROM hashes WHERE id = 1",
                          parameters, rs));
    EXPECT_EQ(Rows(rs),
              std::vector<std::string>{"seen=t:2024-01-02 03:04:05.678,day=t:2024-01-02,took=b:-26:00:01"})
        << prepared;
  }
}

TEST_F(MysqlDatabaseTest, PoolKeepsIdleConnectionsWithinItsLimits) {
  ResultSet rs;
  {
    MysqlDatabase db(server_->Dsn());
    ASSERT_FALSE(db.Query("SELECT 1", {}, rs));
    ASSERT_FALSE(db.Query("SELECT 2", {}, rs));
    // The second query took the idle connection and put it back, so the pool still holds one.
    EXPECT_EQ(db.IdleCount(), 1u);
    EXPECT_EQ(ServerConnections(1), 1);

    db.SetMaxIdle(0);  // none kept
    // Lowering the limit closes surplus connections at once, without waiting for the next query.
    EXPECT_EQ(db.IdleCount(), 0u);
    ASSERT_FALSE(db.Query("SELECT 1", {}, rs));
    EXPECT_EQ(db.IdleCount(), 0u);
    EXPECT_EQ(ServerConnections(0), 0);

    db.SetMaxIdle(2);
    db.SetMaxLifetime(std::chrono::milliseconds(20));
    ASSERT_FALSE(db.Query("SELECT CONNECTION_ID()", {}, rs));
    std::string first(rs.Bytes(rs.At(0, 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // now older than its lifetime
    ASSERT_FALSE(db.Query("SELECT CONNECTION_ID()", {}, rs));
    // takeIdle closed the expired connection and found no other, so Query opened a new one with a
    // new id.
    EXPECT_NE(std::string(rs.Bytes(rs.At(0, 0))), first);
    EXPECT_EQ(ServerConnections(1), 1);

    // The lifetime counts from a connection's creation, not from its last use; zero switches the
    // check off, so the same 25 ms pause no longer costs the connection.
    db.SetMaxLifetime(std::chrono::milliseconds(0));  // unlimited
    ASSERT_FALSE(db.Query("SELECT CONNECTION_ID()", {}, rs));
    std::string kept(rs.Bytes(rs.At(0, 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_FALSE(db.Query("SELECT CONNECTION_ID()", {}, rs));
    EXPECT_EQ(std::string(rs.Bytes(rs.At(0, 0))), kept);
    EXPECT_EQ(db.IdleCount(), 1u);
    EXPECT_FALSE(db.Close());
    EXPECT_EQ(db.IdleCount(), 0u);
    EXPECT_EQ(ServerConnections(0), 0);
    // Close empties the pool but does not end the handle: this query connects again and leaves one
    // idle connection for the destructor.
    ASSERT_FALSE(db.Query("SELECT 1", {}, rs));
  }
  EXPECT_EQ(ServerConnections(0), 0);  // the destructor closed the last one
}

TEST_F(MysqlDatabaseTest, AConnectionTheServerClosedIsReplaced) {
  MysqlDatabase db(server_->Dsn());
  ResultSet rs;
  ASSERT_FALSE(db.Query("SELECT CONNECTION_ID()", {}, rs));
  std::string id(rs.Bytes(rs.At(0, 0)));
  Exec("KILL " + id);
  // KILL returns before the victim's thread has closed the socket.
  for (;;) {
    ResultSet left;
    ASSERT_FALSE(root_->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " + id, {}, left));
    if (left.RowCount() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A closed socket counts as readable, so Alive rejects the idle connection and Query opens
  // another. Before the server has closed it, the poll would find nothing to read and the dying
  // connection would be used, hence the wait above.
  ASSERT_FALSE(db.Query("SELECT CONNECTION_ID()", {}, rs)) << "the dead idle connection was reused";
  EXPECT_NE(std::string(rs.Bytes(rs.At(0, 0))), id);
}

// Only the tests declared with this fixture use the TLS server; those of the base fixture are not
// run again.
class MysqlTlsTest : public MysqlDatabaseTest {
 protected:
  bool WithTls() const override { return true; }
};

TEST_F(MysqlTlsTest, VerificationStaysOnUnlessTurnedOff) {
  // The cipher of a new connection with `tls`, or the connection's error.
  auto cipher = [&](const std::string& tls, const std::string& host = "127.0.0.1") -> std::string {
    // The name is put together by hand because the host varies. An empty `tls` leaves the
    // parameter out, which tests the default, and a new handle for each call forces a new
    // handshake.
    MysqlDatabase db(std::string(MariadbServer::kUser) + ":" + MariadbServer::kPassword + "@tcp(" + host +
                     ":" + std::to_string(server_->Port()) + ")/" + MariadbServer::kDatabase +
                     (tls.empty() ? "" : "?tls=" + tls));
    ResultSet rs;
    if (Error err = db.Query("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {}, rs))
      return "error: " + err.Message();
    // The status row holds the variable's name and then its value, so column 1 is the cipher; it
    // is empty on a plain connection.
    return rs.RowCount() == 1 ? std::string(rs.Bytes(rs.At(0, 1))) : "no row";
  };
  EXPECT_EQ(cipher(""), "");
  EXPECT_EQ(cipher("false"), "");
  EXPECT_THAT(cipher("skip-verify"), Not(AnyOf(IsEmpty(), StartsWith("error"))));
  // This server offers TLS, so the first attempt must succeed; falling back to a plain connection
  // would give an empty cipher.
  EXPECT_THAT(cipher("preferred"), Not(AnyOf(IsEmpty(), StartsWith("error"))));
  // Signed by a CA that the system does not trust: refused.
  EXPECT_THAT(cipher("true"), AllOf(StartsWith("error: "), HasSubstr("certificate")));
  // Trusted through OpenSSL's default store (SSL_CERT_FILE): verified.
  validator::testing::ScopedEnv trust("SSL_CERT_FILE", server_->CaFile());
  // The variable stays set until the test ends, so the CA is still trusted in the last check and
  // only the host name is left to refuse.
  EXPECT_THAT(cipher("true"), Not(AnyOf(IsEmpty(), StartsWith("error"))));
  // The certificate names 127.0.0.1 only.
  EXPECT_THAT(cipher("true", "localhost"), AllOf(StartsWith("error: "), HasSubstr("certificate")));
}

}  // namespace
}  // namespace validator::modules::sql
