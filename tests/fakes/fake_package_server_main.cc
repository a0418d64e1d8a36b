// fake_package_server: the fake package server as a process, for the demo and
// the benchmark.
//
//   fake_package_server --public-key FILE [--client-id ID] [--port N] [--dir DIR]
//                       [--synthetic N] [--token-lifetime SECONDS]
//                       [--offer-again-after SECONDS] [--max-body-bytes N] [--no-record-reports]
//                       [--exit-when-judged] [--table]
//                       [--fault ENDPOINT=FAULT]... [--state FILE]
//
// Prints the port it listens on as the first line of standard output, then
// serves on 127.0.0.1 until SIGTERM or SIGINT (or, with --exit-when-judged,
// until every file has a final verdict). With --table it prints the verdicts
// it received before it exits; GET /debug/verdicts shows them while it runs.
// A fault (ParseDropwellFault) set with --fault, or with POST /debug/fault
// while it runs, meets every later request on its endpoint (token, listing,
// report or package). With --state it goes on from FILE's state when FILE
// exists and saves its state there when it ends: stopped with SIGTERM and
// started again with the same --port, files and --state, it is a server that
// restarts (its tokens are gone).

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_package_server.h"

using validator::fakes::FakePackageServer;
using validator::fakes::FakePackageServerOptions;

int main(int argc, char** argv) {
  CLI::App app{"Fake package server on the loopback interface"};
  FakePackageServerOptions options;
  validator::fakes::ProcessOptions process;
  std::string publicKeyFile;
  int64_t tokenLifetime = 3600;
  double offerAgainAfter = 60;
  app.add_option("--public-key", publicKeyFile, "PEM file of the API client's RSA public key")->required();
  app.add_option("--client-id", options.clientId, "The API client's identifier");
  app.add_option("--port", options.port, "Port to listen on (0: any free port)");
  app.add_option("--dir", process.dir, "Offer every regular file of this directory");
  app.add_option("--synthetic", process.synthetic, "Offer this many in-memory records");
  app.add_option("--token-lifetime", tokenLifetime, "Seconds an access token is valid");
  app.add_option("--offer-again-after", offerAgainAfter, "Seconds before a file handed out is offered again");
  app.add_option("--threads", options.threads, "Server threads");
  app.add_option("--max-body-bytes", options.maxBodyBytes, "Refuse reports with a larger body (413)");
  app.add_flag("!--no-record-reports", options.recordReports, "Keep no report bodies in memory");
  app.add_flag("--exit-when-judged", process.exitWhenJudged, "Exit once every file has a final verdict");
  app.add_flag("--table", process.table, "Print the verdict table at exit");
  app.add_option("--fault", process.faults,
                 "ENDPOINT=FAULT: every request on token, listing, report or package gets FAULT (json:CODE, "
                 "html:CODE, empty:CODE, notoken, wrongtypes, silent, slow:MS, badrecord, reset); switchable while "
                 "running with POST /debug/fault");
  app.add_option("--state", process.stateFile, "Go on from this file's state, and save the state there at exit");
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

  FakePackageServer server(options);
  return validator::fakes::ServeUntilSignal(server, "fake_package_server", process);
}
