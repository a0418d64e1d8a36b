// The validator as a real System V service on this machine: install, start,
// validate files from a fake transfer server with the log going to /var/log,
// query, restart, stop and remove, and a log rotation, through the built
// binary's own commands.
//
// It changes the machine (/etc/init.d, the rc links, /var/run, /var/log), so
// it runs only as root, only where System V init is the manager, and never
// where the service is installed already. Whatever a failed step leaves
// behind is taken away at the end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "doc_blocks.h"
#include "fakes/fake_transfer_server.h"
#include "process.h"

extern char** environ;

namespace validator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::ReadFile;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPatience = 90s;
constexpr const char* kScript = "/etc/init.d/kedra-validator";
constexpr const char* kPidFile = "/var/run/kedra-validator.pid";
constexpr const char* kLog = "/var/log/kedra-validator.log";
constexpr const char* kErrLog = "/var/log/kedra-validator.err";
constexpr const char* kRotatedLog = "/var/log/kedra-validator.log.1";
constexpr const char* kLinks[] = {"/etc/rc0.d/K17kedra-validator", "/etc/rc1.d/K17kedra-validator",
                                  "/etc/rc2.d/S87kedra-validator", "/etc/rc3.d/S87kedra-validator",
                                  "/etc/rc4.d/S87kedra-validator", "/etc/rc5.d/S87kedra-validator",
                                  "/etc/rc6.d/K17kedra-validator"};
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string Ok(const std::string& action) {
  return action + " Kedra Out of Transfer Validation Daemon:\t\t\t\t\t[  OK  ]\n";
}
std::string Failed(const std::string& action) {
  return action + " Kedra Out of Transfer Validation Daemon:\t\t\t\t\t[FAILED]\n";
}

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class ServiceRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
    if (Exists("/run/systemd/system") || Exists("/sbin/initctl")) {
      GTEST_SKIP() << "the service manager here is not System V init";
    }
    if (Exists(kScript)) GTEST_SKIP() << kScript << " exists: the service is installed here; not touching it";
    for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
      if (Exists(std::string(dir) + "/kedra-validator")) {
        GTEST_SKIP()
            << "a kedra-validator on the search path would be installed instead of the binary under test";
      }
    }
    if (!Exists("/usr/sbin/service") && !Exists("/sbin/service")) GTEST_SKIP() << "no service command";

    touched_ = true;
    logExisted_ = Exists(kLog);
    errLogExisted_ = Exists(kErrLog);
    logOffset_ = logExisted_ ? fs::file_size(kLog) : 0;

    // The installed service runs with the manager's bare environment, so it
    // finds its configuration beside the executable: <dir>/bin/validator
    // reads <dir>/config.
    binary_ = work_.path() + "/bin/validator";
    fs::create_directories(work_.path() + "/bin");
    fs::copy_file(testing::ValidatorPath(), binary_);
    fs::permissions(binary_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    ASSERT_FALSE(server_.Start());
    files_.Write("a.txt", "first file");
    files_.Write("b.txt", "second, longer file");
    files_.Write("c.txt", "");
    ASSERT_TRUE(server_.AddDirectory(files_.path()).ok());

    work_.Write("config/script.lua", R"(update_status("ok", env.Size))");
    // No log file setting: the daemon writes the service's log in /var/log
    // itself.
    work_.Write("config/validator.yaml",
                "DropwellFileProcessingEnabled: false\n"
                "Dropwell: false\n"
                "ValidatorID: service-round-trip\n"
                "MaxRoutines: 2\n"
                "UpdateMaxInterval: 1\n"
                "LuaFilePath: \"" +
                    work_.path() + "/config/script.lua\"\n");
    work_.Write("config/node_servers.yaml", "Servers:\n- ID: 0\n  Name: fake\n  URL: " + server_.BaseUrl() +
                                                "\n  User: \"\"\n  Pass: \"unused\"\n");
  }

  void TearDown() override {
    if (!touched_) return;
    // Whatever a failed step left: any process of the binary under test, the
    // definition and its links, the run files, and logs this test created.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) == binary_) ::kill(std::stoi(name), SIGKILL);
    }
    // The definition only if it is the one this test installed.
    if (Exists(kScript) && ReadFile(kScript).find("command='" + binary_ + "'\n") != std::string::npos) {
      for (const char* path : kLinks) ::unlink(path);
      ::unlink(kScript);
      ::unlink(kPidFile);
      ::unlink("/var/run/kedra-validator.pid.new");
      ::unlink("/var/run/kedra-validator.lock");
    }
    if (!logExisted_) {
      ::unlink(kLog);
      ::unlink(kRotatedLog);
    }
    if (!errLogExisted_) ::unlink(kErrLog);
    server_.Stop();
  }

  // Runs a command of the binary under test (or of `program`, a link to it)
  // as an operator would from a root shell, without this test's own
  // configuration variables.
  ProcessResult Validator(const std::string& command, const std::string& program = "") {
    testing::ProcessOptions options;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string name = std::string(*e).substr(0, std::string(*e).find('='));
      if (name.rfind("KEDRA_", 0) == 0) options.unsetEnv.push_back(name);
    }
    options.unsetEnv.push_back("VALIDATOR_CONFIG_PATH");
    options.env["PATH"] = kSystemPath;
    options.cwd = "/";
    return testing::RunProcess({program.empty() ? binary_ : program, command}, options);
  }

  // What the service has logged since the test began.
  std::string ServiceLog() const {
    const std::string all = ReadFile(kLog);
    return all.size() >= logOffset_ ? all.substr(logOffset_) : all;
  }

  std::string DaemonPid() const { return Trimmed(ReadFile(kPidFile)); }

  bool IsDaemon(const std::string& pid) const {
    std::error_code ec;
    return !pid.empty() && fs::read_symlink("/proc/" + pid + "/exe", ec) == binary_;
  }

  TempDir work_;
  TempDir files_;
  fakes::FakeTransferServer server_;
  std::string binary_;
  bool touched_ = false;
  bool logExisted_ = false;
  bool errLogExisted_ = false;
  std::uintmax_t logOffset_ = 0;
};

