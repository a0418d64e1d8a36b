/*
 * Runs http::Client against servers on the loopback interface and checks both what the server
 * received and what the caller got back. LoopbackServer with EchoRoutes returns the request as one
 * line of text, so a single string comparison covers method, headers and body. FakeTransferServer
 * serves the cookie, fault and TLS cases, through its injected faults and request counters. Tests
 * that use a server declare it before their clients, so the clients and their pooled connections
 * are destroyed first. Log captures have to exist before the request whose lines they check.
 */
#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "fakes/fake_transfer_server.h"
#include "fakes/loopback_http.h"
#include "util/testing/temp_dir.h"
#include "fakes/tls.h"
#include "log/log.h"

namespace validator::http {
namespace {

using fakes::Endpoint;
using fakes::FakeTransferServer;
using fakes::FakeTransferServerOptions;
using fakes::Fault;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback server with the routes a test gives, started at once.
class LoopbackServer : public fakes::LoopbackHttp {
 public:
  explicit LoopbackServer(const Routes& routes) : LoopbackHttp({.keepAliveSeconds = 1}) {
    // Start returns something that tests true on failure. EXPECT is used because gtest's ASSERT
    // macros contain a return statement that a constructor cannot hold; a failed start therefore
    // marks the test failed but lets it run on.
    EXPECT_FALSE(Start(routes));
  }
};

// Echoes what it got: "<method>|<X-Test header>|<Authorization header>|<body>".
void EchoRoutes(httplib::Server& s) {
  // httplib gives an empty string for a header that is absent, while the separators always stay: a
  // GET with neither header comes back as "GET|||".
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    // Differs from httplib's usual 200, so a test sees that the client passes on the server's own
    // status.
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content(req.method + "|" + req.get_header_value("X-Test") + "|" +
                        req.get_header_value("Authorization") + "|" + req.body,
                    "text/plain");
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  s.Put("/echo", echo);
  s.Delete("/echo", echo);
  // A fixed answer for the trace test: /echo would repeat the credentials and the body in its
  // answer, and the trace shows answers too.
  s.Post("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
}

std::string PollBody() { return R"({"validation":{"validator_id":"v"},"file_transfer_filter":{}})"; }

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  LoopbackServer server(EchoRoutes);
  // One client for every row: a pooled handle must not carry a method or a
  // body over from the request before it.
  Client client(ClientOptions{});
  // Row order matters: bodyless requests follow ones with a body, so a leftover would show up in
  // the echo, as in "GET|t1||[1,2]". The POST with an empty body checks that such a request is
  // still sent and answered.
  struct Case {
    std::string method;
    std::string body;
  } cases[] = {
      {"POST", R"({"a":1})"},
      {"GET", ""},
      {"PUT", "[1,2]"},
      {"DELETE", ""},
      {"GET", ""},
      {"POST", ""},
      {"PUT", std::string(100'000, 'x')},  // past curl's Expect threshold
  };
  for (const Case& c : cases) {
    // The content type marks the body as plain bytes; httplib parses form-encoded bodies into
    // parameters and limits their size.
    Result<Response> got =
        client.Do({.method = c.method,
                   .url = server.Url("/echo"),
                   .headers = {{"X-Test", "t1"}, {"Content-Type", "application/octet-stream"}},
                   .body = c.body});
    ASSERT_TRUE(got.ok()) << c.method << ": " << got.error().Message();
    EXPECT_EQ(got->status, 201) << c.method;
    EXPECT_EQ(got->StatusLine(), "201 Created") << c.method;
    // Sent as "X-Reply" and asked for in lower case, since Header() ignores case.
    EXPECT_EQ(got->Header("x-reply"), "yes") << c.method;
    // The two bars side by side are the empty Authorization field, as this client has no user. The
    // first row gives "POST|t1||" followed by its JSON.
    EXPECT_EQ(got->body, c.method + "|t1||" + c.body) << c.method;
  }
}

TEST(HttpClient, TransportFailureIsAnErrorNamingMethodAndUrl) {
  Client client(ClientOptions{.connectTimeout = std::chrono::milliseconds(2000)});
  // Port 1 normally has no listener, so the connection is refused at once; the short connect limit
  // bounds the test where packets are dropped instead.
  Result<Response> got = client.Post("http://127.0.0.1:1/services", "{}");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("POST \"http://127.0.0.1:1/services\""));
}

TEST(HttpClient, BasicAuthHeader) {
  LoopbackServer server(EchoRoutes);
  // The user alone decides whether the header is sent, so a password without a user yields none.
  // The value is the base64 form of user, colon and password, and the colon stays when the
  // password is empty.
  struct Case {
    std::string user, password, header;
  } cases[] = {
      {"", "", ""},
      {"", "ignored", ""},
      {"bob", "s3cret", "Basic Ym9iOnMzY3JldA=="},
      {"bob", "", "Basic Ym9iOg=="},  // an empty password is still sent
  };
  for (const Case& c : cases) {
    Client client(ClientOptions{.user = c.user, .password = c.password});
    Result<Response> got = client.Get(server.Url("/echo"));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->body, "GET||" + c.header + "|") << c.user << ":" << c.password;
  }
}

TEST(HttpClient, WarnsAboutBasicAuthOverPlainHttp) {
  LoopbackServer server(EchoRoutes);
  log::CaptureForTesting capture(log::Level::kWarning);
  // The client without a user goes first on the same capture, so the single line counted below can
  // only come from the one with credentials.
  Client anonymous(ClientOptions{});
  ASSERT_TRUE(anonymous.Get(server.Url("/echo")).ok());
  EXPECT_THAT(capture.Text(), Not(HasSubstr("Basic Auth")));

  Client client(ClientOptions{.user = "bob", .password = "s3cret"});
  ASSERT_TRUE(client.Get(server.Url("/echo")).ok());
  ASSERT_TRUE(client.Get(server.Url("/echo")).ok());
  // Once per client at warning level; a line per request goes to the debug trace.
  std::vector<std::string> lines = capture.Lines();
  // ASSERT, because lines[0] is read next and must exist.
  ASSERT_EQ(lines.size(), 1u) << capture.Text();
  EXPECT_THAT(lines[0], HasSubstr("WARNING - Using Basic Auth in HTTP mode is not secure."));
}

TEST(HttpClient, TraceMasksCredentialsAndCanHideBodies) {
  LoopbackServer server(EchoRoutes);
  log::CaptureForTesting capture(log::Level::kDebug);
  Client client(ClientOptions{.user = "bob", .password = "s3cret", .trace = true});
  ASSERT_TRUE(client.Do({.method = "POST", .url = server.Url("/ok"), .body = "visible-body"}).ok());
  ASSERT_TRUE(
      client.Do({.method = "POST", .url = server.Url("/ok"), .body = "assertion-xyz", .traceBody = false})
          .ok());

  std::string text = capture.Text();
  EXPECT_THAT(text, HasSubstr("POST /ok HTTP/1.1"));
  EXPECT_THAT(text, HasSubstr("Authorization: [masked]"));
  EXPECT_THAT(text, HasSubstr("visible-body"));
  EXPECT_THAT(text, HasSubstr("200 OK"));
  EXPECT_THAT(text, HasSubstr("source=http"));
  EXPECT_THAT(text, HasSubstr("WARNING - Using Basic Auth in HTTP mode is not secure."));
  // Neither the encoded header value nor the raw password may appear in any captured line.
  EXPECT_THAT(text, Not(HasSubstr("Ym9iOnMzY3JldA==")));
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  EXPECT_THAT(text, Not(HasSubstr("assertion-xyz")));
}

TEST(HttpClient, KeepsCookiesPerClient) {
  FakeTransferServer fake;
  ASSERT_TRUE(fake.Start().ok());
  std::string url = fake.BaseUrl() + fakes::kPollPath;
  {
    Client client(ClientOptions{});
    // The first request has no cookie to send; its answer sets one, which the second request
    // returns, so the count goes from 0 to 1.
    ASSERT_TRUE(client.Post(url, PollBody()).ok());
    EXPECT_EQ(fake.GetStats().withCookie, 0u);
    ASSERT_TRUE(client.Post(url, PollBody()).ok());
    EXPECT_EQ(fake.GetStats().withCookie, 1u);
  }
  Client other(ClientOptions{});  // a store of its own
  ASSERT_TRUE(other.Post(url, PollBody()).ok());
  // Two requests are needed here, since only the second could carry a cookie from the first
  // answer. For the client above one is enough: a shared store would show at once.
  Client without(ClientOptions{.cookies = false});
  ASSERT_TRUE(without.Post(url, PollBody()).ok());
  ASSERT_TRUE(without.Post(url, PollBody()).ok());
  EXPECT_EQ(fake.GetStats().withCookie, 1u);
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  FakeTransferServer fake;
  ASSERT_TRUE(fake.Start().ok());
  fake.InjectFault(Endpoint::kPoll, Fault::Redirect());
  Client client(ClientOptions{});
  Result<Response> got = client.Post(fake.BaseUrl() + fakes::kPollPath, PollBody());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 302);
  EXPECT_TRUE(got->IsRedirect());
  EXPECT_THAT(got->Header("Location").value_or(""), HasSubstr("/elsewhere"));
  EXPECT_EQ(fake.GetStats().pollRequests, 1u);
}

TEST(HttpClient, FollowsRedirectsUpToTheLimit) {
  LoopbackServer server([](httplib::Server& s) {
    // Each hop redirects to the number below it until 0 answers, so /hop/3 takes exactly three
    // redirects.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(left - 1));
      }
    });
  });
  Client follows(ClientOptions{.maxRedirects = 10});
  Result<Response> got = follows.Get(server.Url("/hop/3"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "arrived");

  // The hops to 2 and 1 use up the limit; the third redirect, to 0, makes the request fail.
  Client limited(ClientOptions{.maxRedirects = 2});
  EXPECT_FALSE(limited.Get(server.Url("/hop/3")).ok());
}

