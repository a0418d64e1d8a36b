// The start of a run as an operator meets it: the built binary with a
// configuration that is wrong in one way says so at once, by its first lines,
// and asks no server anything.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "process.h"

namespace validator::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A port that listens and never accepts: a request from the run would wait
// in its backlog, where Reached() finds it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether any connection arrived.
  bool Reached() const {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    ::close(conn);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class StartUpTest : public ::testing::Test {
 protected:
  std::string Fill(std::string text) const {
    const std::map<std::string, std::string> values = {{"@DIR@", conf_.path()}, {"@URL@", listener_.Url()}};
    for (const auto& [placeholder, value] : values) {
      for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
        text.replace(at, placeholder.size(), value);
        at += value.size();
      }
    }
    return text;
  }

  ProcessResult RunIn(const std::vector<std::string>& args = {}, std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.env = std::move(env);
    options.env["VALIDATOR_CONFIG_PATH"] = conf_.path();
    options.cwd = conf_.path();
    return RunValidator(args, options);
  }

  TempDir conf_;
  Listener listener_;
};

// Package-server mode with everything it needs; each case takes one thing
// away or adds one.
constexpr const char* kScriptLine = "LuaFilePath: @DIR@/ok.lua\n";
constexpr const char* kUrlLine = "DropwellURL: @URL@\n";
constexpr const char* kClientLine = "DropwellAPIClientID: validator-client\n";
constexpr const char* kKeyLine = "DropwellAPIClientPrivateKeyFile: @DIR@/client.pem\n";