TEST_F(ServiceRoundTripTest, InstallStartValidateQueryRestartStopRemove) {
  // Run through a link, install registers the file the link leads to.
  const std::string link = work_.path() + "/validator";
  fs::create_symlink(binary_, link);
  ProcessResult r = Validator("install", link);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_THAT(r.out, HasSubstr(Ok("Install") + "Service kedra-validator (System V init) registers " + binary_ +
                               "\n"))
      << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(kScript, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_THAT(ReadFile(kScript), HasSubstr("command='" + binary_ + "'\n"));
  for (const char* link : kLinks) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), "../init.d/kedra-validator") << link;
  }
  r = Validator("install");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(Failed("Install") + "Service has already been installed\n"));
  EXPECT_THAT(Validator("status").out, HasSubstr("Service is stopped\n"));

  r = Validator("start");
  EXPECT_EQ(r.status, 0);
  ASSERT_THAT(r.out, HasSubstr(Ok("Starting"))) << r.err;
  ASSERT_TRUE(server_.WaitFor([](const auto& s) { return s.judged == s.files; }, kPatience))
      << ServiceLog() << ReadFile(kErrLog);
  for (const auto& [id, verdict] : server_.Verdicts()) EXPECT_EQ(verdict.status, "ok") << id;
  // The verdicts were reported: the log in /var/log says so too.
  ASSERT_TRUE(
      Eventually([&] { return ServiceLog().find("msg=\"Sending status updates\"") != std::string::npos; }));
  for (const char* path : {"/a.txt", "/b.txt", "/c.txt"}) {
    EXPECT_THAT(ServiceLog(), HasSubstr("msg=\"Updating status\" BytesProcessed=")) << path;
    EXPECT_THAT(ServiceLog(), HasSubstr(files_.path() + path));
  }

  if (!logExisted_) {
    ASSERT_EQ(::stat(kLog, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the log is not for every user to read";
  }

  const std::string pid = DaemonPid();
  EXPECT_TRUE(IsDaemon(pid)) << "pid file: " << pid;
  EXPECT_THAT(Validator("status").out, HasSubstr("Service (pid  " + pid + ") is running...\n"));
  r = Validator("start");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(Failed("Starting") + "Service is already running\n"));

  r = Validator("restart");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(Ok("Stopping") + Ok("Starting"))) << r.err;
  const std::string restarted = DaemonPid();
  EXPECT_NE(restarted, pid);
  EXPECT_FALSE(IsDaemon(pid)) << "the first daemon has ended";
  EXPECT_TRUE(IsDaemon(restarted));

  r = Validator("stop");
  EXPECT_THAT(r.out, HasSubstr(Ok("Stopping"))) << r.err;
  EXPECT_FALSE(IsDaemon(restarted)) << "stop returns once the daemon has ended";
  EXPECT_FALSE(Exists(kPidFile));
  EXPECT_THAT(ServiceLog(), HasSubstr("msg=\"Validator stopped\""));
  EXPECT_THAT(Validator("status").out, HasSubstr("Service is stopped\n"));
  r = Validator("stop");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(Failed("Stopping") + "Service has already been stopped\n"));

  // A restart of the stopped service runs it; the stop's complaint is left
  // as a warning line.
  r = Validator("restart");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Service has already been stopped\n" + Ok("Starting"))) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("FAILED")));
  const std::string again = DaemonPid();
  EXPECT_TRUE(IsDaemon(again)) << "pid file: " << again;

  // Removing a running service stops it first.
  r = Validator("remove");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(Ok("Removing"))) << r.err;
  EXPECT_FALSE(IsDaemon(again));
  EXPECT_FALSE(Exists(kScript));
  for (const char* link : kLinks) EXPECT_FALSE(Exists(link)) << link;
  r = Validator("status");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Service not installed\nService is not installed\n"));
  r = Validator("remove");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(Failed("Removing") + "Service is not installed\n"));
}