TEST(HttpClient, SilentServerCannotHoldARequest) {
  FakeTransferServer fake;
  ASSERT_TRUE(fake.Start().ok());
  fake.InjectFault(Endpoint::kPoll, Fault::Silent(), -1);
  // Each row sets the other limit to zero, meaning none, so the reason text shows which of the two
  // ended the request.
  struct Case {
    const char* name;
    ClientOptions options;
    const char* reason;
  } cases[] = {
      {"idle limit", ClientOptions{.idleTimeout = std::chrono::seconds(1), .totalTimeout = {}},
       "no data moved for 1 s"},
      {"total limit", ClientOptions{.idleTimeout = {}, .totalTimeout = std::chrono::milliseconds(500)},
       "timed out"},
  };
  for (const Case& c : cases) {
    Client client(c.options);
    Result<Response> got = client.Post(fake.BaseUrl() + fakes::kPollPath, PollBody());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.reason)) << c.name;
  }
}

TEST(HttpClient, ACancelledRequestIsAbandonedWithoutWaitingOutItsLimits) {
  FakeTransferServer fake;
  ASSERT_TRUE(fake.Start().ok());
  fake.InjectFault(Endpoint::kPoll, Fault::Silent(), -1);
  // With no total limit and two minutes of idle time, a prompt end can only come from the stop
  // token.
  Client client(ClientOptions{.idleTimeout = std::chrono::seconds(120), .totalTimeout = {}});
  std::stop_source cancel;
  // Waits until the server has counted the request, so the stop hits an exchange in progress and
  // not one yet to begin. The 60 s bound is below the idle limit, so the stop is requested first
  // even if the count never arrives.
  std::thread canceller([&] {
    fake.WaitFor([](const auto& s) { return s.pollRequests >= 1; }, std::chrono::seconds(60));
    cancel.request_stop();
  });
  Request request{.method = "POST", .url = fake.BaseUrl() + fakes::kPollPath, .body = PollBody()};
  request.cancel = cancel.get_token();
  Result<Response> got = client.Do(request);
  // Joined before the first ASSERT: returning early with a joinable std::thread would terminate
  // the program.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("cancelled"));
  fake.ClearFaults();
}

