/*
 * Runs what the fakes share: the debug endpoints, switching faults, holding requests, saving and
 * loading state, and the main loop of a fake run as a process. One mutex, `mu_`, guards the state;
 * the public methods here take it and then call the derived fake's `...Locked` hooks, which must
 * not lock again. `changed_` wakes held requests and waiting tests after a stop, a cleared fault
 * or a loaded state. `ServeUntilSignal` prepares the files, state and faults before it starts the
 * server, and stops the server before it saves.
 */
#include "fakes/fake_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>

namespace validator::fakes {

using json = nlohmann::json;

// "slow:250" gives the name "slow" and the number 250, "silent" a name alone; "json:" and
// "json:-1" give nullopt.
std::optional<FaultText> SplitFault(const std::string& text) {
  const std::size_t colon = text.find(':');
  FaultText out{text.substr(0, colon), std::nullopt};
  if (colon == std::string::npos) return out;
  const std::string number = text.substr(colon + 1);
  // Nine digits at most keep `std::stoi` within a 32-bit int (999999999 is below 2147483647), so
  // it cannot throw. The digit check also keeps out the signs and leading spaces that it would
  // accept.
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  out.number = std::stoi(number);
  return out;
}

Result<std::vector<std::filesystem::path>> RegularFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> paths;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) paths.push_back(fs::absolute(it->path(), ec));
  }
  if (ec) return Error(fmt::format("reading {}: {}", dir, ec.message()));
  // A directory is read in no particular order; sorting makes the result the same on each run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string RandomHex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  // Two digits per byte, with the leading zero kept (10 becomes "0a"), so 16 bytes always give 32
  // characters.
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

namespace {

// The port of a socket's own end (local) or of its peer's, or -1.
int PortOf(int fd, bool local) {
  // Large enough for either address family. A listening socket has no peer, so asking for its
  // remote port fails and gives -1.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int got = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (got != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

// The server's socket of the connection from the client port `remotePort` to
// `localPort`, or -1. The HTTP library does not hand a handler its socket, so
// it is looked up among the process's descriptors.
int ConnectionSocket(int localPort, int remotePort) {
  for (int fd = 0; fd < 4096; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // Both ports must match, in this order: when the client lives in the same process, its own
    // socket has the same two ports swapped. With the server on 8080 and the client on 50000, only
    // the server's end has peer 50000 and local 8080.
    if (PortOf(fd, false) == remotePort && PortOf(fd, true) == localPort) return fd;
  }
  return -1;
}

}  // namespace

void ResetMidAnswer(const httplib::Request& req, httplib::Response& res) {
  // The provider runs after the handler has returned, so it shares ownership of the body instead
  // of pointing into `res`.
  auto body = std::make_shared<std::string>(std::move(res.body));
  const std::size_t half = body->size() / 2;
  const int fd = ConnectionSocket(req.local_port, req.remote_port);
  const std::string type = res.get_header_value("Content-Type");
  // The full length is announced but only half is sent: of a 10-byte body, the call at offset 0
  // writes 5 bytes and the call at offset 5 breaks the connection.
  res.set_content_provider(body->size(), type, [body, half, fd](std::size_t offset, std::size_t,
                                                                httplib::DataSink& sink) {
    if (offset < half) return sink.write(body->data() + offset, half - offset);
    // A zero linger time makes the close that follows a reset.
    if (fd >= 0) {
      linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    return false;  // the library gives up on the answer and closes the connection
  });
}

FakeServer::FakeServer(LoopbackOptions options, std::string name) : http_(std::move(options), std::move(name)) {}

nlohmann::json FakeServer::SaveState() const {
  // Held across both hooks, so that the counters fit the files and verdicts saved with them.
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json state = saveStateLocked();
  nlohmann::json counters = statusLocked();
  counters.erase("files");
  counters.erase("all_judged");
  state["counters"] = std::move(counters);
  return state;
}

Error FakeServer::LoadState(const nlohmann::json& state) {
  const auto isArray = [&](const char* key) { return state.value(key, nlohmann::json()).is_array(); };
  // The object check must come first, because `value()` throws on any other JSON type. A missing
  // key reads as null and so is refused as well.
  if (!state.is_object() || !isArray("files") || !isArray("verdicts")) return Error("the state is not a fake's");
  {
    std::lock_guard<std::mutex> lock(mu_);
    try {
      if (Error err = loadStateLocked(state)) return err;
    } catch (const nlohmann::json::exception& e) {
      return Error(std::string("the saved state is malformed: ") + e.what());
    }
  }
  changed_.notify_all();
  return Error::None();
}

Error FakeServer::Start() {
  return http_.Start([this](httplib::Server& server) {
    // The HTTP library tries handlers in the order they were added, so a pattern of the derived
    // fake that also matched a debug path would win.
    route(server);
    server.Get("/debug/status", [this](const httplib::Request&, httplib::Response& res) {
      SendJson(res, 200, Status());
    });
    server.Get("/debug/verdicts", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(VerdictTable(), "text/plain");
    });
    server.Post("/debug/fault", [this](const httplib::Request& req, httplib::Response& res) {
      // Joined into the ENDPOINT=FAULT form that `--fault` takes, so both ways share one parser; a
      // missing parameter counts as empty text.
      if (Error err = SwitchFault(req.get_param_value("endpoint") + "=" + req.get_param_value("fault"))) {
        return SendJson(res, 400, json{{"error", err.Message()}});
      }
      SendJson(res, 200, json{{"faults", req.get_param_value("fault") == "none" ? "cleared" : "set"}});
    });
  });
}

void FakeServer::Stop() {
  {
    // The flag is set and announced before the HTTP server stops, because a request held without a
    // delay wakes only on this or on `ClearFaults`. The lock is released first, since woken
    // handlers need it to finish.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  http_.Stop();
}

Error FakeServer::SwitchFault(const std::string& endpointAndFault) {
  const std::size_t eq = endpointAndFault.find('=');
  const std::string endpoint = endpointAndFault.substr(0, eq);
  const std::string fault = eq == std::string::npos ? "" : endpointAndFault.substr(eq + 1);
  // "none" clears the faults of every endpoint, whichever one is named. It is handled before the
  // lock below, as `ClearFaults` takes the same non-recursive mutex.
  if (fault == "none") {
    ClearFaults();
    return Error::None();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!switchFaultLocked(endpoint, fault)) return Error("bad fault " + endpointAndFault);
  return Error::None();
}

void FakeServer::ClearFaults() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    clearFaultsLocked();
    // A counter rather than a flag: a request held at generation 3 is released once it reads 4,
    // even if a new fault is set before it wakes, while later requests wait on 4.
    ++faultGeneration_;
  }
  changed_.notify_all();
}

