// fake_package_server: the fake package server as a process, for the demo and
// the benchmark.
//
//   fake_package_server --public-key FILE [--client-id ID] [--port N] [--dir DIR]
//                       [--synthetic N] [--token-lifetime SECONDS]
//                       [--offer-again-after SECONDS] [--exit-when-judged] [--table]
//
// Prints the port it listens on as the first line of standard output, then
// serves on 127.0.0.1 until SIGTERM or SIGINT (or, with --exit-when-judged,
// until every file has a final verdict). With --table it prints the verdicts
// it received before it exits; GET /debug/verdicts shows them while it runs.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fakes/fake_package_server.h"

using validator::fakes::FakePackageServer;
using validator::fakes::FakePackageServerOptions;

int main(int argc, char** argv) {
  CLI::App app{"Fake package server on the loopback interface"};
  FakePackageServerOptions options;
  std::string publicKeyFile, dir;
  std::size_t synthetic = 0;
  int64_t tokenLifetime = 3600;
  double offerAgainAfter = 60;
  bool exitWhenJudged = false;
  bool table = false;
  app.add_option("--public-key", publicKeyFile, "PEM file of the API client's RSA public key")->required();
  app.add_option("--client-id", options.clientId, "The API client's identifier");
  app.add_option("--port", options.port, "Port to listen on (0: any free port)");
  app.add_option("--dir", dir, "Offer every regular file of this directory");
  app.add_option("--synthetic", synthetic, "Offer this many in-memory records");
  app.add_option("--token-lifetime", tokenLifetime, "Seconds an access token is valid");
  app.add_option("--offer-again-after", offerAgainAfter, "Seconds before a file handed out is offered again");
  app.add_option("--threads", options.threads, "Server threads");
  app.add_flag("--exit-when-judged", exitWhenJudged, "Exit once every file has a final verdict");
  app.add_flag("--table", table, "Print the verdict table at exit");
  CLI11_PARSE(app, argc, argv);

  std::ifstream in(publicKeyFile);
  std::stringstream pem;
  pem << in.rdbuf();
  if (!in) {
    std::cerr << "fake_package_server: cannot read " << publicKeyFile << "\n";
    return 1;
  }
  options.publicKeyPem = pem.str();
  options.tokenLifetime = std::chrono::seconds(tokenLifetime);
  options.offerAgainAfter = std::chrono::milliseconds(static_cast<int64_t>(offerAgainAfter * 1000));

  // Signals are taken by sigtimedwait below; the server's threads, started
  // after this, inherit the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  FakePackageServer server(options);
  if (!dir.empty()) {
    auto added = server.AddDirectory(dir);
    if (!added.ok()) {
      std::cerr << "fake_package_server: " << added.error().Message() << "\n";
      return 1;
    }
  }
  if (synthetic > 0) server.AddSynthetic(synthetic);
  if (validator::Error err = server.Start()) {
    std::cerr << "fake_package_server: " << err.Message() << "\n";
    return 1;
  }
  std::cout << server.Port() << std::endl;
  std::cerr << "fake_package_server: serving " << server.GetStats().files << " files on " << server.BaseUrl()
            << "\n";

  for (;;) {
    timespec wait{0, 200'000'000};
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (exitWhenJudged && server.AllJudged()) break;
  }
  server.Stop();
  if (table) std::cout << server.VerdictTable() << std::flush;
  return 0;
}