TEST(HttpClient, SlowAnswerWithinTheLimitsArrives) {
  FakeTransferServer fake;
  ASSERT_TRUE(fake.Start().ok());
  // A delay of 300 ms is far below the default limits of 30 s idle and 120 s in total.
  fake.InjectFault(Endpoint::kPoll, Fault::Slow(std::chrono::milliseconds(300)));
  Client client(ClientOptions{});
  Result<Response> got = client.Post(fake.BaseUrl() + fakes::kPollPath, PollBody());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
}

TEST(HttpClient, OversizedAnswerFails) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10'000, 'b'), "text/plain");
    });
  });
  Client client(ClientOptions{.maxResponseBytes = 1000});
  Result<Response> got = client.Get(server.Url("/big"));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("exceeds 1000 bytes"));
}

TEST(HttpClient, TrustedRootsAndInsecure) {
  testing::TempDir dir;
  Result<fakes::TlsFiles> tls = fakes::MakeSelfSignedCertificate(dir.path(), "server");
  ASSERT_TRUE(tls.ok()) << tls.error().Message();
  // A second, equally well-formed certificate shows that a root must match the server, not merely
  // be present.
  Result<fakes::TlsFiles> other = fakes::MakeSelfSignedCertificate(dir.path(), "other");
  ASSERT_TRUE(other.ok()) << other.error().Message();
  FakeTransferServer fake(FakeTransferServerOptions{.tls = *tls});
  ASSERT_TRUE(fake.Start().ok());
  ASSERT_THAT(fake.BaseUrl(), HasSubstr("https://"));
  std::string missing = dir / "missing.pem";

  // The server's certificate is self-signed, so it serves as its own root and the system store
  // does not know it. That is why the last row, which falls back to the system store, is refused
  // like the first.
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    bool insecure;
    bool accepted;
  } cases[] = {
      {"system roots only", {}, false, false},
      {"our certificate as root", {tls->certFile}, false, true},
      {"skip verification", {}, true, true},
      {"an unrelated root", {other->certFile}, false, false},
      {"unreadable file skipped", {missing, tls->certFile}, false, true},
      {"only unreadable files: system roots", {missing}, false, false},
  };
  for (const Case& c : cases) {
    // A new client for each row, as a connection kept from an accepted row would need no new
    // handshake and so no check of the certificate.
    Client client(ClientOptions{.rootCertificatePaths = c.roots, .insecure = c.insecure});
    Result<Response> got = client.Post(fake.BaseUrl() + fakes::kPollPath, PollBody());
    EXPECT_EQ(got.ok(), c.accepted) << c.name << ": " << (got.ok() ? "accepted" : got.error().Message());
    if (got.ok()) {
      EXPECT_EQ(got->status, 200) << c.name;
    }
  }
}