TEST_F(StartUpTest, AWrongConfigurationEndsTheRunBeforeAnyRequest) {
  conf_.Write("ok.lua", "update_status('ok', 0)\n");
  conf_.Write("client.pem", "a key; the start of a run only reads it\n");
  const std::string all = std::string(kScriptLine) + kUrlLine + kClientLine + kKeyLine;
  struct Case {
    const char* name;
    std::string file;                     // validator.yaml; empty: none
    std::vector<std::string> lines;       // expected, each whole ("level=... msg=...")
  } cases[] = {
      {"broken YAML", all + "MaxRoutines: 5: 6\n",
       {"level=fatal msg=\"@DIR@/validator.yaml:5:15: cannot be parsed: illegal map value\""}},
      {"unknown key", std::string(kUrlLine) + kClientLine + kKeyLine + "MaxRoutine: 3\n",
       {"level=warning msg=\"@DIR@/validator.yaml:4: unknown key 'MaxRoutine' (did you mean 'MaxRoutines'?)\"",
        "level=fatal msg=\"@DIR@/validator.yaml: LuaFilePath is empty: there is no script to run; set LuaFilePath "
        "in @DIR@/validator.yaml, KEDRA_LUAFILEPATH or --luafile\""}},
      {"no DropwellURL", std::string(kScriptLine) + "DropwellURL: \"\"\n" + kClientLine + kKeyLine,
       {"level=fatal msg=\"@DIR@/validator.yaml:2: DropwellURL is empty: the package server cannot be reached; set "
        "DropwellURL in @DIR@/validator.yaml or KEDRA_DROPWELLURL\""}},
      {"no DropwellAPIClientID", std::string(kScriptLine) + kUrlLine + kKeyLine,
       {"level=fatal msg=\"@DIR@/validator.yaml: DropwellAPIClientID is empty: the package server issues no token "
        "without it; set DropwellAPIClientID in @DIR@/validator.yaml or KEDRA_DROPWELLAPICLIENTID\""}},
      {"no DropwellAPIClientPrivateKeyFile", std::string(kScriptLine) + kUrlLine + kClientLine,
       {"level=fatal msg=\"@DIR@/validator.yaml: DropwellAPIClientPrivateKeyFile is empty: no token can be asked "
        "for without the client's key; set DropwellAPIClientPrivateKeyFile in @DIR@/validator.yaml or "
        "KEDRA_DROPWELLAPICLIENTPRIVATEKEYFILE\""}},
      {"missing key file", std::string(kScriptLine) + kUrlLine + kClientLine +
                               "DropwellAPIClientPrivateKeyFile: @DIR@/gone.pem\n",
       {"level=fatal msg=\"@DIR@/validator.yaml:4: the key file of DropwellAPIClientPrivateKeyFile cannot be read: "
        "open @DIR@/gone.pem: No such file or directory\""}},
      {"FileWait in the future", all + "FileWait: -30\n",
       {"level=fatal msg=\"@DIR@/validator.yaml:5: FileWait is -30; it should be at least 0: the cut-off would lie "
        "in the future, so files still arriving would be offered\""}},
      {"MaxRoutines beyond its bound", all + "MaxRoutines: 99999999999\n",
       {"level=fatal msg=\"@DIR@/validator.yaml:5: MaxRoutines is 99999999999; it should be at most 4096: every "
        "worker is a thread with a Lua state of its own\""}},
      {"negative ScriptTimeout", all + "ScriptTimeout: -1\n",
       {"level=fatal msg=\"@DIR@/validator.yaml:5: ScriptTimeout is -1; it should be at least 0: 0 asks for no "
        "limit; a negative limit means nothing\""}},
      {"no configuration at all", "",
       {"level=info msg=\"No configuration found in [@DIR@]: defaults and environment apply\"",
        "level=error msg=\"LuaFilePath is empty: there is no script to run; set LuaFilePath in validator.yaml (none "
        "was found), KEDRA_LUAFILEPATH or --luafile\"",
        "level=fatal msg=\"DropwellAPIClientPrivateKeyFile is empty: no token can be asked for without the client's "
        "key; set DropwellAPIClientPrivateKeyFile in validator.yaml (none was found) or "
        "KEDRA_DROPWELLAPICLIENTPRIVATEKEYFILE\""}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(conf_ / "validator.yaml");
    if (!c.file.empty()) conf_.Write("validator.yaml", Fill(c.file));
    // Without a file the default URL would be asked; the listener stands in.
    ProcessResult r = RunIn({}, {{"KEDRA_DROPWELLURL", c.file.empty() ? listener_.Url() : ""}});
    EXPECT_EQ(r.status, 1) << c.name;
    for (const std::string& line : c.lines) EXPECT_THAT(r.out, HasSubstr(Fill(line))) << c.name;
    EXPECT_THAT(r.out, Not(HasSubstr("Waiting for Dropwell"))) << c.name;
    EXPECT_FALSE(listener_.Reached()) << c.name;
  }
}

// A file that is there but cannot be read is no missing file: the run ends
// rather than going on with the defaults.
TEST_F(StartUpTest, AConfigurationFileThatCannotBeReadEndsTheRun) {
  // Found (it is no directory) but no file to read, for anyone, root too.
  std::filesystem::create_symlink("/dev/null", conf_ / "validator.yaml");
  ProcessResult r = RunIn({}, {{"KEDRA_DROPWELLURL", listener_.Url()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(Fill("level=fatal msg=\"@DIR@/validator.yaml: cannot be read: read "
                                    "@DIR@/validator.yaml: not a regular file\"")));
  EXPECT_FALSE(listener_.Reached());
}

// Whether process `pid` blocks `sig` (its SigBlk mask).
bool Blocks(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
  }
  return false;
}

// A reload asked for while the run starts (a service manager's reload right
// after its start) waits for the run rather than ending the process. The
// configuration file is a FIFO here, which holds the start-up in its open
// for as long as the test needs.
TEST_F(StartUpTest, AReloadWhileTheRunStartsDoesNotEndIt) {
  const std::string fifo = conf_ / "validator.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  Daemon d(conf_.path(), {{"VALIDATOR_CONFIG_PATH", conf_.path()}, {"KEDRA_DROPWELLURL", listener_.Url()}});
  ASSERT_TRUE(Eventually([&] { return Blocks(d.Pid(), SIGHUP); })) << "SIGHUP is not held before the start-up";
  d.Signal(SIGHUP);
  // The start-up goes on, to its own end (a FIFO is no configuration file),
  // let through each time it opens the FIFO.
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    while (!ended) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(d.Wait(), 1) << d.Stdout() << d.Stderr();
  ended = true;
  writer.join();
  EXPECT_THAT(d.Stdout(), HasSubstr("not a regular file"));
}

// Where a run reads its files is said once, and a server that needs no
// password (it has no User) is not warned about.
TEST_F(StartUpTest, TheFilesReadAreNamedOnce) {
  conf_.Write("validator.yaml", Fill("DropwellFileProcessingEnabled: false\nDropwell: false\n"
                                     "LuaFilePath: @DIR@/missing.lua\n"));
  ProcessResult r = RunIn();
  EXPECT_EQ(r.status, 1);
  const std::string using_ = Fill("level=info msg=\"Using configuration @DIR@/validator.yaml\"");
  EXPECT_THAT(r.out, HasSubstr(Fill("level=info msg=\"Using path supplied by env variable\" "
                                    "VALIDATOR_CONFIG_PATH=@DIR@\n")));
  EXPECT_THAT(r.out, HasSubstr(using_));
  EXPECT_EQ(r.out.find(using_), r.out.rfind(using_));
  EXPECT_THAT(r.out, HasSubstr(Fill("level=info msg=\"No server file found in [@DIR@]: defaults and environment "
                                    "apply\"")));
  EXPECT_THAT(r.out, HasSubstr(Fill("level=fatal msg=\"@DIR@/validator.yaml:3: script cannot be read: open "
                                    "@DIR@/missing.lua: No such file or directory\"")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Pass")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Can't read config")));
}

// A secret's file that cannot be read ends the command that needs it,
// naming the setting; no command says what such a file holds.
TEST_F(StartUpTest, ASecretFileThatCannotBeReadEndsTheCommand) {
  conf_.Write("ok.lua", "update_status('ok', 0)\n");
  conf_.Write("secret.pass", "s3cret\n");
  const std::string transfer = "DropwellFileProcessingEnabled: false\nDropwell: false\n" + std::string(kScriptLine);
  const std::string servers = "Servers:\n- Name: east\n  URL: @URL@\n  User: u\n  PassFile: ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string serverFile;
    std::map<std::string, std::string> env;
    std::string line;  // expected, whole
  } cases[] = {
      {"a run without its server's password", {}, servers + "@DIR@/gone.pass\n", {},
       "level=fatal msg=\"@DIR@/node_servers.yaml:2: server 0 \\\"east\\\" (@URL@): PassFile cannot be read: open "
       "@DIR@/gone.pass: No such file or directory\""},
      {"a run without its obfuscation key", {}, servers + "@DIR@/secret.pass\n",
       {{"KEDRA_OBFUSCATIONKEY_FILE", "@DIR@/gone.key"}},
       "level=fatal msg=\"KEDRA_OBFUSCATIONKEY_FILE: ObfuscationKey cannot be read: open @DIR@/gone.key: No such "
       "file or directory\""},
      {"obfuscate without its key", {"obfuscate"}, servers + "@DIR@/secret.pass\n",
       {{"KEDRA_OBFUSCATIONKEY_FILE", "@DIR@/gone.key"}},
       "level=fatal msg=\"Error: KEDRA_OBFUSCATIONKEY_FILE: ObfuscationKey cannot be read: open @DIR@/gone.key: No "
       "such file or directory\""},
  };
  for (const Case& c : cases) {
    conf_.Write("validator.yaml", Fill(transfer));
    conf_.Write("node_servers.yaml", Fill(c.serverFile));
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : c.env) env[name] = Fill(value);
    ProcessResult r = RunIn(c.args, env);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.out, HasSubstr(Fill(c.line))) << c.name;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret"))) << c.name;
    EXPECT_FALSE(listener_.Reached()) << c.name;
  }
}

}  // namespace
}  // namespace validator::testing
