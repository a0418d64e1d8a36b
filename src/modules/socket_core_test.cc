#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "modules/tcp.h"
#include "modules/testing/loopback_peer.h"
#include "modules/testing/script_fixture.h"

namespace validator::modules {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackPeer;
using testing::PeerConnection;
using testing::ScriptFixture;
using testing::Values;

// Runs `chunk` with `port` bound to the local PORT and socket required.
std::string WithPort(const std::string& port, const std::string& chunk) {
  return "local socket = require('socket') local PORT = " + port + "\n" + chunk;
}

TEST(SocketCoreTest, ReceivePatternsAndTheEndOfTheStream) {
  std::string payload = "line1\r\nline2\n" + std::string(5000, 'x') + "\nabcdefghij" + "rest";
  LoopbackPeer peer([&](PeerConnection& c) { c.Write(payload); });
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval(WithPort(peer.Port(), R"(
    local c = assert(socket.connect('127.0.0.1', PORT))
    local r = {}
    local function add(...)
      for i = 1, select('#', ...) do r[#r + 1] = tostring((select(i, ...))) end
    end
    add(c:receive())
    add(c:receive('*l', 'prefix '))
    add(#c:receive('*l'))
    add(c:receive(4))
    add(c:receive(6))
    add(c:receive('*a'))
    add(c:receive('*a'))
    add(c:receive('*l'))
    add(c:receive(3))
    return unpack(r)
  )")),
            Values({"line1", "line2", "5000", "abcd", "efghij", "rest", "", "nil", "closed", "", "nil", "closed", ""}));
}

TEST(SocketCoreTest, ShortReadsAtTheEnd) {
  LoopbackPeer peer([](PeerConnection& c) { c.Write("abcd"); });
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval(WithPort(peer.Port(), R"(
    local a = assert(socket.connect('127.0.0.1', PORT))
    local b = assert(socket.connect('127.0.0.1', tostring(PORT)))
    local c = assert(socket.connect('127.0.0.1', PORT))
    local x, y, z = a:receive(10)
    local tail = c:receive()
    return x, y, z, b:receive('*a'), tail, c:receive()
  )")),
            Values({"nil", "closed", "abcd", "abcd", "abcd", "nil", "closed", ""}));
}

TEST(SocketCoreTest, SendWritesTheBytesBetweenIAndJ) {
  std::promise<std::string> received;
  LoopbackPeer peer([&](PeerConnection& c) { received.set_value(c.ReadAll()); });
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval(WithPort(peer.Port(), R"(
    local c = assert(socket.connect('127.0.0.1', PORT))
    local r = {c:send('abcdef', 2, 4), c:send('|'), c:send('abcdef'), c:send('|'), c:send('abcdef', 5),
               c:send('xyz', 3, 2), c:send(42)}
    c:close()
    return unpack(r)
  )")),
            Values({"2", "1", "6", "1", "2", "0", "2"}));
  EXPECT_EQ(received.get_future().get(), "bc|abcdef|ef42");
}

TEST(SocketCoreTest, ReceiveTimesOutAndTheDeadlineBindsLaterSends) {
  // The peer sends one line, then reads nothing for a long while.
  LoopbackPeer peer([](PeerConnection& c) {
    c.Write("hello\n");
    c.Hang();
  });
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval(WithPort(peer.Port(), R"(
    local c = assert(socket.connect('127.0.0.1', PORT))
    assert(c:settimeout(0.2) == 1)
    local line = c:receive()
    local a, timeout = c:receive()
    -- The last receive set a deadline that has passed by now: a send that
    -- must wait for the peer fails with the connection's own error.
    local big = string.rep('x', 1024 * 1024)
    local ok, err
    for i = 1, 64 do
      ok, err = c:send(big)
      if not ok then break end
    end
    c:close()
    return line, a, timeout, ok, err ~= 'timeout' and err ~= nil
  )")),
            Values({"hello", "nil", "timeout", "nil", "true"}));
}

TEST(SocketCoreTest, SendBeforeAnyReceiveHasNoLimit) {
  LoopbackPeer peer([](PeerConnection& c) {
    ::poll(nullptr, 0, 300);  // let the sender block on full buffers first
    std::string all = c.Read(16u << 20);
    c.Write(std::to_string(all.size()) + "\n");
  });
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval(WithPort(peer.Port(), R"(
    local c = assert(socket.connect('127.0.0.1', PORT))
    c:settimeout(0.05)
    local sent = 0
    local big = string.rep('y', 4 * 1024 * 1024)
    for i = 1, 4 do sent = sent + assert(c:send(big)) end
    c:settimeout(10)
    return sent, c:receive()
  )")),
            Values({"16777216", "16777216"}));
}

TEST(SocketCoreTest, MasterBecomesTheClientInPlace) {
  LoopbackPeer peer([](PeerConnection& c) { c.Write("hi\n"); });
  int closedPort = testing::FreePort();
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval(WithPort(peer.Port(), "local CLOSED = " + std::to_string(closedPort) + R"(
    local m = socket.tcp()
    local before = tostring(m):match('^[^:]*')
    assert(m:settimeout(5) == 1)
    local none, err = m:connect('127.0.0.1', CLOSED)
    local still = tostring(m):match('^[^:]*')
    local c = m:connect('127.0.0.1', PORT)
    return before, none, err, still, rawequal(c, m), tostring(m):match('^[^:]*'), m:receive()
  )")),
            Values({"tcp{master}", "nil", "connect 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused",
                    "tcp{master}", "true", "tcp{client}", "hi"}));
}

TEST(SocketCoreTest, ListenAndAccept) {
  int port = testing::FreePort();
  std::thread client;
  ScriptFixture lua;
  // The client connects once the script listens; it waits for the port.
  client = std::thread([port] {
    for (int i = 0; i < 500; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        ::send(s, "ping\n", 5, MSG_NOSIGNAL);
        char buffer[16];
        ::recv(s, buffer, sizeof(buffer), 0);  // until the script closes
        ::close(s);
        return;
      }
      ::close(s);
      ::poll(nullptr, 0, 10);
    }
  });
  EXPECT_EQ(lua.Eval("local PORT = " + std::to_string(port) + R"(
    local socket = require('socket')
    local m = socket.tcp()
    m:setoption('reuseaddr', true)
    assert(m:bind('127.0.0.1', PORT) == 1)
    assert(m:listen(5) == 1)
    m:settimeout(10)
    local c = assert(m:accept())
    local line = c:receive()
    c:close()
    return rawequal(c, m), line, tostring(c):match('^[^:]*')
  )"),
            Values({"true", "ping", "tcp{client}"}));
  client.join();
}

TEST(SocketCoreTest, MisuseRaises) {
  LoopbackPeer peer([](PeerConnection& c) { c.WaitForClose(); });
  ScriptFixture lua;
  struct Case {
    const char* chunk;
    const char* message;
  } cases[] = {
      {"c:setoption('nosuch', true)", "unsupported option `nosuch'"},
      {"c:getoption('nosuch')", "unsupported option `nosuch'"},
      {"c:shutdown('sideways')", "invalid shutdown method"},
      {"c:receive('*n')", "client:receive() not implemented yet"},
      {"c.receive(socket.tcp())", "tcp{client} expected, got tcp{master}"},
      {"socket.tcp().listen(c)", "tcp{master} expected, got tcp{client}"},
      {"socket.udp()", "socket.udp() not implemented yet"},
      {"socket.select(nil, nil, 'x')", "Malformed timeout in call to socket.select(?,?,timeout)"},
      {"socket.select(nil, nil)", "Malformed timeout in call to socket.select(?,?,timeout)"},
      {"socket.select({c}, nil, 'x')", "Malformed timeout in call to socket.select(?,?,timeout)"},
      {"socket.select('x', nil, 1)", "table expected"},
      {"socket.sleep('1')", "Malformed timeout in call to socket.sleep(time)"},
  };
  for (const Case& c : cases) {
    std::string chunk = WithPort(peer.Port(), std::string("local c = assert(socket.connect('127.0.0.1', PORT)) ") +
                                                  c.chunk);
    EXPECT_THAT(lua.Run(chunk), HasSubstr(c.message)) << c.chunk;
  }
}

// What LuaSocket's objects offer besides receive and send, as ftp.lua and
// smtp.lua use it.
TEST(SocketCoreTest, AddressesOptionsStatsShutdownAndClose) {
  std::string received;  // read once the peer has stopped
  {
    LoopbackPeer peer([&](PeerConnection& c) {
      c.Write("hi\n");
      received = c.ReadAll();  // until this side shuts its sending down
    });
    ScriptFixture lua;
    EXPECT_EQ(lua.Eval(WithPort(peer.Port(), R"(
    local c = assert(socket.connect('127.0.0.1', PORT))
    local r = {}
    local function add(...)
      for i = 1, select('#', ...) do r[#r + 1] = tostring((select(i, ...))) end
    end
    local pa, pp, pf = c:getpeername()
    local sa, sp, sf = c:getsockname()
    add(pa, pp == PORT, pf, sa, sp > 0 and sp ~= PORT, sf)
    for _, o in ipairs{'keepalive', 'tcp-nodelay', 'reuseaddr'} do
      add(c:setoption(o, true), c:getoption(o), c:setoption(o, false), c:getoption(o))
    end
    add(c:setoption('linger', {on = true, timeout = 7}))
    local l = c:getoption('linger')
    add(l.on, l.timeout)
    add(c:receive(), c:send('abc'))
    local got, sent, age = c:getstats()
    add(got, sent, age >= 0 and age < 3600)
    add(c:setstats(10, 20, 0))
    add((c:getstats()))
    add(c:shutdown('send'))
    add(c:receive())
    add(c:shutdown(), c:close(), c:close())
    add(c:getpeername())
    -- A master: its options are kept until it has a descriptor.
    local m = socket.tcp()
    add(m:setoption('keepalive', true), m:getsockname())
    m = assert(socket.bind('127.0.0.1', 0))
    local ma, mp = m:getsockname()
    add(ma, mp > 0, m:getoption('reuseaddr'), m:close(), m:close())
    return unpack(r)
    )")),
              Values({"127.0.0.1", "true", "inet", "127.0.0.1", "true", "inet",
                      "1", "true", "1", "false", "1", "true", "1", "false", "1", "true", "1", "false",
                      "1", "true", "7", "hi", "3", "2", "3", "true", "1", "10", "1", "nil", "closed", "",
                      "1", "1", "1", "nil", "closed", "1", "nil", "closed", "127.0.0.1", "true", "true", "1", "1"}));
  }
  EXPECT_EQ(received, "abc");
}

TEST(SocketCoreTest, SelectOverSeveralSockets) {
  LoopbackPeer talker([](PeerConnection& c) {
    c.Write("ready\n");
    c.WaitForClose();
  });
  LoopbackPeer silent([](PeerConnection& c) { c.WaitForClose(); });
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval("local socket = require('socket') local TALKER, SILENT = " + talker.Port() + ", " +
                     silent.Port() + R"(
    local a = assert(socket.connect('127.0.0.1', TALKER))
    local b = assert(socket.connect('127.0.0.1', SILENT))
    local r = {}
    local function add(...)
      for i = 1, select('#', ...) do r[#r + 1] = tostring((select(i, ...))) end
    end
    local rt, wt, err = socket.select({b, a, 'not a socket'}, nil, 10)
    add(#rt, rt[1] == a, rt[a], #wt, err)
    rt, wt, err = socket.select({b}, nil, 0.05)
    add(#rt, #wt, err)
    rt, wt, err = socket.select(nil, {a, b}, 1)
    add(#rt, #wt, wt[a], wt[b], err)
    -- Bytes read ahead make a socket readable without waiting.
    add(a:receive(2))
    add(#socket.select({a}, nil, 0))
    -- A listening master is readable once a connection waits for it.
    local m = assert(socket.bind('127.0.0.1', 0))
    local _, port = m:getsockname()
    local c = assert(socket.connect('127.0.0.1', port))
    rt = socket.select({m}, nil, 10)
    add(rt[1] == m)
    -- Closed sockets are passed over.
    a:close()
    add(#socket.select({a}, nil, 0))
    return unpack(r)
  )"),
            Values({"1", "true", "1", "0", "nil", "0", "0", "timeout", "0", "2", "1", "2", "nil", "re", "1", "true",
                    "0"}));
}

TEST(SocketCoreTest, Functions) {
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval(R"(
    local socket = require('socket')
    local t0 = socket.gettime()
    local r = socket.select(nil, nil, 0.05)
    socket.sleep(0.01)
    socket.sleep(-1)
    return r, socket.gettime() > t0, t0 > 1.6e9, table.concat({socket.skip(1, 'a', 'b', 'c')}, ','),
           select('#', socket.skip(5, 'a')), socket._VERSION, socket._DEBUG, socket.BLOCKSIZE
  )"),
            Values({"timeout", "true", "true", "b,c", "0", "0.0.0", "false", "2048"}));
  EXPECT_EQ(lua.Eval(R"(
    local dns = require('socket').dns
    local list = dns.getaddrinfo('localhost')
    local seen = {}
    for _, a in ipairs(list) do seen[#seen + 1] = a.family .. ' ' .. a.addr end
    return table.concat(seen, ','), select('#', dns.getaddrinfo('')), dns.toip('localhost'),
           dns.tohostname('127.0.0.1'), type(dns.gethostname())
  )"),
            Values({"inet 127.0.0.1", "0", "127.0.0.1", "localhost", "string"}));
}

TEST(SocketCoreTest, ExceptionsOfNewtryAndProtect) {
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval(R"(
    local socket = require('socket')
    local finalized = 0
    local try = socket.newtry(function() finalized = finalized + 1 end)
    local f = socket.protect(function(ok, msg)
      local a, b = try(ok, msg, 'extra')
      return a, b
    end)
    local a, b = f(true, 'passes')
    local c, d = f(nil, 'failed')
    local e, g = socket.protect(function() socket.try(false, 'plain') end)()
    local raised, text = pcall(socket.protect(function() error('a real fault', 0) end))
    local tableErr = {}
    local _, same = pcall(socket.protect(function() error(tableErr) end))
    return a, b, c, d, finalized, e, g, raised, text, same == tableErr
  )"),
            Values({"true", "passes", "nil", "failed", "1", "nil", "plain", "false", "a real fault", "true"}));
}

TEST(SocketCoreTest, HelperSourcesEndOnClosed) {
  LoopbackPeer peer([](PeerConnection& c) { c.Write(std::string(5000, 'z')); });
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval(WithPort(peer.Port(), R"(
    local ltn12 = require('ltn12')
    local c = assert(socket.connect('127.0.0.1', PORT))
    local t = {}
    local sink = ltn12.sink.table(t)
    assert(ltn12.pump.all(socket.source('until-closed', c), sink))
    return #table.concat(t), #t, c:close()
  )")),
            Values({"5000", "3", "1"}));
}

// Cases of LuaSocket's own url, mime and ltn12 tests: its Lua texts over
// this socket.core and mime.core.
TEST(SocketCoreTest, UrlMimeAndLtn12AsTheirSuites) {
  ScriptFixture lua;
  std::string prelude =
      "local url = require('socket.url') local mime = require('mime') local ltn12 = require('ltn12')\n"
      "local function pump(source) local t = {} assert(ltn12.pump.all(source, (ltn12.sink.table(t))))"
      " return table.concat(t) end\n";
  struct Case {
    const char* chunk;
    Values want;
  } cases[] = {
      // RFC 3986's examples of resolving against http://a/b/c/d;p?q
      {"local b = 'http://a/b/c/d;p?q' return url.absolute(b, 'g'), url.absolute(b, '../g'),"
       " url.absolute(b, '?y'), url.absolute(b, '#s'), url.absolute(b, '../../g'), url.absolute(b, '//g')",
       {"http://a/b/c/g", "http://a/b/g", "http://a/b/c/d;p?y", "http://a/b/c/d;p?q#s", "http://a/g", "http://g"}},
      {"local p = url.parse('ftp://user:pass@host.example:21/dir/file;type=i?q=1#frag')"
       " return p.scheme, p.user, p.password, p.host, p.port, p.path, p.params, p.query, p.fragment,"
       " url.build(p)",
       {"ftp", "user", "pass", "host.example", "21", "/dir/file", "type=i", "q=1", "frag",
        "ftp://user:pass@host.example:21/dir/file;type=i?q=1#frag"}},
      {"return url.escape('a b/c?d'), url.unescape('a%20b%2Fc'), url.build_path(url.parse_path('/a/b%20c/'))",
       {"a%20b%2fc%3fd", "a b/c", "/a/b%20c/"}},
      {"return mime.b64('abc'), mime.b64('ab'), (mime.unb64('YWJjZA==')), mime.qp('a=b\\r\\n'),"
       " (mime.unqp('a=3Db'))",
       {"YWJj", "YWI=", "abcd", "a=3Db\r\n", "a=b"}},
      {"local big = string.rep('0123456789', 100000)"
       " local back = pump(ltn12.source.chain(ltn12.source.chain(ltn12.source.string(big), mime.encode('base64')),"
       " mime.decode('base64')))"
       " local wrapped = pump(ltn12.source.chain(ltn12.source.string(string.rep('x', 100)), mime.wrap('text', 76)))"
       " return back == big, #wrapped",
       {"true", "104"}},
      {"return pump(ltn12.source.cat(ltn12.source.string('a'), ltn12.source.empty(), ltn12.source.string('b'))),"
       " pump(ltn12.source.chain(ltn12.source.string('abc'), ltn12.filter.chain(function(c)"
       " return c and c:upper() end, function(c)"
       " return c and c:rep(2) end)))",
       {"ab", "ABCABC"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lua.Eval(prelude + c.chunk), c.want) << c.chunk;
}

// A gathered write takes at most eight parts at a time; every part must
// still go out, in order, and be counted.
TEST(TcpTest, SendPartsSendsEveryPart) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
  } cases[] = {
      {"none", {}},
      {"one", {"alpha"}},
      {"eight", {"0", "1", "2", "3", "4", "5", "6", "7"}},
      {"nine", {"0", "1", "2", "3", "4", "5", "6", "7", "8"}},
      {"twenty with empty parts", {"a", "", "b", "", "", "c", "d", "e", "f", "g", "", "h", "i", "j", "k", "l", "m",
                                   "", "n", "o"}},
      {"large parts past eight", std::vector<std::string>(12, std::string(100000, 'x'))},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string want;
    std::vector<std::string_view> views;
    for (const std::string& p : c.parts) {
      want += p;
      views.emplace_back(p);
    }
    // The reader drains the other end, so that large parts fit.
    std::future<std::string> got = std::async(std::launch::async, [fd = fds[1], size = want.size()] {
      std::string in;
      char buffer[65536];
      while (in.size() < size) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
      }
      return in;
    });
    Tcp tcp;
    tcp.BecomeClient(fds[0]);
    std::size_t written = 0;
    int error = 0;
    EXPECT_TRUE(tcp.SendParts(views.data(), views.size(), written, error)) << c.name << ": errno " << error;
    EXPECT_EQ(written, want.size()) << c.name;
    EXPECT_EQ(got.get(), want) << c.name;
    tcp.Close();
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace validator::modules
