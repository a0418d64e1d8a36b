#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "fakes/loopback_http.h"
#include "modules/testing/loopback_peer.h"
#include "modules/testing/script_fixture.h"
#include "util/testing/temp_dir.h"

namespace validator::modules {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackPeer;
using testing::PeerConnection;
using testing::ScriptFixture;
using testing::Values;

class SocketHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(http_.Start([this](httplib::Server& server) { route(server); }));
  }

  void route(httplib::Server& server) {
    server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Twice", "one");
      res.set_header("X-Twice", "two");
      res.set_content("hello there", "text/html");
    });
    server.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_ = req.method + " " + req.get_header_value("Content-Type") + " " + req.body;
      res.status = 201;
      res.set_content("got it", "text/plain");
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  }

  std::string Base() const { return http_.BaseUrl(); }
  std::string Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::string seen_;
  fakes::LoopbackHttp http_;  // last: stopped before what its handlers use goes
};

TEST_F(SocketHttpTest, AnswersOfAnyStatusAreResults) {
  ScriptFixture lua;
  std::string prelude = "local http = require('socket.http') local BASE = '" + Base() + "'\n";
  struct Case {
    const char* chunk;
    Values want;
  } cases[] = {
      {"local b, h, c = http.request(BASE .. '/hello') return b, h['x-twice'], h['content-type'], c",
       {"hello there", "one\ntwo", "text/html", "200"}},
      {"local b, h, c = http.request(BASE .. '/echo', 'payload') return b, c", {"got it", "201"}},
      {"local b, h, c = http.request(BASE .. '/missing') return b, c", {"no such thing", "404"}},
      {"local b, h, c = http.request(BASE .. '/moved') return b, c", {"hello there", "200"}},
      {"local u = (BASE .. '/hello'):gsub('^http', 'webhdfs') local b, h, c = http.request(u) return b, c",
       {"hello there", "200"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lua.Eval(prelude + c.chunk), c.want) << c.chunk;
  EXPECT_EQ(Seen(), "POST text/plain payload");
}

TEST_F(SocketHttpTest, FailuresRaise) {
  ScriptFixture lua;
  std::string prelude = "local http = require('socket.http') local BASE = '" + Base() + "'\n";
  int closedPort = testing::FreePort();
  EXPECT_THAT(lua.Run(prelude + "http.request(BASE .. '/loop')"), HasSubstr("/loop"));
  EXPECT_THAT(lua.Run(prelude + "http.request('http://127.0.0.1:" + std::to_string(closedPort) + "/')"),
              HasSubstr("127.0.0.1:" + std::to_string(closedPort)));
  EXPECT_THAT(lua.Run(prelude + "http.request('not a url')"), HasSubstr("not a url"));
}

// ------------------------------------------------------------ table form

// Collects the body into a table: request(t) -> result, code, status line, body, headers
const char* const kTablePrelude = R"(
local http = require('socket.http')
local ltn12 = require('ltn12')
local socket = require('socket')
local function get(t)
  local body = {}
  t.sink = ltn12.sink.table(body)
  local r, code, headers, status = http.request(t)
  return r, code, status, table.concat(body), headers
end
)";

// The peer of LuaSocket's own HTTP test cases: chunked answers, redirects
// (one, a loop, to plain HTTP), basic authentication and bodies reflected.
void TableFormRoutes(httplib::Server& server, std::atomic<int>& loops) {
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Twice", "one");
    res.set_header("X-Twice", "two");
    res.set_content("hello there", "text/html");
  });
  server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      for (const char* part : {"alpha-", "beta-", "gamma"}) sink.write(part, std::strlen(part));
      sink.done();
      return true;
    });
  });
  auto reflect = [](const httplib::Request& req, httplib::Response& res) {
    std::string length = req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "none";
    std::string coding = req.has_header("Transfer-Encoding") ? req.get_header_value("Transfer-Encoding") : "none";
    res.set_content(req.method + " " + length + " " + coding + " " + req.body, "text/plain");
  };
  server.Post("/reflect", reflect);
  server.Put("/reflect", reflect);
  server.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Connection") + "|" + req.get_header_value("TE") + "|" +
                        req.get_header_value("X-Custom") + "|" + req.get_header_value("Host") + "|" + req.version,
                    "text/plain");
  });
  server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
  server.Post("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
  server.Get("/loop", [&loops](const httplib::Request&, httplib::Response& res) {
    ++loops;
    res.set_redirect("/loop");
  });
  server.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Basic dXNlcjpwYXNz") {  // user:pass
      res.set_content("welcome", "text/plain");
    } else {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
      res.set_content("who are you", "text/plain");
    }
  });
  server.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
}

