#include "fakes/fake_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <random>

namespace validator::fakes {

using json = nlohmann::json;

std::optional<FaultText> SplitFault(const std::string& text) {
  const std::size_t colon = text.find(':');
  FaultText out{text.substr(0, colon), std::nullopt};
  if (colon == std::string::npos) return out;
  const std::string number = text.substr(colon + 1);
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
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string RandomHex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

FakeServer::FakeServer(LoopbackOptions options, std::string name) : http_(std::move(options), std::move(name)) {}

Error FakeServer::Start() {
  return http_.Start([this](httplib::Server& server) {
    route(server);
    server.Get("/debug/status", [this](const httplib::Request&, httplib::Response& res) {
      SendJson(res, 200, Status());
    });
    server.Get("/debug/verdicts", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(VerdictTable(), "text/plain");
    });
    server.Post("/debug/fault", [this](const httplib::Request& req, httplib::Response& res) {
      if (Error err = SwitchFault(req.get_param_value("endpoint") + "=" + req.get_param_value("fault"))) {
        return SendJson(res, 400, json{{"error", err.Message()}});
      }
      SendJson(res, 200, json{{"faults", req.get_param_value("fault") == "none" ? "cleared" : "set"}});
    });
  });
}

void FakeServer::Stop() {
  {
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
    ++faultGeneration_;
  }
  changed_.notify_all();
}

json FakeServer::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return statusLocked();
}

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

bool FakeServer::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

int ServeUntilSignal(FakeServer& server, const std::string& name, const ProcessOptions& options) {
  if (!options.dir.empty()) {
    Result<std::size_t> added = server.AddDirectory(options.dir);
    if (!added.ok()) {
      std::cerr << name << ": " << added.error().Message() << "\n";
      return 1;
    }
  }
  if (options.synthetic > 0) server.AddSynthetic(options.synthetic);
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
  std::cout << server.Port() << std::endl;
  std::cerr << name << ": serving " << server.Status().value("files", 0) << " files on " << server.BaseUrl()
            << "\n";
  for (;;) {
    timespec wait{0, 200'000'000};
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (options.exitWhenJudged && server.Status().value("all_judged", false)) break;
  }
  server.Stop();
  if (options.table) std::cout << server.VerdictTable() << std::flush;
  return 0;
}

}  // namespace validator::fakes