json FakeServer::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return statusLocked();
}

// REQUIRES: `lock` holds `mu_`. The wait gives it up, so other requests may change the state
// before this returns. `kReleased` covers both an elapsed delay and cleared faults; stopping takes
// precedence.
FakeServer::Held FakeServer::holdLocked(std::unique_lock<std::mutex>& lock,
                                        std::optional<std::chrono::milliseconds> delay) {
  const uint64_t generation = faultGeneration_;
  const auto released = [&] { return stopping_ || faultGeneration_ != generation; };
  if (delay) {
    changed_.wait_for(lock, *delay, released);
  } else {
    changed_.wait(lock, released);
  }
  return stopping_ ? Held::kStopping : Held::kReleased;
}

// `done` runs with `mu_` held, so it must not call methods that lock, such as `Status`. It is
// tested before the deadline, hence at least once even with a zero timeout. The 20 ms slices catch
// changes that nobody announced.
bool FakeServer::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

// Returns 0 after a normal end, 2 for a bad fault and 1 for other failures. Files, state and
// faults are in place before `Start`, so the first request already meets them.
int ServeUntilSignal(FakeServer& server, const std::string& name, const ProcessOptions& options) {
  if (!options.dir.empty()) {
    Result<std::size_t> added = server.AddDirectory(options.dir);
    if (!added.ok()) {
      std::cerr << name << ": " << added.error().Message() << "\n";
      return 1;
    }
  }
  if (options.synthetic > 0) server.AddSynthetic(options.synthetic);
  if (!options.stateFile.empty() && std::filesystem::exists(options.stateFile)) {
    std::ifstream in(options.stateFile);
    // Parsing without exceptions: malformed or empty text yields a discarded value, reported as an
    // error below.
    const nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    Error err = state.is_discarded() ? Error("cannot read the state in " + options.stateFile)
                                     : server.LoadState(state);
    if (err) {
      std::cerr << name << ": " << err.Message() << "\n";
      return 1;
    }
  }
  for (const std::string& fault : options.faults) {
    if (Error err = server.SwitchFault(fault)) {
      std::cerr << name << ": " << err.Message() << "\n";
      return 2;
    }
  }
  // Signals are taken by sigtimedwait below; the server's threads, started
  // after this, inherit the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (Error err = server.Start()) {
    std::cerr << name << ": " << err.Message() << "\n";
    return 1;
  }
  // `std::endl` flushes, so a parent process reading a pipe gets the port at once. The log line
  // goes to standard error to keep the port first on standard output.
  std::cout << server.Port() << std::endl;
  std::cerr << name << ": serving " << server.Status().value("files", 0) << " files on " << server.BaseUrl()
            << "\n";
  for (;;) {
    // A wait of 200 ms returns -1 when no signal came, which lets the loop look at `all_judged`
    // about five times a second.
    timespec wait{0, 200'000'000};
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (options.exitWhenJudged && server.Status().value("all_judged", false)) break;
  }
  server.Stop();
  if (!options.stateFile.empty()) {
    // Written aside and renamed, so that a fake killed while writing leaves
    // the last whole state.
    const std::string part = options.stateFile + ".part";
    {
      // The inner scope closes the stream, and so flushes it, before the rename puts the file in
      // place.
      std::ofstream out(part);
      out << server.SaveState().dump();
    }
    std::error_code ec;
    std::filesystem::rename(part, options.stateFile, ec);
    if (ec) {
      std::cerr << name << ": cannot write " << options.stateFile << ": " << ec.message() << "\n";
      return 1;
    }
  }
  if (options.table) std::cout << server.VerdictTable() << std::flush;
  return 0;
}

}  // namespace validator::fakes