TEST(SocketHttpTableTest, RequestsAsLuaSocketMakesThem) {
  std::atomic<int> loops{0};
  fakes::LoopbackHttp http;
  ASSERT_FALSE(http.Start([&](httplib::Server& s) { TableFormRoutes(s, loops); }));
  std::string port = std::to_string(http.Port());
  std::string closed = std::to_string(testing::FreePort());
  ScriptFixture lua;
  std::string prelude = std::string(kTablePrelude) + "local BASE = '" + http.BaseUrl() + "' local PORT = " + port +
                        " local CLOSED = " + closed + "\n";
  struct Case {
    const char* name;
    const char* chunk;
    Values want;
  } cases[] = {
      {"a get", "local r, c, s, b, h = get{url = BASE .. '/hello'} return r, c, s, b, type(h)",
       {"1", "200", "HTTP/1.1 200 OK", "hello there", "table"}},
      {"repeated headers are joined",
       "local h = select(5, get{url = BASE .. '/hello'}) return h['x-twice'], h['content-type']",
       {"one, two", "text/html"}},
      {"a chunked answer",
       "local r, c, s, b, h = get{url = BASE .. '/chunked'} return c, b, h['transfer-encoding']",
       {"200", "alpha-beta-gamma", "chunked"}},
      {"a body of known length",
       "local r, c, s, b = get{url = BASE .. '/reflect', method = 'POST', source = ltn12.source.string('payload'),"
       " headers = {['content-length'] = 7}} return c, b",
       {"200", "POST 7 none payload"}},
      {"a body of unknown length goes chunked",
       "local r, c, s, b = get{url = BASE .. '/reflect', method = 'PUT', source = ltn12.source.string('streamed')}"
       " return c, b",
       {"200", "PUT none chunked streamed"}},
      {"HTTP/1.1, keep-alive off, the request's own headers",
       "return (select(4, get{url = BASE .. '/headers', headers = {['x-custom'] = 'yes'}}))",
       {"close, TE|trailers|yes|127.0.0.1:" + port + "|HTTP/1.1"}},
      {"a redirect is followed",
       "local r, c, s, b, h = get{url = BASE .. '/redirect'} return c, b, h.location",
       {"200", "hello there", "/hello"}},
      {"redirect = false", "local r, c = get{url = BASE .. '/redirect', redirect = false} return c", {"302"}},
      {"a POST is not redirected",
       "local r, c = get{url = BASE .. '/redirect', method = 'POST', headers = {['content-length'] = 0}} return c",
       {"302"}},
      {"a redirect loop ends with its last answer", "local r, c, s = get{url = BASE .. '/loop'} return r, c",
       {"1", "302"}},
      {"basic authentication from the URL",
       "local r, c, s, b = get{url = 'http://user:pass@127.0.0.1:' .. PORT .. '/auth'} return c, b",
       {"200", "welcome"}},
      {"a refused password",
       "local r, c, s, b, h = get{url = 'http://user:nope@127.0.0.1:' .. PORT .. '/auth'}"
       " return c, b, h['www-authenticate']",
       {"401", "who are you", "Basic realm=\"test\""}},
      {"HEAD has no body", "local r, c, s, b = get{url = BASE .. '/hello', method = 'HEAD'} return c, b",
       {"200", ""}},
      {"204 has no body", "local r, c, s, b = get{url = BASE .. '/empty'} return c, b", {"204", ""}},
      {"create and step are used",
       "local made, steps = 0, 0"
       " local r, c = get{url = BASE .. '/hello', create = function() made = made + 1 return socket.tcp() end,"
       " step = function(...) steps = steps + 1 return ltn12.pump.step(...) end}"
       " return c, made, steps > 0",
       {"200", "1", "true"}},
      {"a refused connection", "local r, e = http.request{url = 'http://127.0.0.1:' .. CLOSED .. '/'} return r, e",
       {"nil", "connect 127.0.0.1:" + closed + ": Connection refused"}},
      {"no host", "return http.request{url = '/relative'}", {"nil", "invalid host 'nil'"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lua.Eval(prelude + c.chunk), c.want) << c.name;
  EXPECT_EQ(loops.load(), 6);  // the first request and five redirects
}

// Answers that only a raw peer gives: an HTTP/0.9 body, a 100 Continue in
// front, silence; and what a proxy is sent.
TEST(SocketHttpTableTest, RawAnswersAndProxies) {
  struct Case {
    const char* name;
    std::string answer;  // empty: none, the peer waits for the close
    const char* chunk;
    Values want;
    std::string head;  // the start of the request the peer saw
  } cases[] = {
      {"HTTP/0.9", "plain old body", "return get{url = BASE .. '/x'}", {"1", "200", "nil", "plain old body", "nil"},
       "GET /x HTTP/1.1\r\n"},
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
       "local r, c, s, b = get{url = BASE .. '/x'} return c, s, b", {"200", "HTTP/1.1 200 OK", "abc"},
       "GET /x HTTP/1.1\r\n"},
      {"a proxy gets the whole URL", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "local r, c, s, b = get{url = 'http://example.invalid/p?q=1', proxy = BASE} return c, b", {"200", "ok"},
       "GET http://example.invalid:80/p?q=1 HTTP/1.1\r\n"},
      {"silence", "", "http.TIMEOUT = 0.2 local r, e = http.request{url = BASE .. '/x'} http.TIMEOUT = 60 return r, e",
       {"nil", "timeout"}, "GET /x HTTP/1.1\r\n"},
  };
  for (const Case& k : cases) {
    std::string head;  // read once the peer has stopped
    {
      LoopbackPeer peer([&](PeerConnection& c) {
        head = c.ReadUntil("\r\n\r\n");
        if (k.answer.empty()) {
          c.WaitForClose();
          return;
        }
        c.Write(k.answer);
      });
      ScriptFixture lua;
      std::string prelude = std::string(kTablePrelude) + "local BASE = 'http://127.0.0.1:" + peer.Port() + "'\n";
      EXPECT_EQ(lua.Eval(prelude + k.chunk), k.want) << k.name;
    }
    EXPECT_EQ(head.substr(0, k.head.size()), k.head) << k.name;
  }
}

TEST(SocketHttpTableTest, HttpsWithItsCaFile) {
  validator::testing::TempDir dir;
  Result<fakes::TlsFiles> tls = fakes::MakeSelfSignedCertificate(dir.path(), "server");
  ASSERT_TRUE(tls.ok()) << tls.error().Message();
  std::atomic<int> loops{0};
  fakes::LoopbackHttp plain;
  ASSERT_FALSE(plain.Start([&](httplib::Server& s) { TableFormRoutes(s, loops); }));
  fakes::LoopbackHttp https(fakes::LoopbackOptions{.tls = *tls});
  ASSERT_FALSE(https.Start([&](httplib::Server& s) {
    TableFormRoutes(s, loops);
    s.Get("/tohttp", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.Url("/hello")); });
    s.Get("/toself", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(https.Url("/hello")); });
  }));
  ASSERT_THAT(https.BaseUrl(), HasSubstr("https://"));
  ScriptFixture lua;
  std::string prelude = std::string(kTablePrelude) + "local BASE = '" + https.BaseUrl() + "' local CA = '" +
                        tls->certFile + "' local PORT = " + std::to_string(https.Port()) + "\n";
  struct Case {
    const char* name;
    const char* chunk;
    Values want;
  } cases[] = {
      {"trusted through the CA file",
       "local r, c, s, b, h = get{url = BASE .. '/hello', tls = {cafile = CA}} return r, c, s, b, type(h)",
       {"1", "200", "HTTP/1.1 200 OK", "hello there", "table"}},
      {"by a name of the certificate",
       "local r, c, s, b = get{url = 'https://localhost:' .. PORT .. '/chunked', tls = {cafile = CA}} return c, b",
       {"200", "alpha-beta-gamma"}},
      {"redirects keep the TLS settings",
       "local r, c, s, b = get{url = BASE .. '/toself', tls = {cafile = CA}} return c, b", {"200", "hello there"}},
      // LuaSocket's rule: over https only a redirect to an https URL is
      // followed, and a relative one is not.
      {"no relative redirect over https",
       "local r, c = get{url = BASE .. '/redirect', tls = {cafile = CA}} return c", {"302"}},
      {"no redirect down to plain HTTP", "local r, c = get{url = BASE .. '/tohttp', tls = {cafile = CA}} return c",
       {"302"}},
      {"the module's default", "http.TLS = {cafile = CA} local r, c = get{url = BASE .. '/hello'} http.TLS = nil"
       " return c", {"200"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lua.Eval(prelude + c.chunk), c.want) << c.name;
  // Without the CA the certificate is not trusted; a CA file that is not
  // there says so.
  Values untrusted = lua.Eval(prelude + "return http.request{url = BASE .. '/hello'}");
  ASSERT_EQ(untrusted.size(), 2u);
  EXPECT_EQ(untrusted[0], "nil");
  EXPECT_THAT(untrusted[1], HasSubstr("https 127.0.0.1:" + std::to_string(https.Port()) + ": "));
  EXPECT_THAT(untrusted[1], HasSubstr("not trusted"));
  Values missing = lua.Eval(prelude + "return http.request{url = BASE .. '/hello', tls = {cafile = CA .. '.none'}}");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_THAT(missing[1], HasSubstr("cannot load the CA file"));
}

}  // namespace
}  // namespace validator::modules