TEST(HttpClient, ProxyIsExplicitOnly) {
  LoopbackServer target(EchoRoutes);
  // Atomic because the handler runs on the server's threads while the test reads the count.
  std::atomic<int> proxied{0};
  LoopbackServer proxy([&](httplib::Server& s) {
    // Matches whatever target the client asks for and answers without forwarding, so "via proxy"
    // proves that the request never reached the target.
    s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++proxied;
      res.set_content("via proxy", "text/plain");
    });
  });
  std::string proxyUrl = proxy.Url("");

  Client viaProxy(ClientOptions{.proxy = proxyUrl});
  Result<Response> got = viaProxy.Get(target.Url("/echo"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->body, "via proxy");
  EXPECT_EQ(proxied.load(), 1);

  // The environment's proxy variables are never consulted, and a proxy that
  // does not parse is dropped.
  setenv("http_proxy", proxyUrl.c_str(), 1);
  setenv("ALL_PROXY", proxyUrl.c_str(), 1);
  // An empty setting and one with an unclosed IPv6 bracket must both lead straight to the target,
  // whose echo is "GET|||".
  for (std::string configured : {std::string(), std::string("http://[::1")}) {
    Client direct(ClientOptions{.proxy = configured});
    got = direct.Get(target.Url("/echo"));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->body, "GET|||") << "proxy " << configured;
  }
  // The environment belongs to the whole process, so the variables are removed for the tests that
  // follow.
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  EXPECT_EQ(proxied.load(), 1);
}

TEST(HttpClient, ConcurrentRequestsOnOneClient) {
  LoopbackServer server(EchoRoutes);
  Client client(ClientOptions{});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is copied because it changes while the threads run; the rest is captured
    // by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Unique to each request: thread 2 in round 7 sends "2-7" and must get "POST|||2-7", so an
        // answer mixed up between handles counts as a failure.
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        Result<Response> got = client.Post(server.Url("/echo"), body);
        if (!got.ok() || got->body != "POST|||" + body) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(HttpClient, RedactUrl) {
  // Only a password is masked, with a fixed text that does not show its length. A user name alone
  // stays, and so do a colon and an at sign in the path, where they are not credentials.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://u:p@h:1/x", "http://u:xxxxx@h:1/x"},
      {"https://h/x", "https://h/x"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/a:b@c", "http://h/a:b@c"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUrl(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace validator::http