// The logrotate example of docs/operations.md, run by logrotate itself: after the
// rotation the daemon writes to a new log file, and the rotated one gets no
// more lines.
TEST_F(ServiceRoundTripTest, ARotatedLogIsReopenedByAReload) {
  if (!Exists("/usr/sbin/logrotate")) GTEST_SKIP() << "no logrotate here";
  if (logExisted_ || Exists(kRotatedLog)) GTEST_SKIP() << kLog << " exists: not rotating the machine's own log";
  ASSERT_EQ(Validator("install").status, 0);
  ProcessResult r = Validator("start");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(server_.WaitFor([](const auto& s) { return s.judged == s.files; }, kPatience))
      << ServiceLog() << ReadFile(kErrLog);
  const std::string pid = DaemonPid();

  const std::vector<testing::DocBlock> example = testing::DocBlocks("docs/operations.md", "logrotate");
  ASSERT_EQ(example.size(), 1u) << "docs/operations.md shows one logrotate example";
  ASSERT_THAT(example[0].text, ::testing::StartsWith(std::string(kLog) + " {"));
  const std::string conf = work_.Write("logrotate.conf", example[0].text);
  testing::ProcessOptions options;
  options.env["PATH"] = kSystemPath;
  r = testing::RunProcess({"/usr/sbin/logrotate", "-f", "-s", work_.path() + "/logrotate.state", conf}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(Exists(kRotatedLog));
  EXPECT_THAT(ReadFile(kRotatedLog), HasSubstr(files_.path() + "/a.txt"));

  TempDir more;
  more.Write("d.txt", "after the rotation");
  ASSERT_TRUE(server_.AddDirectory(more.path()).ok());
  ASSERT_TRUE(server_.WaitFor([](const auto& s) { return s.judged == s.files; }, kPatience));
  const std::string judged = more.path() + "/d.txt";
  EXPECT_TRUE(Eventually([&] { return ReadFile(kLog).find(judged) != std::string::npos; })) << ReadFile(kLog);
  EXPECT_THAT(ReadFile(kRotatedLog), Not(HasSubstr(judged)));
  struct stat st {};
  ASSERT_EQ(::stat(kLog, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the new log is not for every user to read either";
  EXPECT_EQ(DaemonPid(), pid) << "a reload keeps the daemon";

  // A stopped service has nothing to reopen: LSB status 7, "not running".
  ASSERT_EQ(Validator("stop").status, 0);
  r = testing::RunProcess({"/usr/sbin/service", "kedra-validator", "reload"}, options);
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  EXPECT_EQ(Validator("remove").status, 0);
}

// /etc read-only (in a mount namespace of the command's own, so the machine
// keeps its writable /etc): the install fails with the system's text and
// leaves nothing.
TEST_F(ServiceRoundTripTest, AnInstallOnAReadOnlyEtcFailsAndWritesNothing) {
  const std::vector<std::string> readOnlyEtc = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount --bind /etc /etc && mount -o remount,bind,ro /etc && exec \"$@\"",
      "sh"};
  std::vector<std::string> probe = readOnlyEtc;
  probe.push_back("true");
  testing::ProcessOptions options;
  options.env["PATH"] = kSystemPath;
  if (testing::RunProcess(probe, options).status != 0) GTEST_SKIP() << "no private mount namespace here";

  std::vector<std::string> install = readOnlyEtc;
  install.insert(install.end(), {binary_, "install"});
  ProcessResult r = testing::RunProcess(install, options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.out,
              HasSubstr(Failed("Install") + "open /etc/init.d/kedra-validator: Read-only file system\n"));
  EXPECT_FALSE(Exists(kScript));
  for (const char* link : kLinks) EXPECT_FALSE(Exists(link)) << link;
}

}  // namespace
}  // namespace validator
