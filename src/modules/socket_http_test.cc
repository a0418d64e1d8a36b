#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>

#include "fakes/loopback_http.h"
#include "modules/testing/loopback_peer.h"
#include "modules/testing/script_fixture.h"

namespace validator::modules {
namespace {

using ::testing::HasSubstr;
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

}  // namespace
}  // namespace validator::modules
