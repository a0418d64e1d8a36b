#pragma once
// Registration and control of the validator as a system service: one
// interface over systemd, System V init and upstart. Each manager writes its
// own service definition under a root directory ("/" on a real machine) and
// drives the manager's own commands through a CommandRunner, so tests can
// install into a temporary root and record the commands instead of running
// them.
//
// Every operation returns a message line for the user and an error; an
// operation that does not fit the service's state changes nothing, and an
// install that fails half-way removes what it wrote.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace validator::service {

// The registered identity of the service.
struct ServiceIdentity {
  std::string name;         // "kedra-validator": file names, unit name, job name
  std::string description;  // shown by the manager and in the message lines
  std::string executable;   // absolute path the definition starts, with no arguments
};

inline constexpr const char* kServiceName = "kedra-validator";
inline constexpr const char* kServiceDescription = "Kedra Out of Transfer Validation Daemon";

// What a service operation hands back: the line for the user and, when it
// failed, the error. `unchanged` marks the failures that only say the service
// is in that state already ("Service is already running", "Service has
// already been stopped").
struct Outcome {
  std::string message;
  Error error;
  bool unchanged = false;
};

// What a finished command left: its exit status (128 + signal number when a
// signal ended it) and its standard output and standard error together.
struct CommandResult {
  int status = 0;
  std::string output;
};

// Runs a program and waits for it. Errors are for a program that could not be
// run at all; a non-zero exit status is a result, not an error.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<CommandResult> Run(const std::vector<std::string>& argv) = 0;
};

// The runner of a real machine: the program is looked up on PATH, standard
// input is /dev/null, and nothing but its two output streams is inherited.
class SystemCommandRunner : public CommandRunner {
 public:
  Result<CommandResult> Run(const std::vector<std::string>& argv) override;
};

enum class ManagerKind { kSystemd, kSystemV, kUpstart };

std::string_view ManagerKindName(ManagerKind kind);  // "systemd", "System V init", "upstart"

// The manager of the machine under `root`: systemd when /run/systemd/system
// is a directory, else upstart when /sbin/initctl exists, else System V init.
ManagerKind DetectManagerKind(const std::string& root = "/");

// One service manager. Not thread-safe; the service commands use it from the
// main thread alone.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Each operation first checks for group id 0 ("id -g"). Install, Remove,
  // Start and Stop return "<Action> <description>:", five tabs and a green
  // OK or red FAILED marker. Status returns "Service (pid  N) is
  // running...", "Service is running...", "Service is stopped", or "Service
  // not installed" with an error.
  Outcome Install();
  Outcome Remove();
  Outcome Start();
  Outcome Stop();
  Outcome Status();

  ManagerKind Kind() const { return kind_; }
  const ServiceIdentity& Identity() const { return identity_; }
  // The program that a later Install registers.
  void SetExecutable(std::string path) { identity_.executable = std::move(path); }
  // The service definition as Install writes it.
  virtual std::string Definition() const = 0;
  // Path of the definition on the real machine ("/etc/...").
  virtual std::string DefinitionPath() const = 0;

 protected:
  // What the manager's status query says.
  struct RunState {
    bool running = false;
    std::string pid;  // empty when the manager does not name it
  };

  ServiceManager(ManagerKind kind, ServiceIdentity identity, std::string root, CommandRunner& runner);

  // The manager-specific steps. The common checks (privilege, installed,
  // running) have been made when they are called.
  virtual Error install() = 0;  // writes the definition and registers it; undoes itself on failure
  virtual Error remove() = 0;   // unregisters and deletes the definition (the service is stopped)
  virtual Error start() = 0;
  virtual Error stop() = 0;
  virtual Result<RunState> query() = 0;

  // `path` ("/etc/...") under the root directory.
  std::string underRoot(const std::string& path) const;
  // Runs a command; a non-zero exit status is an error naming the command.
  Error run(const std::vector<std::string>& argv);
  // Runs a command and returns its result whatever its exit status.
  Result<CommandResult> runForOutput(const std::vector<std::string>& argv);

  const ManagerKind kind_;
  ServiceIdentity identity_;
  const std::string root_;
  CommandRunner& runner_;

 private:
  Error checkPrivileges();
  bool installed() const;
  Outcome act(const char* action, Error (ServiceManager::*step)());
  Error doInstall();
  Error doRemove();
  Error doStart();
  Error doStop();
};

// A manager of `kind` for `identity`, with its files under `root` and its
// commands run by `runner` (which must outlive it).
std::unique_ptr<ServiceManager> NewServiceManager(ManagerKind kind, ServiceIdentity identity,
                                                  CommandRunner& runner, std::string root = "/");

// The manager of this machine for the validator: detected kind, the identity
// above, the running executable (RunningExecutable), the system runner.
Result<std::unique_ptr<ServiceManager>> NewSystemServiceManager();

// The file this process runs, with every symbolic link resolved: what
// /proc/self/exe names ("/opt/kedra/bin/validator" when started as
// /usr/bin/validator).
Result<std::string> RunningExecutable();

// "[  OK  ]" or "[FAILED]", in green or red when standard output is a
// terminal.
std::string_view StatusMark(bool ok);

// The message line of Install, Remove, Start and Stop: "Install " + the
// description + ":" + five tabs + the OK or FAILED marker.
std::string ActionMessage(std::string_view action, std::string_view description, bool ok);

}  // namespace validator::service
