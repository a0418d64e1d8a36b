#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "modules/testing/loopback_peer.h"
#include "modules/testing/script_fixture.h"

namespace validator::modules {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using testing::LoopbackPeer;
using testing::PeerConnection;
using testing::ScriptFixture;
using testing::Values;

// A descriptor of the FTP peer's own, closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
};

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return out;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A small FTP server on the control connection `c`: USER/PASS (user "user"
// with "pass", or anonymous "ftp"), TYPE (A turns line ends into CR LF on the
// wire), EPSV (unless `epsv` is off: then refused), PASV, PORT, RETR, STOR,
// DELE, NLST and QUIT over files kept in `files`. A file named "broken" is
// cut off: half of it, then a reset of the data connection.
class FtpPeer {
 public:
  explicit FtpPeer(bool epsv = true) : epsv_(epsv), peer_([this](PeerConnection& c) { serve(c); }) {}

  std::string Port() const { return peer_.Port(); }
  void Put(const std::string& name, const std::string& content) {
    std::lock_guard lock(mu_);
    files_[name] = content;
  }
  std::string Get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto found = files_.find(name);
    return found == files_.end() ? "<none>" : found->second;
  }
  // The commands of the last session, one a line ("PASS" without its word).
  std::string Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  void serve(PeerConnection& c) {
    {
      std::lock_guard lock(mu_);
      commands_.clear();
    }
    c.Write("220 test peer ready\r\n");
    std::string user;
    bool text = false;
    Fd listener;
    int activePort = 0;
    for (;;) {
      std::string line = c.ReadUntil("\r\n");
      if (line.size() < 2) return;
      line.resize(line.size() - 2);
      std::string verb = line.substr(0, line.find(' '));
      std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      {
        std::lock_guard lock(mu_);
        commands_ += (verb == "PASS" ? verb : line) + "\n";
      }
      if (verb == "USER") {
        user = arg;
        c.Write("331 password please\r\n");
      } else if (verb == "PASS") {
        c.Write(user == "ftp" || (user == "user" && arg == "pass") ? "230 logged in\r\n"
                                                                   : "530 Login incorrect.\r\n");
      } else if (verb == "TYPE") {
        text = arg == "A" || arg == "a";
        c.Write("200 type set\r\n");
      } else if (verb == "EPSV" && !epsv_) {
        c.Write("500 EPSV not understood\r\n");
      } else if (verb == "EPSV" || verb == "PASV") {
        listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr = Loopback(0);
        socklen_t len = sizeof(addr);
        ::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listener.fd, 1);
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
        int port = ntohs(addr.sin_port);
        activePort = 0;
        char reply[128];
        if (verb == "EPSV") {
          std::snprintf(reply, sizeof(reply), "229 Entering Extended Passive Mode (|||%d|)\r\n", port);
        } else {
          std::snprintf(reply, sizeof(reply), "227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n", port / 256,
                        port % 256);
        }
        c.Write(reply);
      } else if (verb == "PORT") {
        int a, b, cc, d, p1, p2;
        if (std::sscanf(arg.c_str(), "%d,%d,%d,%d,%d,%d", &a, &b, &cc, &d, &p1, &p2) != 6) {
          c.Write("501 bad PORT\r\n");
          continue;
        }
        listener = Fd();
        activePort = p1 * 256 + p2;
        c.Write("200 PORT command successful\r\n");
      } else if (verb == "RETR" || verb == "NLST") {
        std::string content;
        bool found = true;
        {
          std::lock_guard lock(mu_);
          if (verb == "NLST") {
            for (const auto& [name, _] : files_) content += name + "\r\n";
          } else if (files_.count(arg) != 0) {
            content = files_[arg];
          } else {
            found = false;
          }
        }
        if (!found) {
          c.Write("550 " + arg + ": No such file or directory\r\n");
          continue;
        }
        c.Write("150 opening data connection\r\n");
        Fd data = open(listener, activePort);
        if (text) content = ToCrLf(content);
        if (arg == "broken") {
          SendAll(data.fd, content.substr(0, content.size() / 2));
          linger reset{1, 0};
          ::setsockopt(data.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
          data = Fd();
          c.Write("426 Connection closed; transfer aborted.\r\n");
          continue;
        }
        SendAll(data.fd, content);
        data = Fd();
        c.Write("226 transfer complete\r\n");
      } else if (verb == "STOR") {
        c.Write("150 ok to send data\r\n");
        Fd data = open(listener, activePort);
        std::string content = ReadToEnd(data.fd);
        if (text) content = FromCrLf(content);
        {
          std::lock_guard lock(mu_);
          files_[arg] = content;
        }
        c.Write("226 transfer complete\r\n");
      } else if (verb == "DELE") {
        std::lock_guard lock(mu_);
        c.Write(files_.erase(arg) != 0 ? "250 deleted\r\n"
                                       : "550 " + arg + ": No such file or directory\r\n");
      } else if (verb == "QUIT") {
        c.Write("221 goodbye\r\n");
        return;
      } else {
        c.Write("502 command not implemented\r\n");
      }
    }
  }

  // The data connection: accepted on the passive listener, or made to the
  // client's port in active mode.
  static Fd open(Fd& listener, int activePort) {
    if (activePort != 0) {
      Fd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr = Loopback(activePort);
      ::connect(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      return out;
    }
    pollfd p{listener.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return Fd();
    Fd in(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    listener = Fd();
    return in;
  }

  static std::string ToCrLf(const std::string& s) {
    std::string out;
    for (char ch : s) {
      if (ch == '\n') out += '\r';
      out += ch;
    }
    return out;
  }
  static std::string FromCrLf(std::string s) {
    for (std::size_t at; (at = s.find("\r\n")) != std::string::npos;) s.erase(at, 1);
    return s;
  }

  const bool epsv_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::string commands_;
  LoopbackPeer peer_;  // last: stopped before what it uses goes
};

const char* const kPrelude = R"(
local ftp = require('socket.ftp')
local ltn12 = require('ltn12')
local function get(t)
  local body = {}
  t.sink = ltn12.sink.table(body)
  t.host, t.port = '127.0.0.1', PORT
  local r, e = ftp.get(t)
  return r, r and table.concat(body) or e
end
local function put(t, content)
  t.source = ltn12.source.string(content)
  t.host, t.port = '127.0.0.1', PORT
  return ftp.put(t)
end
)";

std::string Binary() { return std::string("bin\0ary\r\n\xff", 10); }

// The cases of LuaSocket's FTP test, against a loopback peer: get, put,
// listing and delete, by URL and by table, passive and active, text and
// binary, and the failures that come back as nil and a message.
TEST(SocketFtpTest, TransfersAsLuaSocketMakesThem) {
  FtpPeer peer;
  peer.Put("hello.txt", "line one\nline two\n");
  peer.Put("bin", Binary());
  peer.Put("broken", std::string(200000, 'b'));
  std::string prelude = "local PORT = " + peer.Port() + "\n" + kPrelude;
  std::string url = "ftp://user:pass@127.0.0.1:" + peer.Port();
  struct Case {
    const char* name;
    std::string chunk;
    Values want;
  } cases[] = {
      {"get by URL", "return ftp.get('" + url + "/hello.txt')", {"line one\nline two\n"}},
      {"anonymous get by URL",
       "return ftp.get('ftp://127.0.0.1:' .. PORT .. '/hello.txt')",
       {"line one\nline two\n"}},
      {"binary get by URL", "return ftp.get('" + url + "/bin;type=i') == BIN", {"true"}},
      {"text get: the wire's line ends",
       "return get{path = '/hello.txt', user = 'user', password = 'pass', type = 'a'}",
       {"1", "line one\r\nline two\r\n"}},
      {"binary get, passive",
       "local r, b = get{path = 'bin', user = 'user', password = 'pass', type = 'i'}"
       " return r, b == BIN",
       {"1", "true"}},
      {"binary get, active",
       "local r, b = get{path = 'bin', user = 'user', password = 'pass', type = 'i',"
       " pasv = false} return r, b == BIN",
       {"1", "true"}},
      {"put by URL", "return ftp.put('" + url + "/up.txt', 'uploaded')", {"8"}},
      {"binary put, active",
       "return put({path = 'up.bin', user = 'user', password = 'pass', type = 'i',"
       " pasv = false}, BIN)",
       {"10"}},
      {"text put",
       "return put({path = 'up2.txt', user = 'user', password = 'pass', type = 'a'}, 'a\\r\\nb\\r\\n')",
       {"6"}},
      {"a listing",
       "return get{command = 'nlst', user = 'user', password = 'pass'}",
       {"1", "bin\r\nbroken\r\nhello.txt\r\nup.bin\r\nup.txt\r\nup2.txt\r\n"}},
      {"a delete",
       "return ftp.command{host = '127.0.0.1', port = PORT, user = 'user', password = 'pass',"
       " command = 'dele', argument = 'up2.txt', check = 250}",
       {"1"}},
      {"a missing file",
       "return get{path = 'nothing', user = 'user', password = 'pass'}",
       {"nil", "550 nothing: No such file or directory"}},
      {"a refused login",
       "return ftp.get('ftp://user:wrong@127.0.0.1:' .. PORT .. '/hello.txt')",
       {"nil", "530 Login incorrect."}},
      {"a delete of a missing file",
       "return ftp.command{host = '127.0.0.1', port = PORT, user = 'user',"
       " password = 'pass', command = 'dele', argument = 'nothing', check = 250}",
       {"nil", "550 nothing: No such file or directory"}},
  };
  for (const Case& c : cases) {
    ScriptFixture lua;  // a state of its own: a case that fails leaves no connection behind
    EXPECT_EQ(lua.Eval(prelude + "local BIN = '" + std::string("bin\\0ary\\r\\n\\255") + "'\n" + c.chunk), c.want)
        << c.name;
  }
  EXPECT_EQ(peer.Get("up.txt"), "uploaded");
  EXPECT_EQ(peer.Get("up.bin"), Binary());
  EXPECT_EQ(peer.Get("up2.txt"), "<none>");  // deleted

  // A data connection that breaks: nil and the system's or the server's
  // message.
  ScriptFixture lua;
  Values broken = lua.Eval(prelude + "return get{path = 'broken', user = 'user', password = 'pass'}");
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_EQ(broken[0], "nil");
  EXPECT_THAT(broken[1], AnyOf("Connection reset by peer", "426 Connection closed; transfer aborted."));
}

TEST(SocketFtpTest, PassiveFallsBackToPasvAndActiveUsesPort) {
  FtpPeer peer(/*epsv=*/false);
  peer.Put("f", "content");
  ScriptFixture lua;
  std::string prelude = "local PORT = " + peer.Port() + "\n" + kPrelude;
  EXPECT_EQ(lua.Eval(prelude + "return get{path = 'f'}"), Values({"1", "content"}));
  EXPECT_THAT(peer.Commands(), HasSubstr("EPSV\nPASV\nRETR f\n"));
  EXPECT_EQ(lua.Eval(prelude + "return put({path = 'g', pasv = false}, 'sent actively')"), Values({"13"}));
  EXPECT_THAT(peer.Commands(), HasSubstr("PORT 127,0,0,1,"));
  EXPECT_EQ(peer.Get("g"), "sent actively");
}

}  // namespace
}  // namespace validator::modules
