#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lua/lua_state.h"
#include "metrics/run_metrics.h"
#include "modules/modules.h"
#include "metrics/work_board.h"
#include "modules/testing/c_icap_server.h"
#include "modules/testing/example_policy.h"
#include "modules/testing/loopback_peer.h"
#include "modules/tcp.h"
#include "modules/testing/script_fixture.h"
#include "util/testing/scoped_env.h"

namespace validator::modules {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LoopbackPeer;
using testing::PeerConnection;
using testing::ScriptFixture;
using testing::Values;

// scan{url=, file=, headers=, tls=, peer=, timeout=} runs icap.request on
// icap.reqmod(url, file) and describes the outcome: status code, status line,
// HTTP code, HTTP status line, ICAP headers, HTTP headers (sorted "k=v"
// joined by "|") and the response body; or "nil" and the message. With
// `peer`, the socket connects to that port whatever the URL names, and the
// global `connected` records the host and port the module asked for.
constexpr const char* kPrelude = R"(
local icap, socket, ltn12 = require('icap'), require('socket'), require('ltn12')
local function sorted(t)
  local l = {}
  for k, v in pairs(t) do l[#l + 1] = k .. '=' .. v end
  table.sort(l)
  return table.concat(l, '|')
end
function scan(o)
  local f = assert(io.open(o.file, 'rb'))
  lastfile = f
  local req = icap.reqmod(o.url, f)
  req.headers = o.headers
  req.tls = o.tls
  if o.step then req.httpreq.step = ltn12.pump.step end
  if o.peer then
    req.create = function()
      local m = socket.tcp()
      lastsock = m
      return setmetatable({}, {__index = {
        settimeout = function(_, t) return m:settimeout(t) end,
        connect = function(_, host, port)
          connected = host .. ':' .. tostring(port)
          return m:connect('127.0.0.1', o.peer)
        end,
        close = function() return m:close() end}})
    end
  end
  if o.timeout then icap.TIMEOUT = o.timeout end
  local ok, r = icap.request(req)
  icap.TIMEOUT = 60
  lastok, lastresult = ok, r
  if not ok then return 'nil', r end
  return tostring(r.status_code), r.status, tostring(r.http_status_code), tostring(r.http_status),
         sorted(r.icap_headers), sorted(r.http_headers), table.concat(req.target)
end
-- The verdict on the last scan, and the result's http_request and unmodified.
function verdict()
  local v, finding = icap.verdict(lastok and lastresult, not lastok and lastresult)
  local r = lastok and lastresult or {}
  return v, finding, tostring(r.http_request), tostring(r.unmodified)
end
)";

class IcapTest : public ::testing::Test {
 protected:
  IcapTest() {
    dir_ = std::filesystem::temp_directory_path() / ("icap_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    EXPECT_EQ(lua_.Run(kPrelude), "");
  }
  ~IcapTest() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs scan{...} with the given Lua fields.
  Values Scan(const std::string& fields) { return lua_.Eval("return scan{" + fields + "}"); }

  std::filesystem::path dir_;
  ScriptFixture lua_;
};

// What the peer read from the client, in its parts.
struct Sent {
  std::string icapHead;
  std::string httpHead;
  std::string body;
};

// Reads the ICAP head and the encapsulated HTTP head.
Sent ReadHeads(PeerConnection& c) {
  Sent s;
  s.icapHead = c.ReadUntil("\r\n\r\n");
  s.httpHead = c.ReadUntil("\r\n\r\n");
  return s;
}

// The lines of a head without their CR LF, the first one kept first and the
// others sorted (the module writes header fields in table order).
std::vector<std::string> HeadLines(const std::string& head) {
  std::vector<std::string> lines;
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() > 1) std::sort(lines.begin() + 1, lines.end());
  return lines;
}

const std::string kUserAgent = "User-Agent: Kedra LUA ICAP Client/0.1";

TEST_F(IcapTest, RequestOnTheWireAndA204) {
  std::promise<Sent> sent;
  LoopbackPeer peer([&](PeerConnection& c) {
    Sent s = ReadHeads(c);
    s.body = c.ReadUntil("\r\n0\r\n\r\n");
    c.Write("ICAP/1.0 204 No Content\r\n\r\n");
    sent.set_value(s);
    c.WaitForClose();
  });
  std::string file = WriteFile("ten", "0123456789");
  EXPECT_EQ(Scan("url = 'icap://scanner.example/avscan', file = '" + file + "', peer = " + peer.Port()),
            Values({"204", "ICAP/1.0 204 No Content", "nil", "nil", "", "", ""}));
  // The socket is closed after the answer, and the default port was used.
  EXPECT_EQ(lua_.Eval("return connected, (lastsock:getsockname() ~= nil)"), Values({"scanner.example:80", "false"}));

  Sent s = sent.get_future().get();
  EXPECT_THAT(HeadLines(s.httpHead), ElementsAre("PUT http://validator.scan:80/icap/ HTTP/1.0", "Content-Length: 10",
                                                 "Host: validator.scan", kUserAgent));
  EXPECT_THAT(HeadLines(s.icapHead),
              ElementsAre("REQMOD icap://scanner.example:80/avscan ICAP/1.0",
                          "Encapsulated: req-hdr=0, req-body=" + std::to_string(s.httpHead.size()),
                          "Host: scanner.example", kUserAgent));
  // The Encapsulated field closes the ICAP head.
  EXPECT_THAT(s.icapHead, HasSubstr("\r\nEncapsulated: req-hdr=0, req-body=" + std::to_string(s.httpHead.size()) +
                                    "\r\n\r\n"));
  EXPECT_EQ(s.body, "A\r\n0123456789\r\n0\r\n\r\n");
}

TEST_F(IcapTest, PreviewThenContinueThenAnEncapsulatedResponse) {
  std::promise<Sent> sent;
  const std::string http = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n";
  LoopbackPeer peer([&](PeerConnection& c) {
    Sent s = ReadHeads(c);
    s.body = c.ReadUntil("\r\n0\r\n\r\n");
    c.Write("ICAP/1.0 100 Continue\r\n\r\n");
    s.body += "|" + c.ReadUntil("\r\n0\r\n\r\n");
    c.Write("ICAP/1.0 200 OK\r\n"
            "X-Infection-Found: Type=0; Resolution=2; Threat=Test.Marker;\r\n"
            "X-Violations-Found: 1\r\n"
            "\tten\r\n"
            "\tTest.Marker\r\n"
            "X-A: 1\r\n"
            "x-a: 2\r\n"
            "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n"
            "\r\n" + http +
            "7\r\nblocked\r\n"
            "5;name=value\r\n page\r\n"
            "0\r\n"
            "X-Trailer: dropped\r\n"
            "\r\n");
    sent.set_value(s);
    c.WaitForClose();
  });
  std::string file = WriteFile("ten", "0123456789");
  EXPECT_EQ(Scan("url = 'icap://127.0.0.1/avscan', file = '" + file + "', peer = " + peer.Port() +
                 ", headers = {Preview = 4, ['Allow'] = 204}"),
            Values({"200", "ICAP/1.0 200 OK", "403", "HTTP/1.1 403 Forbidden",
                    "encapsulated=res-hdr=0, res-body=" + std::to_string(http.size()) + "|x-a=1, 2|"
                    "x-infection-found=Type=0; Resolution=2; Threat=Test.Marker;|"
                    "x-violations-found=1\tten\tTest.Marker",
                    "content-type=text/html", "blocked page"}));
  EXPECT_EQ(lua_.Eval("return ltn12.BLOCKSIZE"), Values({"1048576"}));
  Sent s = sent.get_future().get();
  EXPECT_EQ(s.body, "4\r\n0123\r\n0\r\n\r\n|6\r\n456789\r\n0\r\n\r\n");
  std::vector<std::string> head = HeadLines(s.icapHead);
  EXPECT_THAT(head, ::testing::Contains("Preview: 4"));
  EXPECT_THAT(head, ::testing::Contains("Allow: 204"));
}

TEST_F(IcapTest, CredentialsAndProxy) {
  std::promise<Sent> sent;
  LoopbackPeer peer([&](PeerConnection& c) {
    Sent s = ReadHeads(c);
    c.ReadUntil("\r\n0\r\n\r\n");
    c.Write("ICAP/1.0 204 No Content\r\n\r\n");
    sent.set_value(s);
    c.WaitForClose();
  });
  std::string file = WriteFile("ten", "0123456789");
  EXPECT_EQ(lua_.Run("require('icap').PROXY = 'http://pu:pp@proxy.example'"), "");
  EXPECT_EQ(Scan("url = 'icap://joe:s%40cret@scanner.example:1344/av', file = '" + file + "', peer = " +
                 peer.Port() + ", headers = {['X-Client-IP'] = '10.1.2.3', ['user-agent'] = 'mine'}")[0],
            "204");
  EXPECT_EQ(lua_.Eval("require('icap').PROXY = nil return connected"), Values({"proxy.example:3128"}));
  Sent s = sent.get_future().get();
  // joe:s@cret and pu:pp in Base64; the caller's fields win over the module's
  // and keep their lower-case names unless socket.headers knows the name.
  EXPECT_THAT(HeadLines(s.icapHead),
              ElementsAre("REQMOD icap://joe:s%40cret@scanner.example:1344/av ICAP/1.0",
                          "Authorization: Basic am9lOnNAY3JldA==",
                          "Encapsulated: req-hdr=0, req-body=" + std::to_string(s.httpHead.size()),
                          "Host: scanner.example:1344", "Proxy-Authorization: Basic cHU6cHA=", "User-Agent: mine",
                          "x-client-ip: 10.1.2.3"));
  EXPECT_THAT(s.httpHead, ::testing::Not(HasSubstr("Proxy-Authorization")));
}

// A URL is taken apart once and kept for the requests after it: each
// request still goes out with the fields it sets itself, and what one
// request set never reaches the next one with the same URL.
TEST_F(IcapTest, RequestsToOneUrlKeepTheirOwnFields) {
  std::mutex mutex;
  std::vector<std::string> lines;  // the ICAP request line and Host, the HTTP request line and Host
  LoopbackPeer peer([&](PeerConnection& c) {
    for (;;) {
      Sent s = ReadHeads(c);
      if (s.httpHead.find("\r\n\r\n") == std::string::npos) return;  // the client closed
      c.ReadUntil("\r\n0\r\n\r\n");
      {
        std::lock_guard lock(mutex);
        for (const std::string* head : {&s.icapHead, &s.httpHead}) {
          std::vector<std::string> l = HeadLines(*head);
          auto host = std::find_if(l.begin(), l.end(), [](const std::string& x) { return x.rfind("Host:", 0) == 0; });
          lines.push_back(l[0] + " | " + (host != l.end() ? *host : "no Host"));
        }
      }
      c.Write("ICAP/1.0 204 No Content\r\n\r\n");
    }
  });
  std::string file = WriteFile("ten", "0123456789");
  const std::string url = "icap://127.0.0.1:" + peer.Port() + "/x";
  EXPECT_EQ(lua_.Eval("local url, path = '" + url + "', '" + file + R"('
    local icap, ltn12 = require('icap'), require('ltn12')
    local out = {}
    for _, adjust in ipairs({
      function(r) end,
      function(r) r.path = '/other' end,
      function(r) r.uri = 'icap://elsewhere/y' end,
      function(r) r.httpreq.url = 'http://example.org:8080/f?q=1' end,
      function(r) end,
    }) do
      local f = assert(io.open(path, 'rb'))
      local req = icap.reqmod(url, f)
      req.sink = ltn12.sink.null()
      adjust(req)
      local ok, r = icap.request(req)
      out[#out + 1] = ok and tostring(r.status_code) or ('nil: ' .. tostring(r))
    end
    return table.concat(out, ' '))"),
            Values({"204 204 204 204 204"}));
  const std::string icapLine = "REQMOD " + url + " ICAP/1.0 | Host: 127.0.0.1:" + peer.Port();
  const std::string httpLine = "PUT http://validator.scan:80/icap/ HTTP/1.0 | Host: validator.scan";
  std::lock_guard lock(mutex);
  EXPECT_THAT(lines, ElementsAre(icapLine, httpLine,
                                 "REQMOD icap://127.0.0.1:" + peer.Port() + "/other ICAP/1.0 | Host: 127.0.0.1:" +
                                     peer.Port(),
                                 httpLine,
                                 "REQMOD icap://elsewhere/y ICAP/1.0 | Host: 127.0.0.1:" + peer.Port(), httpLine,
                                 icapLine, "PUT http://example.org:8080/f?q=1 HTTP/1.0 | Host: example.org:8080",
                                 icapLine, httpLine));
}

TEST_F(IcapTest, PreviewThatHoldsTheWholeFileEndsWithIeof) {
  std::mutex mu;
  std::vector<std::string> bodies;
  LoopbackPeer peer([&](PeerConnection& c) {
    ReadHeads(c);
    std::string body = c.ReadUntil("\r\n\r\n");
    {
      std::lock_guard lock(mu);
      bodies.push_back(body);
    }
    c.Write("ICAP/1.0 204 Unmodified\r\n\r\n");
    c.WaitForClose();
  });
  std::string file = WriteFile("ten", "0123456789");
  std::string empty = WriteFile("empty", "");
  for (const char* preview : {"10", "64"}) {
    EXPECT_EQ(Scan("url = 'icap://127.0.0.1/x', file = '" + file + "', peer = " + peer.Port() +
                   ", headers = {preview = " + preview + "}")[0],
              "204");
  }
  EXPECT_EQ(Scan("url = 'icap://127.0.0.1/x', file = '" + empty + "', peer = " + peer.Port() +
                 ", headers = {preview = 0}")[0],
            "204");
  std::lock_guard lock(mu);
  EXPECT_THAT(bodies, ElementsAre("A\r\n0123456789\r\n0; ieof\r\n\r\n", "A\r\n0123456789\r\n0; ieof\r\n\r\n",
                                  "0; ieof\r\n\r\n"));
}

TEST_F(IcapTest, NullBodyAnswerReadsNoBody) {
  LoopbackPeer peer([](PeerConnection& c) {
    ReadHeads(c);
    c.ReadUntil("\r\n0\r\n\r\n");
    c.Write("ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, null-body=41\r\n\r\n"
            "HTTP/1.0 403 Forbidden\r\nX-Why: policy\r\n\r\n");
    c.Hang();  // a module that waited for a body would time out
  });
  std::string file = WriteFile("ten", "0123456789");
  EXPECT_EQ(Scan("url = 'icap://127.0.0.1/x', file = '" + file + "', peer = " + peer.Port() + ", timeout = 5"),
            Values({"200", "ICAP/1.0 200 OK", "403", "HTTP/1.0 403 Forbidden", "encapsulated=res-hdr=0, null-body=41",
                    "x-why=policy", ""}));
}

TEST_F(IcapTest, BadAnswersAreNilAndAMessage) {
  struct Case {
    const char* name;
    std::string answer;  // empty: say nothing
    bool close;          // close right after the answer
    std::string message;
  } cases[] = {
      {"no status code", "garbage\r\n\r\n", false, "garbage"},
      {"header without colon", "ICAP/1.0 200 OK\r\nno colon here\r\n\r\n", false, "malformed reponse headers"},
      {"bad chunk size",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.0 200 OK\r\n\r\nzz\r\nabc\r\n", false,
       "invalid chunk size"},
      {"an encapsulated request without a request line",
       "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, req-body=12\r\n\r\nnot a line\r\n\r\n0\r\n\r\n", false,
       "not a line"},
      {"closed before answering", "", true, "closed"},
      {"closed within a chunk",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.0 200 OK\r\n\r\n10\r\nabc", true,
       "closed"},
      {"silence", "", false, "timeout"},
  };
  std::string file = WriteFile("ten", "0123456789");
  for (const Case& k : cases) {
    LoopbackPeer peer([&](PeerConnection& c) {
      ReadHeads(c);
      c.ReadUntil("\r\n0\r\n\r\n");
      c.Write(k.answer);
      if (!k.close) c.Hang();
    });
    EXPECT_EQ(Scan("url = 'icap://127.0.0.1/x', file = '" + file + "', peer = " + peer.Port() + ", timeout = 0.5"),
              Values({"nil", k.message}))
        << k.name;
    // Whatever went wrong, the connection is closed.
    EXPECT_EQ(lua_.Eval("return (lastsock:getsockname() ~= nil)"), Values({"false"})) << k.name;
  }
}

// What icap.verdict makes of each form of answer, failing closed. The peer
// reads the request (heads, then the body up to its last chunk, unless the
// row answers at once) and sends the row's answer, built from what it read
// so that it can send the request back, changed or not.
TEST_F(IcapTest, VerdictOfEachFormOfAnswer) {
  using Answer = std::function<std::string(const Sent&)>;
  // A 200 that carries the request back: another request line (or "" for
  // the one sent), its header block and the given chunked body ("<sent>":
  // the body as sent; nullopt: none, null-body).
  auto echo = [](std::string line, std::optional<std::string> body) -> Answer {
    return [line, body](const Sent& s) {
      std::string head = s.httpHead;
      if (!line.empty()) head = line + head.substr(head.find("\r\n"));
      std::string encap = body ? "req-hdr=0, req-body=" : "req-hdr=0, null-body=";
      return "ICAP/1.0 200 OK\r\nEncapsulated: " + encap + std::to_string(head.size()) + "\r\n\r\n" + head +
             (body ? (*body == "<sent>" ? s.body : *body) : "");
    };
  };
  auto fixed = [](std::string answer) -> Answer { return [answer](const Sent&) { return answer; }; };
  const std::string page = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n";
  const std::string replaced = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string kLine = "PUT http://validator.scan:80/icap/ HTTP/1.0";
  const std::string kChanged = "the scanner sent the file back changed or cut (";
  struct Case {
    const char* name;
    Answer answer;
    Values verdict;      // verdict, finding, http_request, unmodified
    bool early = false;  // answer after the heads, without reading the body
    bool drip = false;   // one byte of the answer every 50 ms
    std::string fields = "";  // more fields of scan{}
  } cases[] = {
      {"204", fixed("ICAP/1.0 204 No Content\r\n\r\n"), {"clean", "", "nil", "nil"}},
      {"the request sent back unmodified", echo("", "<sent>"), {"clean", "", kLine, "true"}},
      {"the request sent back with another body", echo("", "A\r\n0123456780\r\n0\r\n\r\n"),
       {"blocked", kChanged + kLine + ")", kLine, "false"}},
      {"the request sent back with an empty body", echo("", "0\r\n\r\n"),
       {"blocked", kChanged + kLine + ")", kLine, "false"}},
      {"the request sent back without its body", echo("", std::nullopt),
       {"blocked", kChanged + kLine + ")", kLine, "false"}},
      {"the request sent back with another line", echo("PUT http://elsewhere/ HTTP/1.0", "<sent>"),
       {"blocked", kChanged + "PUT http://elsewhere/ HTTP/1.0)", "PUT http://elsewhere/ HTTP/1.0", "false"}},
      {"X-Infection-Found",
       fixed("ICAP/1.0 200 OK\r\nX-Infection-Found: Type=0; Resolution=2; Threat=Test.Marker;\r\n"
             "Encapsulated: res-hdr=0, null-body=" +
             std::to_string(page.size()) + "\r\n\r\n" + page),
       {"infected", "Test.Marker", "nil", "nil"}},
      {"X-Infection-Found on a 204",
       fixed("ICAP/1.0 204 No Content\r\nX-Infection-Found: Threat=Test.Marker;\r\n\r\n"),
       {"infected", "Test.Marker", "nil", "nil"}},
      {"X-Virus-ID", fixed("ICAP/1.0 403 Forbidden\r\nX-Virus-ID: Test Marker\r\n\r\n"),
       {"infected", "Test Marker", "nil", "nil"}},
      {"X-Violations-Found",
       fixed("ICAP/1.0 200 OK\r\nX-Violations-Found: 2\r\n\tten\r\n\tTest.One\r\n\t11\r\n\t0\r\n"
             "\tten\r\n\tTest.Two\r\n\t12\r\n\t0\r\nEncapsulated: res-hdr=0, null-body=" +
             std::to_string(page.size()) + "\r\n\r\n" + page),
       {"infected", "Test.One, Test.Two", "nil", "nil"}},
      {"X-Violations-Found: 0", fixed("ICAP/1.0 204 No Content\r\nX-Violations-Found: 0\r\n\r\n"),
       {"clean", "", "nil", "nil"}},
      {"X-Blocked and X-Block-Reason",
       fixed("ICAP/1.0 403 Forbidden\r\nX-Blocked: yes\r\nX-Block-Reason: policy\r\n\r\n"),
       {"blocked", "policy", "nil", "nil"}},
      {"X-Blocked: no", fixed("ICAP/1.0 204 No Content\r\nX-Blocked: no\r\n\r\n"), {"clean", "", "nil", "nil"}},
      {"ICAP 403", fixed("ICAP/1.0 403 Forbidden\r\n\r\n"), {"blocked", "ICAP/1.0 403 Forbidden", "nil", "nil"}},
      {"a block page",
       fixed("ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(page.size()) + "\r\n\r\n" +
             page + "4\r\nnope\r\n0\r\n\r\n"),
       {"blocked", "HTTP/1.1 403 Forbidden", "nil", "nil"}},
      {"a replaced body",
       fixed("ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(replaced.size()) +
             "\r\n\r\n" + replaced + "5\r\nother\r\n0\r\n\r\n"),
       {"blocked", "HTTP/1.1 200 OK", "nil", "nil"}},
      {"a 200 without an encapsulated message", fixed("ICAP/1.0 200 OK\r\nEncapsulated: null-body=0\r\n\r\n"),
       {"error", "unexpected ICAP answer: ICAP/1.0 200 OK", "nil", "nil"}},
      {"ICAP 500", fixed("ICAP/1.0 500 Server Error\r\n\r\n"),
       {"error", "unexpected ICAP answer: ICAP/1.0 500 Server Error", "nil", "nil"}},
      {"ICAP 404", fixed("ICAP/1.0 404 Service not found\r\n\r\n"),
       {"error", "unexpected ICAP answer: ICAP/1.0 404 Service not found", "nil", "nil"}},
      {"a broken answer", fixed("garbage\r\n\r\n"), {"error", "garbage", "nil", "nil"}},
      {"silence", fixed(""), {"error", "timeout", "nil", "nil"}},
      // A deadline per read would take this 204 for clean after 1.35 s; the
      // deadline covers the whole answer.
      {"a drip", fixed("ICAP/1.0 204 No Content\r\n\r\n"), {"error", "timeout", "nil", "nil"}, false, true},
      // Sent back at once, cut: the rest of the body goes out while the
      // answer is read, and the answer is what it is.
      {"the request sent back cut before the whole body came", echo("", "0\r\n\r\n"),
       {"blocked", kChanged + kLine + ")", kLine, "false"}, true},
      // Sent back in answer to a preview: the rest of the body never went out.
      {"the request sent back after a preview", echo("", "4\r\n0123\r\n0\r\n\r\n"),
       {"error", "the ICAP server sent the request back before it had the whole body", "nil", "nil"}, false, false,
       ", headers = {preview = 4}"},
  };
  std::string ten = WriteFile("ten", "0123456789");
  std::string big = WriteFile("big", std::string(8 << 20, 'b'));
  for (const Case& k : cases) {
    LoopbackPeer peer([&](PeerConnection& c) {
      Sent s = ReadHeads(c);
      if (!k.early) s.body = c.ReadUntil("\r\n0\r\n\r\n");
      std::string answer = k.answer(s);
      if (!k.drip) {
        c.Write(answer);
      } else {
        for (std::size_t i = 0; i < answer.size() && !c.Stopping(); ++i) {
          c.Write(answer.substr(i, 1));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      c.WaitForClose();
    });
    Scan("url = 'icap://127.0.0.1/x', file = '" + (k.early ? big : ten) + "', peer = " + peer.Port() +
         ", timeout = 0.5" + k.fields);
    EXPECT_EQ(lua_.Eval("return verdict()"), k.verdict) << k.name;
  }
  // No answer at all.
  Scan("url = 'icap://127.0.0.1:" + std::to_string(testing::FreePort()) + "/x', file = '" + ten + "'");
  EXPECT_THAT(lua_.Eval("return verdict()"), ElementsAre("error", HasSubstr("Connection refused"), "nil", "nil"));
}

// A server may answer as soon as it has the head and close without reading
// the body; the sending then stops or fails, but the answer is what counts.
// A server that closes without an answer fails the request.
TEST_F(IcapTest, AnAnswerBeforeTheBodyIsTheResult) {
  std::string file = WriteFile("eight-mib", std::string(8 << 20, 'e'));
  for (bool answer : {true, false}) {
    LoopbackPeer peer([&](PeerConnection& c) {
      ReadHeads(c);
      if (answer) c.Write("ICAP/1.0 404 Service not found\r\nServer: test\r\n\r\n");
    });
    Values got = Scan("url = 'icap://127.0.0.1/x', file = '" + file + "', peer = " + peer.Port() + ", timeout = 5");
    if (answer) {
      got.resize(5);
      EXPECT_EQ(got, Values({"404", "ICAP/1.0 404 Service not found", "nil", "nil", "server=test"}));
    } else {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0], "nil");
      // Which of these depends on how far the body got before the close.
      EXPECT_THAT(got[1], ::testing::AnyOf("Broken pipe", "Connection reset by peer", "closed", "EOF"));
    }
    EXPECT_EQ(lua_.Eval("return (lastsock:getsockname() ~= nil)"), Values({"false"}));
  }
}

// The module closes the file it sent; the script's own close afterwards (the
// usual io.open ... f:close() around a request) is harmless, after a body
// sent whole or cut short by the answer.
TEST_F(IcapTest, TheScriptsOwnCloseAfterARequestIsHarmless) {
  for (const std::size_t size : {std::size_t{10}, std::size_t{3} << 20}) {
    const std::string file = WriteFile("sent", std::string(size, 's'));
    LoopbackPeer peer([](PeerConnection& c) {
      ReadHeads(c);
      c.ReadUntil("0\r\n\r\n");
      c.Write("ICAP/1.0 204 No Content\r\n\r\n");
    });
    EXPECT_EQ(Scan("url = 'icap://127.0.0.1/x', file = '" + file + "', peer = " + peer.Port())[0], "204");
    EXPECT_EQ(lua_.Eval("return io.type(lastfile), lastfile:close(), lastfile:close()"),
              Values({"closed file", "true", "true"}))
        << size;
  }
  // A file the module never saw closes as before.
  EXPECT_EQ(lua_.Eval("local f = io.open('" + WriteFile("own", "x") + "') return f:close(), io.type(f)"),
            Values({"true", "closed file"}));
}

// A request marks the worker of its thread as waiting on the scanner while it
// runs, answered or failed, and its time counts as the file's scanner time.
TEST_F(IcapTest, ARequestIsTheWorkersScannerWait) {
  metrics::WorkBoard board({"s"});
  metrics::WorkBoard::Slot& slot = board.Join(0);
  metrics::WaitMark::SetThreadSlot(&slot);
  const std::string file = WriteFile("ten", "0123456789");
  for (const bool answered : {true, false}) {
    slot.Begin("1", file, "s");
    LoopbackPeer peer([](PeerConnection& c) {
      ReadHeads(c);
      c.ReadUntil("0\r\n\r\n");
      c.Write("ICAP/1.0 204 No Content\r\n\r\n");
    });
    const std::string port = answered ? peer.Port() : std::to_string(testing::FreePort());
    EXPECT_EQ(Scan("url = 'icap://127.0.0.1/x', file = '" + file + "', peer = " + port)[0], answered ? "204" : "nil");
    EXPECT_THAT(board.Json(0), HasSubstr("\"waits_on\":\"script\"")) << answered;
    EXPECT_GT(slot.End(), 0) << answered;
  }
  metrics::WaitMark::SetThreadSlot(nullptr);
}

// A peer that stops reading the body and says nothing fails the request
// within TIMEOUT.
TEST_F(IcapTest, PeerThatStopsReadingFailsWithinTheTimeout) {
  std::string file = WriteFile("big", std::string(32 << 20, 'b'));
  LoopbackPeer peer([](PeerConnection& c) {
    ReadHeads(c);
    c.Hang();
  });
  EXPECT_EQ(Scan("url = 'icap://127.0.0.1/x', file = '" + file + "', peer = " + peer.Port() + ", timeout = 1"),
            Values({"nil", "Connection timed out"}));
}

TEST_F(IcapTest, FailuresBeforeTheExchange) {
  std::string file = WriteFile("ten", "0123456789");
  int closedPort = testing::FreePort();
  std::string refused = "icap://127.0.0.1:" + std::to_string(closedPort) + "/x";
  EXPECT_EQ(Scan("url = '" + refused + "', file = '" + file + "'"),
            Values({"nil", "connect 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused"}));
  EXPECT_EQ(Scan("url = 'icap:///x', file = '" + file + "'"), Values({"nil", "invalid host ''"}));
  // Faults of the script are raised, not returned.
  EXPECT_THAT(lua_.Run("require('icap').request({url = 'icap://127.0.0.1/x'})"),
              HasSubstr("icap request without an httpreq table"));
  LoopbackPeer silent([](PeerConnection& c) { c.Hang(); });
  EXPECT_THAT(lua_.Run("local f = io.open('" + file + "') local icap = require('icap') "
                       "local r = icap.reqmod('icap://127.0.0.1:" + silent.Port() + "/x', f) "
                       "r.headers = {preview = 4} r.httpreq.headers['content-length'] = nil icap.request(r)"),
              HasSubstr("attempt to compare"));
}

// With the run's counters handed to the state, every request is counted by
// its outcome, and the bytes of the answered ones.
TEST_F(IcapTest, RequestsAreCountedForTheRun) {
  metrics::Registry registry;
  std::unique_ptr<metrics::RunMetrics> run = std::move(metrics::RunMetrics::Register(registry, {}).value());
  ASSERT_FALSE(lua::ProtectedRun(
      lua_.L(),
      [](lua_State* L) {
        modules::SetRunMetrics(L, static_cast<metrics::RunMetrics*>(lua_touserdata(L, 1)));
        return 0;
      },
      run.get()));
  std::string file = WriteFile("ten", "0123456789");
  for (const char* answer : {"ICAP/1.0 204 No Content\r\n\r\n", "ICAP/1.0 500 Server Error\r\n\r\n"}) {
    LoopbackPeer peer([&](PeerConnection& c) {
      ReadHeads(c);
      c.ReadUntil("\r\n0\r\n\r\n");
      c.Write(answer);
      c.WaitForClose();
    });
    Scan("url = 'icap://scanner.example/avscan', file = '" + file + "', peer = " + peer.Port());
  }
  Scan("url = 'icap://127.0.0.1:" + std::to_string(testing::FreePort()) + "/x', file = '" + file + "'");
  using metrics::IcapOutcome;
  EXPECT_EQ(run->IcapRequests(IcapOutcome::kClean).Value(), 1u);
  EXPECT_EQ(run->IcapRequests(IcapOutcome::kModified).Value(), 0u);
  EXPECT_EQ(run->IcapRequests(IcapOutcome::kOtherStatus).Value(), 1u);
  EXPECT_EQ(run->IcapRequests(IcapOutcome::kFailed).Value(), 1u);
  EXPECT_EQ(run->IcapBytesSent().Value(), 20u);
}

TEST_F(IcapTest, ModuleSetup) {
  EXPECT_EQ(lua_.Eval(R"(
    local icap, socket, headers = require('icap'), require('socket'), require('socket.headers')
    return icap.TIMEOUT, icap.VERSION, icap.SERVER, icap.USERAGENT, icap.ICAP_VERSION, icap.HTTP_VERSION,
           tostring(icap.PROXY), ltn12.BLOCKSIZE, headers.canonic.encapsulated, headers.canonic.preview,
           socket.http == icap, require('socket.http') ~= icap, type(progress_updater),
           type(socket.sourcet['http-chunked']), type(socket.sinkt['http-chunked'])
  )"),
            Values({"60", "0.1", "Kedra LUA ICAP SERVER/0.1", "Kedra LUA ICAP Client/0.1", "1.0", "1.0", "nil",
                    "1048576", "Encapsulated", "Preview", "true", "true", "function", "function", "function"}));
}

TEST_F(IcapTest, ProgressIsReportedPerRead) {
  LoopbackPeer peer([](PeerConnection& c) {
    ReadHeads(c);
    c.ReadUntil("\r\n0\r\n\r\n");
    c.Write("ICAP/1.0 204 No Content\r\n\r\n");
    c.WaitForClose();
  });
  std::string file = WriteFile("three", std::string(3 << 20, 'x'));
  EXPECT_EQ(Scan("url = 'icap://127.0.0.1/x', file = '" + file + "', peer = " + peer.Port())[0], "204");
  EXPECT_THAT(lua_.StatusUpdates(),
              ElementsAre("validating 1048576", "validating 2097152", "validating 3145728"));
}

// A read that fails part-way fails the request: the body is never ended with
// its last chunk, so a scanner cannot judge a truncated file as whole. Both
// ways a body is read: a Lua file straight to the socket (here a directory,
// whose reads fail), and any other object with read and seek (here one whose
// second read fails).
TEST_F(IcapTest, AFailedReadFailsTheRequestWithoutEndingTheBody) {
  ASSERT_EQ(lua_.Run(R"(
local icap, socket = require('icap'), require('socket')
function failing(name)
  if name == 'directory' then return assert(io.open(dir, 'rb')) end
  if name == 'shrinks' then
    -- 300000 bytes when the request is made, 100000 when it is sent (more
    -- than stdio's buffer, which a seek may fill).
    local path = dir .. '/shrinks'
    local w = assert(io.open(path, 'wb'))
    w:write(string.rep('s', 300000))
    w:close()
    afterreqmod = function()
      local cut = assert(io.open(path, 'wb'))
      cut:write(string.rep('s', 100000))
      cut:close()
    end
    return assert(io.open(path, 'rb'))
  end
  local reads = 0
  return {
    seek = function() return 2000 end,
    read = function(_, n)
      reads = reads + 1
      if reads == 1 then return string.rep('r', 1000) end
      return nil, 'Input/output error'
    end,
    close = function() end}
end
function scanfailing(name, port, headers)
  afterreqmod = nil
  local req = icap.reqmod('icap://127.0.0.1/x', failing(name))
  if afterreqmod then afterreqmod() end
  req.headers = headers
  req.create = function()
    local m = socket.tcp()
    return setmetatable({}, {__index = {
      settimeout = function(_, t) return m:settimeout(t) end,
      connect = function() return m:connect('127.0.0.1', port) end,
      close = function() return m:close() end}})
  end
  local ok, r = icap.request(req)
  if ok then return tostring(r.status_code) end
  return 'nil', r
end)"),
            "");
  ASSERT_EQ(lua_.Run("dir = '" + dir_.string() + "'"), "");
  struct Case {
    const char* source;
    const char* headers;
    Values result;
  } cases[] = {
      {"directory", "nil", {"nil", "Is a directory"}},
      {"directory", "{preview = 4}", {"nil", "cannot read the preview of the body: Is a directory"}},
      {"object", "nil", {"nil", "Input/output error"}},
      // A file that shrinks between the request and its sending is no
      // shorter file to judge: the request fails.
      {"shrinks", "nil", {"nil", "the file changed while it was sent (100000 of 300000 bytes could be read)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.headers);
    std::promise<std::string> body;
    LoopbackPeer peer([&](PeerConnection& conn) {
      ReadHeads(conn);
      body.set_value(conn.ReadAll());
    });
    EXPECT_EQ(lua_.Eval("return scanfailing('" + std::string(c.source) + "', " + peer.Port() + ", " + c.headers + ")"),
              c.result);
    std::string sent = body.get_future().get();
    EXPECT_THAT(sent, ::testing::Not(::testing::EndsWith("0\r\n\r\n")));
  }
}

// scanmany(url, path, n [, adjust]) scans the file n times, each request
// adjusted by adjust(req, f) when given; the status codes (or "nil: <message>")
// joined by " ", and whether every file was closed.
constexpr const char* kScanMany = R"(
local icap, ltn12 = require('icap'), require('ltn12')
function scanmany(url, path, n, adjust)
  local out, closed = {}, true
  for i = 1, n do
    local f = assert(io.open(path, 'rb'))
    local req = icap.reqmod(url, f)
    req.sink = ltn12.sink.null()
    if adjust then adjust(req, f) end
    local ok, r = icap.request(req)
    out[#out + 1] = ok and tostring(r.status_code) or ('nil: ' .. tostring(r))
    closed = closed and io.type(f) == 'closed file'
  end
  return table.concat(out, ' '), tostring(closed)
end
)";

// A connection goes back to the idle ones only after an exchange that left it
// ready for the next request: answered whole, the request sent whole (or
// ended with its preview), no "Connection: close" from either side.
TEST_F(IcapTest, ConnectionsAreKeptOnlyAfterACleanExchange) {
  ASSERT_EQ(lua_.Run(kScanMany), "");
  std::string small = WriteFile("small", std::string(4096, 's'));
  // Large enough that the sending is still on its way when the early answer
  // comes, whatever the socket buffers hold.
  std::string large = WriteFile("large", std::string(32 << 20, 'l'));
  const std::string k204 = "ICAP/1.0 204 No Content\r\n\r\n";
  struct Case {
    const char* name;
    std::string file;
    std::string adjust;
    std::string answer;
    bool early;  // answers after the heads, before the body
    const char* closed;  // a file read to its end is closed
    int connections;
    std::string requestHas;
  } cases[] = {
      {"kept", small, "nil", k204, false, "true", 1, ""},
      {"kept after a preview that brought the answer", large, "function(r) r.headers = {preview = 10} end", k204,
       false, "false", 1, "Preview: 10"},
      {"the script opts out", small, "function(r) r.keepalive = false end", k204, false, "true", 3,
       "Connection: close\r\n"},
      {"the service closes", small, "nil", "ICAP/1.0 204 No Content\r\nConnection: close\r\n\r\n", false, "true", 3,
       ""},
      {"answered before the whole body", large, "nil", k204, true, "false", 3, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::mutex mutex;
    std::vector<std::string> heads;
    LoopbackPeer peer([&](PeerConnection& c) {
      for (;;) {
        std::string head = c.ReadUntil("\r\n\r\n");
        if (head.find("\r\n\r\n") == std::string::npos) return;  // the client closed
        {
          std::lock_guard<std::mutex> lock(mutex);
          heads.push_back(head);
        }
        c.ReadUntil("\r\n\r\n");
        if (!k.early) c.ReadUntil("0\r\n\r\n");
        c.Write(k.answer);
        if (k.early) c.WaitForClose();
      }
    });
    EXPECT_EQ(lua_.Eval("local icap = require('icap') icap.TIMEOUT = 10 local r = {scanmany('icap://127.0.0.1:" + peer.Port() + "/x', '" + k.file +
                        "', 3, " + k.adjust + ")} icap.TIMEOUT = 60 return unpack(r)"),
              Values({"204 204 204", k.closed}));
    EXPECT_EQ(peer.Connections(), k.connections);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_THAT(heads[2], HasSubstr(k.requestHas));
  }
}

// A request that fails on a reused connection before any byte of the answer
// (the service had closed it meanwhile) is sent once more on a fresh one,
// when its body can be read again from the start: a file can, a source of
// the script's own cannot.
TEST_F(IcapTest, ARequestIsRetriedOnceOnAFreshConnection) {
  ASSERT_EQ(lua_.Run(kScanMany), "");
  std::string file = WriteFile("file", std::string(5000, 'f'));
  const char* own = "function(r) r.httpreq.source = ltn12.source.string(string.rep('o', 5000)) end";
  struct Case {
    const char* name;
    std::string adjust;
    std::vector<std::string> result;
    int connections;
  } cases[] = {
      {"a file", "nil", {"204 204", "true"}, 2},
      {"a file, with a preview", "function(r) r.headers = {preview = 100} end", {"204 204", "true"}, 2},
      {"a source of the script's own", own, {"204 nil: closed", "false"}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> bodies;
    LoopbackPeer peer([&](PeerConnection& c) {
      // The first connection answers one request and drops the second one
      // unanswered, once it came whole; later ones answer.
      bool first = bodies.empty();
      for (int n = 0;; ++n) {
        if (ReadHeads(c).httpHead.empty()) return;
        std::string body = c.ReadUntil("0\r\n\r\n");
        if (first && n == 1) {
          bodies.push_back(body);
          return;
        }
        if (body.find("0; ieof") == std::string::npos && body.size() < 200) {
          c.Write("ICAP/1.0 100 Continue\r\n\r\n");
          body += c.ReadUntil("0\r\n\r\n");
        }
        bodies.push_back(body);
        c.Write("ICAP/1.0 204 No Content\r\n\r\n");
      }
    });
    EXPECT_EQ(lua_.Eval("return scanmany('icap://127.0.0.1:" + peer.Port() + "/x', '" + file + "', 2, " + k.adjust +
                        ")"),
              k.result);
    EXPECT_EQ(peer.Connections(), k.connections);
    // The retried request sent the body again from its start.
    if (k.connections == 2) {
      ASSERT_EQ(bodies.size(), 3u);
      EXPECT_EQ(bodies[2], bodies[0]);
      EXPECT_EQ(bodies[1], bodies[0].substr(0, bodies[1].size()));
    }
  }
}

// icap.options asks the service once and keeps its answer until its
// Options-TTL passed or an answer of the service shows another ISTag;
// req.use_options takes the preview size and "Allow: 204" from it.
TEST_F(IcapTest, OptionsAreCachedAndFollowed) {
  std::string file = WriteFile("file", std::string(3000, 'f'));
  ASSERT_EQ(lua_.Run(R"(
local icap, ltn12 = require('icap'), require('ltn12')
function asks(url, path)
  local out = {}
  local o = assert(icap.options(url))
  out[#out + 1] = table.concat({o.status_code, tostring(o.preview), tostring(o.allow204), o.istag,
                                table.concat(o.methods, '+'), tostring(o.options_ttl)}, ' ')
  assert(icap.options(url))
  local f = assert(io.open(path, 'rb'))
  local req = icap.reqmod(url, f)
  req.use_options = true
  req.sink = ltn12.sink.null()
  local ok, r = icap.request(req)
  out[#out + 1] = ok and r.status or ('nil: ' .. tostring(r))
  -- After a request whose answer showed another ISTag.
  assert(icap.options(url))
  return table.concat(out, ' | ')
end)"),
            "");
  struct Case {
    const char* name;
    std::string optionsFields;
    std::string answerTag;
    std::string result;
    int optionsAsked;
    std::vector<std::string> reqmodHas;
    std::string reqmodLacks;
  } cases[] = {
      {"kept without a TTL", "Preview: 5\r\nAllow: 204\r\n", "ISTag: \"t1\"\r\n",
       "200 5 true \"t1\" REQMOD+RESPMOD nil | ICAP/1.0 204 No Content", 1, {"Preview: 5\r\n", "Allow: 204\r\n"}, ""},
      {"kept for its TTL", "Options-TTL: 3600\r\n", "ISTag: \"t1\"\r\n",
       "200 nil false \"t1\" REQMOD+RESPMOD 3600 | ICAP/1.0 204 No Content", 1, {}, "Preview:"},
      {"asked again once the TTL passed", "Options-TTL: 0\r\nPreview: 0\r\n", "",
       "200 0 false \"t1\" REQMOD+RESPMOD 0 | ICAP/1.0 204 No Content", 4, {"Preview: 0\r\n"}, "Allow:"},
      {"asked again after another ISTag", "Preview: 5\r\n", "ISTag: \"t2\"\r\n",
       "200 5 false \"t1\" REQMOD+RESPMOD nil | ICAP/1.0 204 No Content", 2, {"Preview: 5\r\n"}, "Allow:"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> options{0};
    std::string reqmod;
    LoopbackPeer peer([&](PeerConnection& c) {
      for (;;) {
        std::string head = c.ReadUntil("\r\n\r\n");
        if (head.find("\r\n\r\n") == std::string::npos) return;
        if (head.rfind("OPTIONS ", 0) == 0) {
          ++options;
          c.Write("ICAP/1.0 200 OK\r\nMethods: REQMOD, RESPMOD\r\nISTag: \"t1\"\r\n" + k.optionsFields +
                  "Encapsulated: null-body=0\r\n\r\n");
          continue;
        }
        reqmod = head;
        c.ReadUntil("\r\n\r\n");
        std::string body = c.ReadUntil("0\r\n\r\n");
        if (head.find("Preview:") != std::string::npos && body.find("ieof") == std::string::npos) {
          c.Write("ICAP/1.0 100 Continue\r\n\r\n");
          c.ReadUntil("0\r\n\r\n");
        }
        c.Write("ICAP/1.0 204 No Content\r\n" + k.answerTag + "\r\n");
      }
    });
    EXPECT_EQ(lua_.Eval("return asks('icap://127.0.0.1:" + peer.Port() + "/x', '" + file + "')"),
              Values({k.result}));
    EXPECT_EQ(options, k.optionsAsked);
    EXPECT_EQ(peer.Connections(), 1);
    for (const std::string& field : k.reqmodHas) EXPECT_THAT(reqmod, HasSubstr(field));
    if (!k.reqmodLacks.empty()) {
      EXPECT_THAT(reqmod, ::testing::Not(HasSubstr(k.reqmodLacks)));
    }
  }
}

// A body goes out alike whichever way it is sent: straight from the file, or
// through Lua strings when the script chose its own pump step or its own
// progress filter (which then sees every chunk, the preview's included).
TEST_F(IcapTest, BodyAndProgressAlikeOnEveryPath) {
  std::string content;
  for (int i = 0; i < (5 << 19); ++i) content += static_cast<char>('a' + i % 26);
  std::string file = WriteFile("letters", content);
  std::string expected = "5\r\n" + content.substr(0, 5) + "\r\n0\r\n\r\n|";
  for (std::size_t at = 5; at < content.size(); at += 1 << 20) {
    std::string chunk = content.substr(at, 1 << 20);
    char size[16];
    std::snprintf(size, sizeof(size), "%zX\r\n", chunk.size());
    expected += size + chunk + "\r\n";
  }
  expected += "0\r\n\r\n";
  const std::vector<std::string> kReports = {"validating 5", "validating 1048581", "validating 2097157",
                                             "validating 2621440"};
  struct Case {
    const char* name;
    std::string fields;
    std::string setup;
    bool ownFilter;
  } cases[] = {
      {"from the file", "", "", false},
      {"a pump step of the script's", ", step = true", "", false},
      {"a progress filter of the script's", "",
       "chunks = 0 progress_updater = function() return function(c) "
       "if c and c ~= '' then chunks = chunks + 1 end return c end end",
       true},
  };
  for (const Case& k : cases) {
    std::promise<std::string> body;
    LoopbackPeer peer([&](PeerConnection& c) {
      ReadHeads(c);
      std::string got = c.ReadUntil("\r\n0\r\n\r\n");
      c.Write("ICAP/1.0 100 Continue\r\n\r\n");
      got += "|" + c.ReadUntil("\r\n0\r\n\r\n");
      c.Write("ICAP/1.0 204 No Content\r\n\r\n");
      body.set_value(got);
      c.WaitForClose();
    });
    std::string saved = "saved_updater = progress_updater " + k.setup;
    ASSERT_EQ(lua_.Run(saved), "") << k.name;
    std::size_t before = lua_.StatusUpdates().size();
    EXPECT_EQ(Scan("url = 'icap://127.0.0.1/x', file = '" + file + "', peer = " + peer.Port() +
                   ", headers = {preview = 5}" + k.fields)[0],
              "204")
        << k.name;
    EXPECT_EQ(lua_.Run("progress_updater = saved_updater"), "");
    EXPECT_TRUE(body.get_future().get() == expected) << k.name;
    std::vector<std::string> reports(lua_.StatusUpdates().begin() + static_cast<std::ptrdiff_t>(before),
                                     lua_.StatusUpdates().end());
    if (k.ownFilter) {
      EXPECT_TRUE(reports.empty()) << k.name;
      EXPECT_EQ(lua_.Eval("return chunks"), Values({"4"})) << k.name;
    } else {
      EXPECT_EQ(reports, kReports) << k.name;
    }
  }
}

// Against a real c-icap server and its echo service.
class CIcapTest : public IcapTest {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::CIcapServer::Start(
        std::filesystem::temp_directory_path() / ("c-icap-test." + std::to_string(::getpid())), /*scanner=*/true);
    if (started.ok()) {
      server_ = std::move(started).value().release();
    } else {
      startError_ = new std::string(started.error().Message());
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                ("c-icap-test." + std::to_string(::getpid())));
  }
  void SetUp() override {
    if (std::string why = testing::CIcapServer::Missing(/*scanner=*/true); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(server_, nullptr) << (startError_ ? *startError_ : "");
  }

  static inline testing::CIcapServer* server_ = nullptr;
  static inline std::string* startError_ = nullptr;
};

// c-icap sees one connection for many requests of a worker, through a
// proxy that counts the connections it carries; and a service that closes
// connections after a few requests costs new connections, never a failed
// request.
TEST_F(CIcapTest, OneConnectionCarriesManyRequests) {
  ASSERT_EQ(lua_.Run(kScanMany), "");
  std::string small = WriteFile("small", std::string(4096, 's'));
  std::string marked = WriteFile("marked", std::string(3000, 'm') + testing::kTestMarker);
  auto closes = testing::CIcapServer::Start(dir_ / "closes", /*scanner=*/false, /*requestsPerConnection=*/2);
  ASSERT_TRUE(closes.ok()) << closes.error().Message();
  struct Case {
    const char* name;
    int port;
    int requests;
    int fewest, most;  // connections (c-icap ends one after two or three requests)
  } cases[] = {
      {"keeps connections", server_->Port(), 50, 1, 1},
      {"closes after a few requests", closes.value()->Port(), 10, 4, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LoopbackPeer proxy([&](PeerConnection& c) { c.RelayTo(k.port); });
    std::string echo = "icap://127.0.0.1:" + proxy.Port() + "/echo";
    Values got = lua_.Eval("return scanmany('" + echo + "', '" + small + "', " + std::to_string(k.requests) + ")");
    ASSERT_EQ(got.size(), 2u) << got[0];
    EXPECT_THAT(got[0], ::testing::Not(HasSubstr("nil")));
    EXPECT_EQ(std::count(got[0].begin(), got[0].end(), ' '), k.requests - 1);
    if (k.port == server_->Port()) {
      // A scanner's findings do not end the connection either.
      std::string avscan = "icap://127.0.0.1:" + proxy.Port() + "/avscan";
      EXPECT_EQ(lua_.Eval("return scanmany('" + avscan + "', '" + marked + "', 3)"),
                Values({"200 200 200", "true"}));
    }
    EXPECT_GE(proxy.Connections(), k.fewest);
    EXPECT_LE(proxy.Connections(), k.most);
  }
}

// Without a preview, "Allow: 204" lets the scanner answer a clean file of
// several MiB with a 204 once it has it whole; without that field it sends
// the file back, which is clean when unmodified. A finding is one either way,
// and all of it goes over one connection.
TEST_F(CIcapTest, A204OutsideThePreview) {
  ASSERT_EQ(lua_.Run(R"(
local icap, ltn12 = require('icap'), require('ltn12')
function scanwhole(url, path, allow)
  local f = assert(io.open(path, 'rb'))
  local req = icap.reqmod(url, f)
  req.headers = {allow = allow}
  req.sink = ltn12.sink.null()
  local ok, r = icap.request(req)
  local v, finding = icap.verdict(ok and r, not ok and r)
  return ok and tostring(r.status_code) or 'nil', v, finding
end)"),
            "");
  const std::string marker = testing::kTestMarker;
  std::string clean(6 << 20, 'c');
  std::string marked = clean;
  marked.replace(marked.size() / 2, marker.size(), marker);
  std::string cleanFile = WriteFile("clean6", clean);
  std::string markedFile = WriteFile("marked6", marked);
  LoopbackPeer proxy([&](PeerConnection& c) { c.RelayTo(server_->Port()); });
  std::string avscan = "icap://127.0.0.1:" + proxy.Port() + "/avscan";
  struct Case {
    std::string file;
    const char* allow;
    const char* code;
    const char* verdict;
  } cases[] = {
      {cleanFile, "204", "204", "clean"},
      {markedFile, "204", "200", "infected"},
      {cleanFile, "nil", "200", "clean"},
      {markedFile, "nil", "200", "infected"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file + " allow " + k.allow);
    Values got = lua_.Eval("return scanwhole('" + avscan + "', '" + k.file + "', " + k.allow + ")");
    ASSERT_EQ(got.size(), 3u) << got[0];
    EXPECT_EQ(got[0], k.code);
    EXPECT_EQ(got[1], k.verdict);
    EXPECT_EQ(got[2], std::string(k.verdict) == "clean" ? "" : testing::kTestThreat);
  }
  EXPECT_EQ(proxy.Connections(), 1);
}

// c-icap's OPTIONS answers, and scans that follow them: a marked file is
// never clean.
TEST_F(CIcapTest, OptionsOfTheRealServices) {
  ASSERT_EQ(lua_.Run(R"(
local icap, ltn12 = require('icap'), require('ltn12')
function described(url)
  local o, err = icap.options(url)
  if not o then return 'nil', err end
  return o.status_code, table.concat(o.methods, '+'), tostring(o.istag ~= nil), type(o.preview)
end
function followed(url, path)
  local f = assert(io.open(path, 'rb'))
  local req = icap.reqmod(url, f)
  req.use_options = true
  req.sink = ltn12.sink.null()
  local ok, r = icap.request(req)
  return (icap.verdict(ok and r, not ok and r))
end)"),
            "");
  EXPECT_EQ(lua_.Eval("return described('" + server_->Url("echo") + "')"),
            Values({"200", "RESPMOD+REQMOD", "true", "number"}));
  EXPECT_EQ(lua_.Eval("return described('" + server_->Url("virus_scan") + "')")[0], "200");
  EXPECT_EQ(lua_.Eval("return described('" + server_->Url("nosuch") + "')")[0], "404");
  std::string clean(5 << 20, 'c');
  std::string marked = clean;
  marked.replace(clean.size() - 4096, std::strlen(testing::kTestMarker), testing::kTestMarker);
  std::string cleanFile = WriteFile("clean5", clean);
  std::string markedFile = WriteFile("marked5", marked);
  for (const char* service : {"virus_scan", "avscan"}) {
    SCOPED_TRACE(service);
    EXPECT_EQ(lua_.Eval("return followed('" + server_->Url(service) + "', '" + cleanFile + "')"), Values({"clean"}));
    EXPECT_THAT(lua_.Eval("return followed('" + server_->Url(service) + "', '" + markedFile + "')")[0],
                ::testing::AnyOf("infected", "blocked"));
  }
}

// c-icap's echo service takes turns after a preview: it answers one request
// with 204 at once and asks for the rest of the next one (100 Continue), then
// sends that request back unmodified. So two scans in a row see both answers,
// and both are clean.
TEST_F(CIcapTest, EchoAnswers) {
  std::string small = WriteFile("small", "0123456789");
  std::string large = WriteFile("large", std::string(100000, 'q'));
  const Values k204 = {"204", "ICAP/1.0 204 Unmodified", "clean", "nil"};
  const Values kEchoed = {"200", "ICAP/1.0 200 OK", "clean", "true"};
  auto scan = [&](const std::string& fields) {
    Values got = Scan("url = '" + server_->Url("echo") + "', " + fields);
    got.resize(2);
    Values v = lua_.Eval("return verdict()");
    got.push_back(v[0]);
    got.push_back(v[3]);
    return got;
  };
  for (const std::string& fields : {"file = '" + large + "', headers = {preview = 1024, allow = 204}",
                                    "file = '" + small + "', headers = {preview = 4096, allow = 204}"}) {
    std::vector<Values> twice = {scan(fields), scan(fields)};
    EXPECT_THAT(twice, ::testing::UnorderedElementsAre(k204, kEchoed)) << fields;
  }
  // Without a preview the whole body is sent and comes back.
  EXPECT_EQ(scan("file = '" + large + "'"), kEchoed);
  EXPECT_EQ(scan("file = '" + small + "', headers = {allow = 204}"), kEchoed);
  // An unknown service is an answer like any other, for the script to judge.
  Values unknown = Scan("file = '" + small + "', url = '" + server_->Url("nosuch") + "'");
  unknown.resize(4);
  EXPECT_EQ(unknown, Values({"404", "ICAP/1.0 404 Service not found", "nil", "nil"}));
}

// c-icap's echo service sends the body back while it still comes in, and
// stops reading while nobody reads what it sends. The module reads the
// answer as it comes and sends the rest of the body meanwhile: the whole
// request comes back unmodified, through the file's own path and through
// Lua strings alike.
TEST_F(CIcapTest, AnEchoDuringTheUploadIsReadWhileTheBodyGoesOn) {
  std::string content(8 << 20, 'b');
  for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>('a' + i % 26);
  std::string file = WriteFile("big", content);
  for (const char* step : {"", ", step = true"}) {
    Values got = Scan("url = '" + server_->Url("echo") + "', file = '" + file + "', timeout = 20" + step);
    got.resize(3);
    EXPECT_EQ(got, Values({"200", "ICAP/1.0 200 OK", "nil"})) << step;
    EXPECT_EQ(lua_.Eval("return verdict()"), Values({"clean", "", "PUT http://validator.scan:80/icap/ HTTP/1.0", "true"}))
        << step;
  }
}

// Against clamd behind c-icap's virus_scan, in both of its common
// configurations (virus_scan: 204 only within a preview, the request sent
// back after it; avscan: 204 outside previews too), through the example
// policy: every clean file passes and every marked one is refused, with the
// scanner's finding where it names one. Files at and around the preview's
// size, and of several MiB with the marker at the start, middle and end.
TEST_F(CIcapTest, ScannerVerdictsThroughTheExamplePolicy) {
  ASSERT_EQ(lua_.Run(testing::kExamplePolicyRunner), "");
  const std::string marker = testing::kTestMarker;
  // A file of n bytes (not text: bytes of every value) with the marker at
  // `at` (npos: none).
  auto content = [&](std::size_t n, std::size_t at) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    if (at != std::string::npos) bytes.replace(at, marker.size(), marker);
    return bytes;
  };
  const std::size_t none = std::string::npos;
  const std::size_t big = 5 << 20;
  struct File {
    const char* name;
    std::size_t size;
    std::size_t marker;
  } files[] = {
      {"below", 100, none},
      {"at", 4096, none},
      {"above", 4097, none},
      {"large", big, none},
      {"marked-below", 100, 0},
      {"marked-at", 4096, 4096 - marker.size()},
      {"marked-above", 4097, 4097 - marker.size()},
      {"marked-start", big, 0},
      {"marked-middle", big, big / 2},
      {"marked-end", big, big - marker.size()},
  };
  const std::string kInfected = std::string(" infected: ") + testing::kTestThreat;
  for (const File& f : files) {
    std::string path = WriteFile(f.name, content(f.size, f.marker));
    for (const char* service : {"virus_scan", "avscan"}) {
      for (const char* preview : {"4096", "0"}) {
        SCOPED_TRACE(std::string(f.name) + " " + service + " preview " + preview);
        Values got = lua_.Eval("return policy('" VALIDATOR_EXAMPLES_DIR "/icap-scan.lua', '" + path +
                               "', {VALIDATOR_ICAP_URL = '" + server_->Url(service) + "', VALIDATOR_ICAP_PREVIEW = '" +
                               preview + "', VALIDATOR_ICAP_TIMEOUT = '30'})");
        ASSERT_EQ(got.size(), 1u) << got[0];
        std::string last = got[0].substr(got[0].rfind('|') + 1);
        if (f.marker == none) {
          EXPECT_EQ(last, "ok " + std::to_string(f.size));
        } else if (std::string(service) == "avscan" || f.size <= 4096) {
          EXPECT_EQ(last, "error " + std::to_string(f.size) + kInfected);
        } else {
          // After the preview, virus_scan sends the request back with its
          // body removed and names no finding.
          EXPECT_THAT(last, ::testing::AnyOf("error " + std::to_string(f.size) + kInfected,
                                             "error " + std::to_string(f.size) +
                                                 " blocked by the scanner: the scanner sent the file back changed or "
                                                 "cut (PUT http://validator.scan:80/icap/ HTTP/1.0)"));
        }
      }
    }
  }
}

// An empty file goes out as a zero-length body, with a preview ("Preview:
// 0" and "0; ieof") or without; the scanner sends the request back
// unmodified or answers 204: clean either way.
TEST_F(CIcapTest, AnEmptyFileIsAZeroLengthBody) {
  std::string empty = WriteFile("empty", "");
  for (const char* service : {"virus_scan", "avscan", "echo"}) {
    for (const char* headers : {"{preview = 4096, allow = 204}", "{allow = 204}", "{}"}) {
      SCOPED_TRACE(std::string(service) + " " + headers);
      Values got = Scan("url = '" + server_->Url(service) + "', file = '" + empty + "', headers = " + headers +
                        ", timeout = 10");
      EXPECT_NE(got[0], "nil") << got[1];
      EXPECT_EQ(lua_.Eval("return (verdict())"), Values({"clean"}));
    }
  }
}


// An icaps:// URL without a port connects to 11344; a peer that ends the
// connection instead of a TLS handshake fails the request with a message
// that says so.
TEST_F(IcapTest, IcapsDefaultPortAndAFailedHandshake) {
  std::string file = WriteFile("file", "0123456789");
  LoopbackPeer peer([](PeerConnection& c) {
    c.CloseWrite();
    c.WaitForClose();
  });
  Values got = Scan("url = 'icaps://127.0.0.1/x', file = '" + file + "', peer = " + peer.Port());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "icaps 127.0.0.1:11344: TLS handshake failed: the server closed the connection");
  EXPECT_EQ(lua_.Eval("return connected"), Values({"127.0.0.1:11344"}));
}

// Against the real c-icap: connection reuse over OPTIONS, the answer's
// Options-TTL, and a service that closes idle connections.
TEST_F(CIcapTest, OptionsAreAskedOnceForTheirTtl) {
  ASSERT_EQ(lua_.Run(kScanMany), "");
  std::string small = WriteFile("small", std::string(4096, 's'));
  // The clock of the module, moved on by `ahead` seconds.
  ASSERT_EQ(lua_.Run(R"(
local socket = require('socket')
local clock = socket.gettime
ahead = 0
socket.gettime = function() return clock() + ahead end
function follow(req) req.use_options = true end)"),
            "");
  // A server of its own, whose log holds this test's requests alone.
  auto own = testing::CIcapServer::Start(dir_ / "ttl");
  ASSERT_TRUE(own.ok()) << own.error().Message();
  std::string echo = own.value()->Url("echo");
  EXPECT_EQ(lua_.Eval("local o = assert(require('icap').options('" + echo + "')) return o.options_ttl, o.preview"),
            Values({"3600", "1024"}));
  std::string codes = lua_.Eval("return scanmany('" + echo + "', '" + small + "', 3, follow)")[0];
  EXPECT_EQ(lua_.Run("ahead = 3599"), "");
  codes += " " + lua_.Eval("return scanmany('" + echo + "', '" + small + "', 1, follow)")[0];
  EXPECT_EQ(lua_.Run("ahead = 3601"), "");
  codes += " " + lua_.Eval("return scanmany('" + echo + "', '" + small + "', 1, follow)")[0];
  EXPECT_THAT(codes, ::testing::MatchesRegex("(20[04] ){4}20[04]"));
  // c-icap logs a request once it answered it, one connection's requests in
  // order: once the fifth REQMOD is there, all of them are.
  auto count = [&](const std::string& what) {
    std::ifstream in(dir_ / "ttl" / "access.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    return n;
  };
  for (int i = 0; i < 500 && count("REQMOD echo") < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count("REQMOD echo"), 5);
  EXPECT_EQ(count("OPTIONS echo"), 2);
}

// c-icap ends a connection that stays idle longer than its KeepAliveTimeout:
// the next request notices that and takes a new connection, and no request
// fails.
TEST_F(CIcapTest, AServiceThatClosesIdleConnections) {
  ASSERT_EQ(lua_.Run(kScanMany), "");
  std::string small = WriteFile("small", std::string(4096, 's'));
  // (c-icap waits for a request for KeepAliveTimeout, then Timeout more.)
  auto brief =
      testing::CIcapServer::Start(dir_ / "brief", /*scanner=*/false, 100, "Timeout 1\nKeepAliveTimeout 1\n");
  ASSERT_TRUE(brief.ok()) << brief.error().Message();
  std::atomic<int> ended{0};
  LoopbackPeer proxy([&](PeerConnection& c) {
    c.RelayTo(brief.value()->Port());
    ++ended;
  });
  std::string echo = "icap://127.0.0.1:" + proxy.Port() + "/echo";
  EXPECT_EQ(lua_.Eval("return scanmany('" + echo + "', '" + small + "', 2)"), Values({"200 200", "true"}));
  // Until c-icap ended the idle connection (the proxy then ends it too).
  for (int i = 0; i < 1000 && ended == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ended, 1);
  EXPECT_EQ(lua_.Eval("return scanmany('" + echo + "', '" + small + "', 2)"), Values({"200 200", "true"}));
  EXPECT_EQ(proxy.Connections(), 2);
}

// Certificates made with the openssl command in `dir`: a test CA (ca.pem);
// signed by it, a server certificate for 127.0.0.1 and localhost (good), one
// for another name only (wrongname) and a client certificate (client); and
// a self-signed one for 127.0.0.1 that nobody trusts (stranger). Each as
// <name>.pem with its key in <name>.key.
std::string MakeTestCertificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::vector<std::string> commands = {
      "openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=Test-CA",
      "openssl req -x509" + key + " -keyout " + d + "/stranger.key -out " + d +
          "/stranger.pem -days 2 -subj /CN=stranger -addext subjectAltName=IP:127.0.0.1",
  };
  for (auto [name, names] : {std::pair<const char*, const char*>{"good", "IP:127.0.0.1,DNS:localhost"},
                             {"wrongname", "DNS:other.invalid"},
                             {"client", "DNS:client.invalid"}}) {
    std::string base = d + "/" + name;
    std::ofstream(base + ".ext") << "subjectAltName=" << names << "\n";
    commands.push_back("openssl req" + key + " -keyout " + base + ".key -out " + base + ".csr -subj /CN=" + name);
    commands.push_back("openssl x509 -req -in " + base + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                       "/ca.key -CAcreateserial -days 2 -out " + base + ".pem -extfile " + base + ".ext");
  }
  for (const std::string& command : commands) {
    if (std::system((command + " >>" + d + "/openssl.log 2>&1").c_str()) != 0) {
      return "cannot make the test certificates; see " + d + "/openssl.log";
    }
  }
  return "";
}

// c-icap on TLS ports of its own, in front of the same services: one with a
// certificate for 127.0.0.1 and localhost by the test CA, one with the test
// CA's certificate for another name, one with a self-signed certificate,
// and one that also asks for a client certificate by the test CA.
class CIcapsTest : public IcapTest {
 protected:
  enum Port { kGood, kWrongName, kStranger, kClientCertificate, kPorts };

  static std::filesystem::path Dir() {
    return std::filesystem::temp_directory_path() / ("c-icaps-test." + std::to_string(::getpid()));
  }

  static void SetUpTestSuite() {
    std::string certs = (Dir() / "certs").string();
    if (std::string err = MakeTestCertificates(certs); !err.empty()) {
      startError_ = new std::string(err);
      return;
    }
    std::string config;
    const char* names[kPorts] = {"good", "wrongname", "stranger", "good"};
    for (int p = 0; p < kPorts; ++p) {
      ports_[p] = testing::FreePort();
      config += "TlsPort 127.0.0.1:" + std::to_string(ports_[p]) + " cert=" + certs + "/" + names[p] +
                ".pem key=" + certs + "/" + names[p] + ".key";
      if (p == kClientCertificate) config += " client_ca=" + certs + "/ca.pem cafile=" + certs + "/ca.pem";
      config += "\n";
    }
    auto started = testing::CIcapServer::Start(Dir() / "server", /*scanner=*/false, 100, config);
    if (!started.ok()) {
      startError_ = new std::string(started.error().Message());
      return;
    }
    server_ = std::move(started).value().release();
    // The TLS ports open a little after the plain one.
    for (int port : ports_) {
      for (int i = 0; i < 500 && !testing::Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::filesystem::remove_all(Dir());
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << (startError_ ? *startError_ : ""); }

  static std::string Certs(const std::string& file) { return (Dir() / "certs" / file).string(); }
  static std::string Url(const std::string& host, int port) {
    return "icaps://" + host + ":" + std::to_string(port) + "/echo";
  }

  static inline testing::CIcapServer* server_ = nullptr;
  static inline std::string* startError_ = nullptr;
  static inline int ports_[kPorts] = {};
};

// The service's certificate must be trusted and name the host; either
// failure refuses the request with a message that says which. A service
// that asks for a client certificate gets the one of the request's settings.
TEST_F(CIcapsTest, TrustHostNamesAndClientCertificates) {
  std::string file = WriteFile("file", std::string(4096, 'f'));
  const std::string ca = "{cafile = '" + Certs("ca.pem") + "'}";
  const std::string withClient = "{cafile = '" + Certs("ca.pem") + "', certificate = '" + Certs("client.pem") +
                                 "', key = '" + Certs("client.key") + "'}";
  const std::string at = "icaps 127.0.0.1:";
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string tls;
    std::string result;  // the status code, or the message of the failure
  } cases[] = {
      {"trusted, an address", "127.0.0.1", ports_[kGood], ca, "200"},
      {"trusted, a name", "localhost", ports_[kGood], ca, "200"},
      {"the system's trust store lacks the test CA", "127.0.0.1", ports_[kGood], "nil",
       at + std::to_string(ports_[kGood]) +
           ": the server's certificate is not trusted (unable to get local issuer certificate)"},
      {"a certificate for another name", "127.0.0.1", ports_[kWrongName], ca,
       at + std::to_string(ports_[kWrongName]) +
           ": the server's certificate is not valid for the host name '127.0.0.1'"},
      {"a certificate for another name, asked by name", "localhost", ports_[kWrongName], ca,
       "icaps localhost:" + std::to_string(ports_[kWrongName]) +
           ": the server's certificate is not valid for the host name 'localhost'"},
      {"a self-signed certificate", "127.0.0.1", ports_[kStranger], ca,
       at + std::to_string(ports_[kStranger]) + ": the server's certificate is not trusted (self-signed certificate)"},
      {"a client certificate", "127.0.0.1", ports_[kClientCertificate], withClient, "200"},
      {"a client key that cannot be read", "127.0.0.1", ports_[kGood],
       "{certificate = '" + Certs("client.pem") + "', key = '" + Certs("nosuch.key") + "'}",
       at + std::to_string(ports_[kGood]) + ": cannot load the client key " + Certs("nosuch.key") +
           ": No such file or directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Values got = Scan("url = '" + Url(k.host, k.port) + "', file = '" + file + "', tls = " + k.tls);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0] == "nil" ? got[1] : got[0], k.result);
  }
  // Without its certificate, the service that asks for one refuses the
  // request (TLS 1.3 tells so after the handshake, at the first read).
  EXPECT_EQ(Scan("url = '" + Url("127.0.0.1", ports_[kClientCertificate]) + "', file = '" + file + "', tls = " + ca)[0],
            "nil");
}

// The system's trust store is OpenSSL's default one, which SSL_CERT_FILE
// points elsewhere.
TEST_F(CIcapsTest, TheSystemTrustStore) {
  validator::testing::ScopedEnv trust("SSL_CERT_FILE", Certs("ca.pem"));
  std::string file = WriteFile("file", "0123456789");
  EXPECT_EQ(Scan("url = '" + Url("127.0.0.1", ports_[kGood]) + "', file = '" + file + "'")[0], "200");
}

// A new connection to a service offers the TLS session of an earlier one,
// which the service takes up: no certificate goes by a second time. Through
// the module, requests that each open a connection of their own (and so
// offer the session kept from the one before) all go through.
TEST_F(CIcapsTest, ALaterConnectionTakesUpTheTlsSession) {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_load_verify_locations(context.get(), Certs("ca.pem").c_str(), nullptr), 1);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  const std::string port = std::to_string(ports_[kGood]);
  // One OPTIONS exchange on a new connection: whether it took up `resume`,
  // and its own session.
  auto exchange = [&](SSL_SESSION* resume, bool& resumed) -> SSL_SESSION* {
    std::string error;
    int fd = Dial("127.0.0.1", port.c_str(), 5, error);
    EXPECT_GE(fd, 0) << error;
    Tcp tcp;
    tcp.SetTimeout(5);
    tcp.BecomeClient(fd);
    EXPECT_TRUE(tcp.StartTls(context.get(), "127.0.0.1", error, resume)) << error;
    std::size_t written = 0;
    int code = 0;
    std::string options = "OPTIONS icaps://127.0.0.1:" + port + "/echo ICAP/1.0\r\nEncapsulated: null-body=0\r\n\r\n";
    EXPECT_TRUE(tcp.Send(options, written, code));
    EXPECT_EQ(tcp.Receive(Tcp::Pattern::kLine, 0, code), IoStatus::kOk);
    EXPECT_EQ(tcp.data(), "ICAP/1.0 200 OK");
    while (tcp.Receive(Tcp::Pattern::kLine, 0, code) == IoStatus::kOk && !tcp.data().empty()) {
    }
    resumed = tcp.TlsResumed();
    return tcp.TlsSession();
  };
  bool resumed = true;
  std::unique_ptr<SSL_SESSION, void (*)(SSL_SESSION*)> first(exchange(nullptr, resumed), SSL_SESSION_free);
  EXPECT_FALSE(resumed);
  ASSERT_NE(first, nullptr);
  std::unique_ptr<SSL_SESSION, void (*)(SSL_SESSION*)> second(exchange(first.get(), resumed), SSL_SESSION_free);
  EXPECT_TRUE(resumed);
  EXPECT_NE(second, nullptr);

  ASSERT_EQ(lua_.Run(kScanMany), "");
  std::string small = WriteFile("small", std::string(4096, 's'));
  EXPECT_EQ(lua_.Eval("return scanmany('" + Url("127.0.0.1", ports_[kGood]) + "', '" + small +
                      "', 3, function(r) r.keepalive = false r.tls = {cafile = '" + Certs("ca.pem") + "'} end)"),
            Values({"200 200 200", "true"}));
}

// Over TLS too, one connection carries many requests, and an answer that
// comes while the body is still on its way is read as it comes.
TEST_F(CIcapsTest, OneConnectionCarriesManyRequests) {
  ASSERT_EQ(lua_.Run(kScanMany), "");
  ASSERT_EQ(lua_.Run("function trusting(req) req.tls = {cafile = '" + Certs("ca.pem") + "'} end"), "");
  std::string small = WriteFile("small", std::string(4096, 's'));
  std::string content(8 << 20, 'b');
  for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>('a' + i % 26);
  std::string big = WriteFile("big", content);
  LoopbackPeer proxy([&](PeerConnection& c) { c.RelayTo(ports_[kGood]); });
  std::string echo = Url("127.0.0.1", std::stoi(proxy.Port()));
  Values got = lua_.Eval("return scanmany('" + echo + "', '" + small + "', 50, trusting)");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::count(got[0].begin(), got[0].end(), '2'), 50) << got[0];  // "200" 50 times
  EXPECT_THAT(got[0], ::testing::Not(HasSubstr("nil")));
  got = Scan("url = '" + echo + "', file = '" + big + "', timeout = 20, tls = {cafile = '" + Certs("ca.pem") + "'}");
  got.resize(2);
  EXPECT_EQ(got, Values({"200", "ICAP/1.0 200 OK"}));
  EXPECT_EQ(lua_.Eval("return verdict()"), Values({"clean", "", "PUT http://validator.scan:80/icap/ HTTP/1.0", "true"}));
  EXPECT_EQ(proxy.Connections(), 1);
}

}  // namespace

}  // namespace validator::modules
