/*
 * Checks the clamd Lua module from the script's side: URL parsing and verdicts from tables of
 * cases, and scans against running clamd processes or loopback peers that play a scripted part of
 * the protocol. A Lua prelude flattens a scan into six strings, or into "nil" and a message, and
 * the tests compare those lists whole or by index. The clamd processes are shared by the suite,
 * while the Lua state, and with it the kept connections, is new for each test. Within a test the
 * order of scans therefore matters: a later one may travel on the connection an earlier one left.
 * Tests that stop or cut a service use one of their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kdcrypto/kdcrypto_enc.h"
#include "lua/lua_glue.h"
#include "metrics/run_metrics.h"
#include "modules/modules.h"
#include "modules/scan/clamd_client.h"
#include "modules/testing/clamd_server.h"
#include "modules/testing/example_policy.h"
#include "modules/testing/loopback_peer.h"
#include "modules/testing/script_fixture.h"
#include "util/testing/temp_dir.h"

namespace validator::modules {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ClamdServer;
using testing::LoopbackPeer;
using testing::PeerConnection;
using testing::ScriptFixture;
using testing::Values;

TEST(ClamdAddressTest, UrlsOfBothForms) {
  struct Case {
    const char* url;
    const char* normal;  // nullptr: refused
  } cases[] = {
      {"unix:/run/clamav/clamd.ctl", "unix:/run/clamav/clamd.ctl"},
      {"unix:///run/clamd.ctl", "unix:/run/clamd.ctl"},
      {"tcp://127.0.0.1:3311", "tcp://127.0.0.1:3311"},
      {"tcp://scanner.example", "tcp://scanner.example:3310"},
      {"tcp://[::1]:3311/", "tcp://[::1]:3311"},
      {"tcp://[::1]", "tcp://[::1]:3310"},
      {"unix:relative.ctl", nullptr},
      {"unix:", nullptr},
      {"icap://127.0.0.1/x", nullptr},
      {"tcp://", nullptr},
      {"tcp://host:port", nullptr},
      {"tcp://[::1", nullptr},
      {"tcp://user@host:1", nullptr},
      {"/run/clamd.ctl", nullptr},
  };
  for (const Case& c : cases) {
    scan::ClamdAddress address;
    std::string error;
    bool ok = scan::ClamdAddress::Parse(c.url, address, error);
    EXPECT_EQ(ok, c.normal != nullptr) << c.url << ": " << error;
    // The null check matters when a URL that should be refused is accepted: the mismatch is
    // already reported above, and comparing a string with a null pointer would be undefined.
    if (ok && c.normal != nullptr) {
      EXPECT_EQ(address.Url(), c.normal) << c.url;
    }
    if (!ok) {
      // Refusals share this phrase whatever their cause; the cause and the URL follow it.
      EXPECT_THAT(error, HasSubstr("not a clamd URL")) << c.url;
    }
  }
}

// verdict(result, err) for every form of answer, and for what scan()
// returns when there is none.
TEST(ClamdVerdictTest, EachFormOfResult) {
  // No clamd is needed here: verdict() judges the values it is given and opens no connection.
  ScriptFixture lua;
  ASSERT_EQ(lua.Run("clamd = require('clamd')"), "");
  // `arguments` is pasted into the call as Lua text, so a case can pass one value or two. The
  // cases 'ok' and 'OK ' pin that the status is compared exactly. Where the first argument is no
  // table, the second explains the error if it is not nil (false, 42 gives "42"), else the first
  // ('a text'), else a fixed message.
  struct Case {
    const char* arguments;
    Values expected;
  } cases[] = {
      {"{status = 'OK'}", {"clean", ""}},
      {"{status = 'FOUND', signature = 'Win.Test.EICAR_HDB-1'}", {"infected", "Win.Test.EICAR_HDB-1"}},
      {"{status = 'FOUND', signature = 'Heuristics.Limits.Exceeded.MaxFileSize'}",
       {"blocked", "Heuristics.Limits.Exceeded.MaxFileSize"}},
      {"{status = 'FOUND', signature = 'Heuristics.Limits.Exceeded.MaxScanSize'}",
       {"blocked", "Heuristics.Limits.Exceeded.MaxScanSize"}},
      {"{status = 'FOUND', signature = 'Heuristics.Encrypted.Zip'}", {"blocked", "Heuristics.Encrypted.Zip"}},
      {"{status = 'FOUND', signature = 'Heuristics.Phishing.Email.SpoofedDomain'}",
       {"infected", "Heuristics.Phishing.Email.SpoofedDomain"}},
      {"{status = 'FOUND'}", {"error", "clamd found something it did not name"}},
      {"{status = 'ERROR', message = 'INSTREAM size limit exceeded.'}", {"blocked", "INSTREAM size limit exceeded."}},
      {"{status = 'ERROR', message = 'lstat() failed: No such file or directory.'}",
       {"error", "clamd: lstat() failed: No such file or directory."}},
      {"{status = 'ok'}", {"error", "unexpected clamd answer: ok"}},
      {"{}", {"error", "unexpected clamd answer: "}},
      {"{status = 'OK '}", {"error", "unexpected clamd answer: OK "}},
      {"nil, 'clamd unix:/x: connect: No such file or directory'",
       {"error", "clamd unix:/x: connect: No such file or directory"}},
      {"nil", {"error", "no answer from clamd"}},
      {"false, 42", {"error", "42"}},
      {"'a text'", {"error", "a text"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lua.Eval(std::string("return clamd.verdict(") + c.arguments + ")"), c.expected) << c.arguments;
  }
}

// scan() described: status, signature or message, by, bytes, verdict and
// finding; or "nil" and the message.
constexpr const char* kPrelude = R"(
clamd = require('clamd')
unprotect = require('unprotect')
function describe(r, e)
  if not r then return 'nil', e end
  local verdict, finding = clamd.verdict(r, e)
  return r.status, r.signature or r.message or '', r.by, tostring(r.bytes), verdict, finding
end
function scan(target, options) return describe(clamd.scan(target, options)) end
function scanfile(path, options)
  local f = assert(io.open(path, 'rb'))
  f:read(10)  -- whatever was read of it, the whole file is scanned
  local a, b, c, d, e, g = scan(f, options)
  f:close()
  return a, b, c, d, e, g
end
)";

// Fixture over three clamd processes that differ in their limits. They are started once for the
// suite; the temporary directory `files_` and the Lua state are made anew for each test, so no
// kept connection passes from one test to the next.
class ClamdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves the server pointers null when clamd is not there; SetUp then skips each test before
    // it could use one, and deleting null pointers at the end does nothing.
    if (!ClamdServer::Missing().empty()) return;
    dir_ = new validator::testing::TempDir();
    // Starts one server in its own subdirectory. A failure is noted in startError_ and gives
    // nullptr, so the other servers are still tried and SetUp can show all the reasons together.
    // release() hands the server to a raw static pointer, which TearDownTestSuite deletes.
    auto start = [](const char* name, bool tcp, const std::string& config) -> ClamdServer* {
      auto started = ClamdServer::Start(std::filesystem::path(dir_->path()) / name, tcp, config);
      if (started.ok()) return std::move(started).value().release();
      startError_ += started.error().Message() + "\n";
      return nullptr;
    };
    // The one server here that also listens on TCP. Its 100M stream limit lies well above the
    // largest body streamed to it, 30 MiB, so no size test meets a limit by accident.
    main_ = start("main", true, "StreamMaxLength 100M\nAlertExceedsMax yes\n");
    // Both limits are 1M, so one 2 MiB file shows both outcomes: streamed it breaks the stream
    // limit, by descriptor it breaks the file limit.
    limited_ = start("limited", false, "StreamMaxLength 1M\nMaxFileSize 1M\nAlertExceedsMax yes\n");
    // The same file limit as `limited`, but without the alert: a larger file comes back as OK.
    lenient_ = start("lenient", false, "MaxFileSize 1M\nAlertExceedsMax no\n");
  }
  // The servers go first and the directory last, because each server was started in a subdirectory
  // of it.
  static void TearDownTestSuite() {
    for (ClamdServer** s : {&main_, &limited_, &lenient_}) {
      delete *s;
      *s = nullptr;
    }
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // An absent clamd skips the test, but one that is there and did not start fails it, so a bad
    // configuration does not pass for a skip.
    if (std::string why = ClamdServer::Missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(main_ && limited_ && lenient_) << startError_;
    ASSERT_EQ(lua_.Run(kPrelude), "");
  }

  std::string Write(const std::string& name, const std::string& content) { return files_.Write(name, content); }

  // n bytes of every value, with the marker at `at` (npos: none).
  static std::string Content(std::size_t n, std::size_t at) {
    std::string bytes(n, '\0');
    // A fixed pattern, so that each run scans the same bytes. 7919 is odd, so i * 7919 takes all
    // 256 byte values in turn (0, 239, 222, ...); i / 251 adds one more every 251 bytes, which
    // keeps the pattern from simply repeating every 256.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    // Overwrites as many bytes as the marker has, so the size stays n. This holds for `at` up to n
    // minus the marker's length; beyond that the content would grow, and past n replace() throws.
    if (at != std::string::npos) bytes.replace(at, std::strlen(testing::kTestMarker), testing::kTestMarker);
    return bytes;
  }

  // A protected copy of `plain` for the passphrase "pw".
  std::string Protect(const std::string& name, const std::string& plain) {
    // The library protects from path to path, so the plain content has to be a file first.
    std::string src = Write(name + ".plain", plain);
    std::string dst = files_ / name;
    const char* passphrases[] = {"pw"};
    kdcrypto_protect_options options{passphrases, 1, KDCRYPTO_HASH_SHA256, 0};
    // Starts as an empty string, so the message below can print it whatever the call wrote.
    char errbuf[KDCRYPTO_ERRBUF_SIZE] = "";
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do.
    EXPECT_EQ(kdcrypto_protect_file(src.c_str(), dst.c_str(), &options, errbuf), KDCRYPTO_OK) << errbuf;
    return dst;
  }

  static inline validator::testing::TempDir* dir_ = nullptr;
  static inline ClamdServer* main_ = nullptr;
  static inline ClamdServer* limited_ = nullptr;
  static inline ClamdServer* lenient_ = nullptr;
  static inline std::string startError_;
  validator::testing::TempDir files_;
  // Declared after files_ and so destroyed before it: open Lua files and kept connections are
  // closed while the directory still exists.
  ScriptFixture lua_;
};

// Clean and marked files of three sizes, the marker at the start, in the
// middle and at the end: by descriptor over the local socket, streamed over
// it and streamed over TCP, each as a path and as an open file.
TEST_F(ClamdTest, FilesOfEverySizeByDescriptorAndStreamed) {
  const std::size_t none = std::string::npos;
  const std::size_t marker = std::strlen(testing::kTestMarker);
  const std::string threat = testing::kTestThreat;
  // 4096 bytes is less than one chunk of a stream, 1 MiB is exactly one (kChunk), 30 MiB is
  // thirty. With four marker positions, three ways and two calls this makes 72 scans.
  for (std::size_t size : {std::size_t{4096}, std::size_t{1} << 20, std::size_t{30} << 20}) {
    // The last position puts the marker's final byte on the file's final byte, so a scan that lost
    // the tail would come out clean.
    for (std::size_t at : {none, std::size_t{0}, size / 2, size - marker}) {
      std::string path = Write("f", Content(size, at));
      struct Way {
        std::string options;
        const char* by;
      } ways[] = {
          {"{url = '" + main_->UnixUrl() + "'}", "descriptor"},
          {"{url = '" + main_->UnixUrl() + "', stream = true}", "stream"},
          {"{url = '" + main_->TcpUrl() + "'}", "stream"},
      };
      for (const Way& way : ways) {
        // A path makes the module open a descriptor of its own; an open file is scanned through
        // the caller's descriptor, whose position has already moved.
        for (const char* call : {"scan", "scanfile"}) {
          SCOPED_TRACE(std::to_string(size) + " marker at " + std::to_string(at) + " " + way.options + " " + call);
          Values got = lua_.Eval(std::string("return ") + call + "('" + path + "', " + way.options + ")");
          if (at == none) {
            EXPECT_EQ(got, Values({"OK", "", way.by, std::to_string(size), "clean", ""}));
          } else {
            // The threat appears twice: as clamd's signature and as the finding of the verdict.
            // The byte count is the whole size in both ways, since a stream is sent to its end
            // before this answer comes.
            EXPECT_EQ(got, Values({"FOUND", threat, way.by, std::to_string(size), "infected", threat}));
          }
        }
      }
    }
  }
}

// The plaintext has no descriptor that could be passed, so the object streams even to the local
// socket. The 128 bytes read beforehand move its position, and the scan has to seek back to 0 to
// report the full size.
TEST_F(ClamdTest, AnUnprotectObjectStreams) {
  const std::size_t size = 3 << 20;
  std::string clean = Protect("clean", Content(size, std::string::npos));
  // The marker lies 1000 bytes before the end, in the last of three chunks, so decryption that
  // stopped early would miss it.
  std::string marked = Protect("marked", Content(size, size - 1000));
  for (const std::string& url : {main_->UnixUrl(), main_->TcpUrl()}) {
    SCOPED_TRACE(url);
    auto scanProtected = [&](const std::string& path) {
      return lua_.Eval("local f = assert(unprotect.open('" + path + "', 'pw')) f:read(128) return scan(f, {url = '" +
                       url + "'})");
    };
    EXPECT_EQ(scanProtected(clean), Values({"OK", "", "stream", std::to_string(size), "clean", ""}));
    EXPECT_EQ(scanProtected(marked), Values({"FOUND", testing::kTestThreat, "stream", std::to_string(size), "infected",
                                             testing::kTestThreat}));
  }
}

// Streamed bodies report the bytes sent after each chunk, as the icap
// module does; a file clamd reads by itself reports nothing.
TEST_F(ClamdTest, ProgressOfStreamedBodies) {
  // (5 << 19) + 7 is 2621447 bytes: two full chunks of 1048576 and a rest of 524295. The reports
  // are running totals, not chunk sizes, so the last equals the file's size.
  std::string path = Write("p", Content((5 << 19) + 7, std::string::npos));
  ASSERT_EQ(lua_.Eval("return scan('" + path + "', {url = '" + main_->TcpUrl() + "'})")[0], "OK");
  EXPECT_EQ(lua_.StatusUpdates(), (std::vector<std::string>{"validating 1048576", "validating 2097152",
                                                             "validating 2621447"}));
  ASSERT_EQ(lua_.Eval("return scan('" + path + "', {url = '" + main_->UnixUrl() + "'})")[2], "descriptor");
  // The list still holds the three reports of the stream above, so an unchanged size means that
  // the descriptor scan added none.
  EXPECT_EQ(lua_.StatusUpdates().size(), 3u);
}

// What a limit of clamd's stopped is never clean: a stream over its
// StreamMaxLength is refused with clamd's text, a file over MaxFileSize is
// a finding with AlertExceedsMax on; with it off clamd passes the file as
// OK, which only a size cap of the policy's can catch (see the example's
// test).
TEST_F(ClamdTest, ScannerLimitsAreNeverClean) {
  // 2 MiB, twice the 1M limits of both `limited` and `lenient`.
  std::string big = Write("big", Content(2 << 20, std::string::npos));
  std::string within = Write("within", Content(1000, 0));
  const std::string exceeded = "Heuristics.Limits.Exceeded.MaxFileSize";
  struct Case {
    std::string options;
    std::string path;
    Values expected;
  } cases[] = {
      {"{url = '" + limited_->UnixUrl() + "', stream = true}", big,
       {"ERROR", "INSTREAM size limit exceeded.", "stream", "1048576", "blocked", "INSTREAM size limit exceeded."}},
      {"{url = '" + limited_->UnixUrl() + "'}", big,
       {"FOUND", exceeded, "descriptor", "2097152", "blocked", exceeded}},
      {"{url = '" + lenient_->UnixUrl() + "'}", big, {"OK", "", "descriptor", "2097152", "clean", ""}},
      // A connection that clamd closed after a refusal costs the next file
      // nothing.
      {"{url = '" + limited_->UnixUrl() + "', stream = true}", within,
       {"FOUND", testing::kTestThreat, "stream", "1000", "infected", testing::kTestThreat}},
  };
  // The cases share one Lua state and its kept connections, so their order counts: the last one
  // goes to the server that refused the first.
  for (const Case& c : cases) {
    Values got = lua_.Eval("return scan('" + c.path + "', " + c.options + ")");
    // The bytes that went before clamd refused depend on timing.
    if (c.expected[0] == "ERROR" && got.size() == 6) got[3] = c.expected[3];
    EXPECT_EQ(got, c.expected) << c.options << " " << c.path;
  }
}

// A worker's files share one connection, in one session; clamd stopped
// between two files fails the second with the reason, and a clamd started
// again is found again.
TEST_F(ClamdTest, SessionsAndAStoppedClamd) {
  std::string file = Write("small", Content(4096, std::string::npos));
  {
    LoopbackPeer relay([&](PeerConnection& c) { c.RelayTo(std::stoi(main_->TcpUrl().substr(16))); });
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(lua_.Eval("return scan('" + file + "', {url = 'tcp://127.0.0.1:" + relay.Port() + "'})")[4],
                "clean");
    }
    // Five scans over one connection: each answered request put it back for the next.
    EXPECT_EQ(relay.Connections(), 1);
  }
  // A server of this test's own, since stopping a shared one would fail the tests after it.
  std::filesystem::path dir = std::filesystem::path(files_.path()) / "own";
  auto own = ClamdServer::Start(dir);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  std::string options = "{url = '" + (*own)->UnixUrl() + "'}";
  EXPECT_EQ(lua_.Eval("return scan('" + file + "', " + options + ")")[4], "clean");
  (*own)->Stop();
  // The kept connection is dead and a new one cannot be opened, so scan() gives nil and a message
  // that names the service.
  Values stopped = lua_.Eval("return scan('" + file + "', " + options + ")");
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0], "nil");
  EXPECT_THAT(stopped[1], StartsWith("clamd " + (*own)->UnixUrl() + ": "));
  EXPECT_EQ(lua_.Eval("return clamd.verdict(clamd.scan('" + file + "', " + options + "))")[0], "error");
  // The same directory gives the same socket path, so `options`, built from the first server's
  // URL, reaches the new one.
  own = ClamdServer::Start(dir);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(lua_.Eval("return scan('" + file + "', " + options + ")")[4], "clean");
}

// clamd closing a kept connection just as it is taken costs one more try on
// a new connection; a new connection closed before any answer is the error.
TEST_F(ClamdTest, AClosedSessionIsTriedOnceMore) {
  // The peer's handler runs once per connection and `served` tells it which part to play: answer
  // one request and close on the second, answer one and wait, close unanswered.
  std::string file = Write("small", Content(4096, std::string::npos));
  int served = 0;
  LoopbackPeer peer([&](PeerConnection& c) {
    ++served;
    // The explicit length of 10 includes the NUL that ends the command; a view made from the
    // literal alone would stop before it.
    std::string command = c.ReadUntil(std::string_view("zINSTREAM\0", 10));
    if (served == 1) {
      // Four zero bytes are the zero length that ends the stream, so the peer answers after the
      // whole body.
      c.ReadUntil(std::string_view("\0\0\0\0", 4));
      c.Write(std::string_view("1: stream: OK\0", 14));
      c.ReadUntil(std::string_view("zINSTREAM\0", 10));  // the second file: closed unanswered
    } else if (served == 2) {
      c.ReadUntil(std::string_view("\0\0\0\0", 4));
      // The id is 1 again: requests are numbered per session, and the retried file is the first
      // request of this one.
      c.Write(std::string_view("1: stream: OK\0", 14));
      c.WaitForClose();
    }
    // the third: closed unanswered, on a new connection
  });
  std::string options = "{url = 'tcp://127.0.0.1:" + peer.Port() + "'}";
  EXPECT_EQ(lua_.Eval("return scan('" + file + "', " + options + ")")[4], "clean");
  // The first session closes on this file before a byte of its answer, so the module rewinds the
  // body and sends it again on a second connection; the script sees just the clean result.
  EXPECT_EQ(lua_.Eval("return scan('" + file + "', " + options + ")")[4], "clean");
  EXPECT_EQ(peer.Connections(), 2);
  // Ends the kept session (zEND), so the second connection's peer is done.
  ASSERT_EQ(lua_.Run("clamd = nil package.loaded.clamd = nil collectgarbage() collectgarbage()"), "");
  // Loads the module afresh. Its new state keeps no connection, so the next scan opens one, and a
  // request that fails on a newly opened connection is not repeated.
  ASSERT_EQ(lua_.Run(kPrelude), "");
  EXPECT_EQ(lua_.Eval("return scan('" + file + "', " + options + ")"),
            Values({"nil", "clamd tcp://127.0.0.1:" + peer.Port() + ": the connection was closed before an answer"}));
}

// Answers that are none of clamd's, and a peer that never answers (the
// deadline of the whole answer).
TEST_F(ClamdTest, BadAnswersAndNoAnswer) {
  std::string file = Write("small", Content(4096, std::string::npos));
  // In order: a wrong request id, a right id with an unknown text, an answer cut off before its
  // NUL, and 70000 bytes without a NUL, more than the 65536 of kMaxAnswer. The explicit lengths
  // keep the closing NUL in the first two.
  struct Case {
    std::string answer;
    std::string message;
  } cases[] = {
      {std::string("2: stream: OK\0", 14), "an answer to another request: 2: stream: OK"},
      {std::string("1: stream: maybe\0", 17), "an answer that is none of clamd's: stream: maybe"},
      {std::string("1: stream: O"), "the connection was closed in the middle of an answer"},
      {std::string(70000, 'x'), "an answer without its end"},
  };
  for (const Case& c : cases) {
    // A peer for each case, which answers once the body has ended, so that the answer and not the
    // sending decides the outcome.
    LoopbackPeer peer([&](PeerConnection& conn) {
      conn.ReadUntil(std::string_view("\0\0\0\0", 4));
      conn.Write(c.answer);
    });
    Values got = lua_.Eval("return scan('" + file + "', {url = 'tcp://127.0.0.1:" + peer.Port() + "'})");
    ASSERT_EQ(got.size(), 2u) << got[0];
    EXPECT_THAT(got[1], HasSubstr(c.message));
  }
  LoopbackPeer silent([](PeerConnection& c) { c.Hang(); });
  // TIMEOUT is read from the module table at each call, so setting it in the same script takes
  // effect at once; it lasts as long as this test's Lua state.
  Values got = lua_.Eval("clamd.TIMEOUT = 0.3 return scan('" + file + "', {url = 'tcp://127.0.0.1:" + silent.Port() +
                         "'})");
  EXPECT_EQ(got, Values({"nil", "clamd tcp://127.0.0.1:" + silent.Port() + ": no answer within 0.3 s"}));
}

// A file that shrinks while it is sent is an error of the request, never a
// shorter file judged.
TEST_F(ClamdTest, AFileThatShrinksWhileItIsSent) {
  // 64 MiB is far more than socket buffers usually hold, so the sender is still busy with the body
  // when the file is cut.
  std::string path = Write("shrinks", Content(64 << 20, std::string::npos));
  LoopbackPeer peer([&](PeerConnection& c) {
    c.ReadUntil(std::string_view("zINSTREAM\0", 10));
    // The command has arrived, so the size was already taken by fstat; the data now ends short of
    // that announced size.
    std::filesystem::resize_file(path, 0);
    c.WaitForClose();
  });
  Values got = lua_.Eval("return scan('" + path + "', {url = 'tcp://127.0.0.1:" + peer.Port() + "'})");
  ASSERT_EQ(got.size(), 2u) << got[0];
  // The message speaks of the file and does not start with "clamd <url>", as failures of the
  // connection do.
  EXPECT_THAT(got[1], StartsWith("the file changed while it was sent"));
}

// Two kinds of failure are told apart by index: a failed operation returns nil and a message,
// found at [1], while a misuse raises a Lua error, whose text is at [0].
TEST_F(ClamdTest, VersionPingAndMisuse) {
  EXPECT_THAT(lua_.Eval("return clamd.version('" + main_->UnixUrl() + "')")[0], StartsWith("ClamAV "));
  EXPECT_EQ(lua_.Eval("return clamd.ping('" + main_->TcpUrl() + "')"), Values({"true"}));
  EXPECT_EQ(lua_.Eval("clamd.URL = '" + main_->UnixUrl() + "' return clamd.ping()"), Values({"true"}));
  std::string absent = "unix:" + files_.path() + "/none.sock";
  EXPECT_EQ(lua_.Eval("return clamd.ping('" + absent + "')"),
            Values({"nil", "clamd " + absent + ": connect: No such file or directory"}));
  EXPECT_THAT(lua_.Eval("return clamd.scan('/etc/hostname', {url = 'icap://x/y'})")[1], HasSubstr("not a clamd URL"));
  // The path is opened before any connection is made, so a missing file is reported without asking
  // clamd.
  EXPECT_EQ(lua_.Eval("return clamd.scan('" + files_.path() + "/missing')")[1],
            "cannot open " + files_.path() + "/missing: No such file or directory");
  // A directory can be opened for reading; the check of its type after fstat is what refuses it.
  EXPECT_EQ(lua_.Eval("return clamd.scan('" + files_.path() + "')")[1], "not a regular file");
  // Lua would convert 42 to a string, but the module looks at the type itself and takes no number
  // for a path.
  EXPECT_THAT(lua_.Eval("return clamd.scan(42)")[0], HasSubstr("a path, an open file or an unprotect object"));
  EXPECT_THAT(lua_.Eval("return clamd.scan('x', 'unix:/x')")[0], HasSubstr("a table of options expected"));
  // A closed Lua file is still a file handle, with a null FILE pointer inside, so it gets a
  // message of its own.
  EXPECT_THAT(lua_.Eval("local f = io.open('/etc/hostname') f:close() return clamd.scan(f)")[0],
              HasSubstr("closed file"));
}

// examples/clamd-scan.lua: clean and marked files, a file over clamd's
// MaxFileSize (refused by clamd with AlertExceedsMax on; with it off only the
// policy's size cap refuses it), and no clamd at all.
TEST_F(ClamdTest, TheExamplePolicy) {
  ASSERT_EQ(lua_.Run(testing::kExamplePolicyRunner), "");
  const std::string clean = Write("clean.bin", Content(100000, std::string::npos));
  const std::string marked = Write("marked.bin", Content(100000, 50000));
  const std::string big = Write("big.bin", Content(2 << 20, std::string::npos));
  // 1 MiB, the same as the lenient server's MaxFileSize: the policy's cap stands in for the alert
  // that this server does not give.
  const std::string cap = "1048576";
  // `expected` holds the outcome, a byte count and the message. The count is 0 in the cases that
  // got no scan result: the size cap, the absent socket and the bad URL.
  struct Case {
    std::string path;
    std::string url;
    std::string maxBytes;  // "": the policy's default
    std::string expected;
  } cases[] = {
      {clean, main_->UnixUrl(), "", "ok 100000"},
      {clean, main_->TcpUrl(), "", "ok 100000"},
      {marked, main_->UnixUrl(), "", std::string("error 100000 infected: ") + testing::kTestThreat},
      {big, limited_->UnixUrl(), "",
       "error 2097152 blocked by the scanner: Heuristics.Limits.Exceeded.MaxFileSize"},
      {big, lenient_->UnixUrl(), "", "ok 2097152"},
      {big, lenient_->UnixUrl(), cap,
       "error 0 big.bin is larger than the scanner scans (2097152 bytes > 1048576): raise the scanner's limit and "
       "VALIDATOR_SCAN_MAX_BYTES together"},
      {clean, "unix:" + files_.path() + "/none.sock", "",
       "error 0 clamd scan of clean.bin failed: clamd unix:" + files_.path() +
           "/none.sock: connect: No such file or directory"},
      {clean, "icap://127.0.0.1/x", "",
       "error 0 clamd scan of clean.bin failed: not a clamd URL (unknown scheme; unix:/path or tcp://host:port): "
       "icap://127.0.0.1/x"},
  };
  for (const Case& c : cases) {
    // An empty maxBytes leaves the variable out altogether, so the policy falls back on its
    // default and does not see an empty value.
    std::string vars = "{VALIDATOR_CLAMD_URL = '" + c.url + "', VALIDATOR_CLAMD_TIMEOUT = '30'" +
                       (c.maxBytes.empty() ? "" : ", VALIDATOR_SCAN_MAX_BYTES = '" + c.maxBytes + "'") + "}";
    EXPECT_EQ(lua_.Eval("return policy('" VALIDATOR_EXAMPLES_DIR "/clamd-scan.lua', '" + c.path + "', " + vars + ")"),
              Values({c.expected}))
        << c.path << " " << c.url;
  }
}

// A set of two services: files spread over both; one gone in the middle
// costs no file an error (each goes to the other, once); both gone, every
// file is refused with both reasons.
TEST_F(ClamdTest, ASetOfTwoServices) {
  metrics::Registry registry;
  std::unique_ptr<metrics::RunMetrics> run = std::move(metrics::RunMetrics::Register(registry, {}).value());
  // The function captures nothing, so the metrics pointer comes to it as the argument, at index 1
  // of the Lua stack.
  ASSERT_FALSE(lua::ProtectedRun(
      lua_.L(),
      [](lua_State* L) {
        modules::SetRunMetrics(L, static_cast<metrics::RunMetrics*>(lua_touserdata(L, 1)));
        return 0;
      },
      run.get()));
  const std::string clean = Write("clean", Content(4096, std::string::npos));
  const std::string marked = Write("marked", Content(4096, 100));
  const int port = std::stoi(main_->TcpUrl().substr(16));
  // Both peers relay to the same clamd, so the verdicts are alike and what differs is the route.
  auto relay = [port](PeerConnection& c) { c.RelayTo(port); };
  auto first = std::make_unique<LoopbackPeer>(relay);
  auto second = std::make_unique<LoopbackPeer>(relay);
  const std::string one = "tcp://127.0.0.1:" + first->Port(), two = "tcp://127.0.0.1:" + second->Port();
  // `urls` is a Lua expression, a quoted text or a table, pasted in as it is. Even turns scan the
  // clean file, odd ones the marked file; a failed scan is counted under its message, so a
  // mismatch shows the reason.
  auto scanAll = [&](const std::string& urls, int n) {
    std::map<std::string, int> verdicts;
    for (int i = 0; i < n; ++i) {
      Values got = lua_.Eval("return scan('" + (i % 2 == 0 ? clean : marked) + "', {url = " + urls + "})");
      ++verdicts[got.size() == 6 ? got[4] : got[0] + " " + got[1]];
    }
    return verdicts;
  };
  // The set as one text and as a list: 12 scans in all, taken in turn, six for each service.
  for (const std::string& urls : {"'" + one + " " + two + "'", "{'" + one + "', '" + two + "'}"}) {
    EXPECT_EQ(scanAll(urls, 6), (std::map<std::string, int>{{"clean", 3}, {"infected", 3}})) << urls;
  }
  EXPECT_EQ(first->Connections(), 1);
  EXPECT_EQ(second->Connections(), 1);
  // Ends the first service while a connection to it is still kept. The next file sent its way
  // fails before any answer and goes to the second, and the first is set aside.
  first.reset();
  EXPECT_EQ(scanAll("'" + one + " " + two + "'", 10), (std::map<std::string, int>{{"clean", 5}, {"infected", 5}}));
  // Still the connection from before: taking over the first service's files opened no other.
  EXPECT_EQ(second->Connections(), 1);
  second.reset();
  Values refused = lua_.Eval("return scan('" + clean + "', {url = '" + one + " " + two + "'})");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], "nil");
  EXPECT_THAT(refused[1], StartsWith("no clamd service could take the file: "));
  // The reason names the service whether it was tried just now or skipped as set aside, because
  // the reason of its last failure is kept.
  EXPECT_THAT(refused[1], HasSubstr("clamd " + one + ": "));
  EXPECT_THAT(refused[1], HasSubstr("clamd " + two + ": "));
  EXPECT_EQ(lua_.Eval("return clamd.verdict(clamd.scan('" + clean + "', {url = '" + one + " " + two + "'}))")[0],
            "error");
  // Per service: 3 + 3 files before the first went, the rest on the second;
  // each down after it failed.
  auto count = [&](const std::string& url, const char* outcome) {
    return run->ScannerRequests("clamd", url, outcome).Value();
  };
  EXPECT_EQ(count(one, "ok") + count(one, "found"), 6u);
  // Its 6 of the first 12 and all 10 that followed. A file that failed over counts as "failed" for
  // one service and as answered for the other.
  EXPECT_EQ(count(two, "ok") + count(two, "found"), 16u);
  // A lower bound, since the number of failed tries depends on when a service set aside may be
  // tried again.
  EXPECT_GE(count(one, "failed"), 1u);
  EXPECT_GE(count(two, "failed"), 1u);
  // The gauge goes to 0 when a request fails through the service, and no later request succeeded
  // to raise it.
  EXPECT_EQ(run->ScannerUp("clamd", one).Value(), 0);
  EXPECT_EQ(run->ScannerUp("clamd", two).Value(), 0);
}

}  // namespace
}  // namespace validator::modules
