// fake_transfer_server: the fake transfer server as a process, for the demo
// and the benchmark.
//
//   fake_transfer_server [--port N] [--dir DIR] [--synthetic N] [--user U --password P]
//                        [--tls-cert F --tls-key F] [--validator-id ID]
//                        [--offer-again-after SECONDS] [--max-body-bytes N] [--exit-when-judged] [--table]
//                        [--fault poll=F] [--fault update=F] [--state FILE]
//
// Prints the port it listens on as the first line of standard output, then
// serves on 127.0.0.1 until SIGTERM or SIGINT (or, with --exit-when-judged,
// until every file has a final verdict). With --table it prints the verdicts
// it received as a table before it exits. GET /debug/status and
// GET /debug/verdicts show the same while it runs. With --state it goes on
// from FILE's state when FILE exists and saves its state there when it ends:
// stopped and started again on the same --port, it is a server that restarts.

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_transfer_server.h"

using validator::fakes::FakeTransferServer;
using validator::fakes::FakeTransferServerOptions;

int main(int argc, char** argv) {
  CLI::App app{"Fake file-transfer server on the loopback interface"};
  FakeTransferServerOptions options;
  validator::fakes::ProcessOptions process;
  std::string certFile, keyFile;
  double offerAgainAfter = 60;
  bool recordUpdates = false;
  app.add_option("--port", options.port, "Port to listen on (0: any free port)");
  app.add_option("--dir", process.dir, "Offer every regular file of this directory");
  app.add_option("--synthetic", process.synthetic, "Offer this many in-memory records");
  app.add_option("--user", options.user, "Demand basic authentication with this user");
  app.add_option("--password", options.password, "Password for --user");
  app.add_option("--tls-cert", certFile, "Serve HTTPS with this PEM certificate");
  app.add_option("--tls-key", keyFile, "PEM private key for --tls-cert");
  app.add_option("--validator-id", options.validatorId, "Refuse requests from any other validator");
  app.add_option("--offer-again-after", offerAgainAfter, "Seconds before a file handed out is offered again");
  app.add_option("--threads", options.threads, "Server threads");
  app.add_option("--max-body-bytes", options.maxBodyBytes, "Refuse status updates with a larger body (413)");
  app.add_flag("--exit-when-judged", process.exitWhenJudged, "Exit once every file has a final verdict");
  app.add_flag("--table", process.table, "Print the verdict table at exit");
  app.add_flag("--record-updates", recordUpdates, "Keep every update body in memory");
  app.add_option("--fault", process.faults,
                 "ENDPOINT=FAULT: every request on poll or update gets FAULT (silent, slow:MS, status:CODE, "
                 "redirect, malformed, reset); switchable while running with POST /debug/fault");
  app.add_option("--state", process.stateFile, "Go on from this file's state, and save the state there at exit");
  CLI11_PARSE(app, argc, argv);

  if (certFile.empty() != keyFile.empty()) {
    std::cerr << "fake_transfer_server: --tls-cert and --tls-key go together\n";
    return 2;
  }
  if (!certFile.empty()) options.tls = validator::fakes::TlsFiles{certFile, keyFile};
  options.offerAgainAfter = std::chrono::milliseconds(static_cast<int64_t>(offerAgainAfter * 1000));
  options.recordUpdates = recordUpdates;

  FakeTransferServer server(options);
  return validator::fakes::ServeUntilSignal(server, "fake_transfer_server", process);
}
