/*
 * Fetches the daemon's workers page over HTTP and prints it as text. ShowWorkers builds the URL
 * once through WorkersPageUrl, then sends one request per round with the same client. Without
 * watch, the first round decides the exit status. With watch, a failed round is shown like any
 * other and the next one asks again.
 */
#include "cli/workers_view.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "http/client.h"
#include "metrics/metrics_server.h"

namespace validator::cli {

Result<std::string> WorkersPageUrl(const std::string& metricsAddress) {
  if (metricsAddress.empty()) {
    return Error("MetricsAddress is not set: the daemon serves the view of its work on its metrics endpoint "
                 "(for example MetricsAddress: \"127.0.0.1:9464\")");
  }
  if (Error err = metrics::CheckAddress(metricsAddress)) return err;
  // The last colon splits host from port, because an IPv6 host has colons of its own: "[::1]:9464"
  // gives "[::1]" and "9464".
  const auto colon = metricsAddress.rfind(':');
  std::string host = metricsAddress.substr(0, colon);
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  return fmt::format("http://{}:{}/debug/workers?format=text", host, metricsAddress.substr(colon + 1));
}

int ShowWorkers(const std::string& metricsAddress, bool watch, int everySeconds, std::ostream& out) {
  const Result<std::string> url = WorkersPageUrl(metricsAddress);
  if (!url.ok()) {
    out << url.error().Message() << "\n";
    return 1;
  }
  http::ClientOptions options;
  options.connectTimeout = std::chrono::seconds(5);
  options.totalTimeout = std::chrono::seconds(10);
  options.cookies = false;
  const http::Client client(options);
  for (;;) {
    http::Request request;
    request.url = *url;
    const Result<http::Response> answer = client.Do(request);
    std::string text;
    if (!answer.ok()) {
      text = fmt::format("No answer from the validator's metrics endpoint: {}\n(is the daemon running, with "
                         "MetricsAddress \"{}\"?)\n",
                         answer.error().Message(), metricsAddress);
    } else if (answer->status != 200) {
      text = fmt::format("{} answered {}: a validator older than this command?\n", *url, answer->StatusLine());
    } else {
      text = answer->body;
    }
    // The status may be read only once ok() holds, so the order of the two tests matters.
    const bool failed = !answer.ok() || answer->status != 200;
    if (!watch) {
      out << text << std::flush;
      return failed ? 1 : 0;
    }
    // Home and clear, then the tables: a terminal shows the latest only.
    out << "\x1b[H\x1b[2J" << text << std::flush;
    // The pause starts after the answer is printed, so a round lasts everySeconds plus the time of
    // the request. Nothing in the loop ends it.
    std::this_thread::sleep_for(std::chrono::seconds(everySeconds));
  }
}

}  // namespace validator::cli
