// server_ceiling: the rate at which a plain client can take files from a
// server and send their verdicts back, with no queues, scripts or logging in
// between. Run against a fake server, it gives the ceiling that
// bench/pipeline.sh compares the validator with.
//
//   server_ceiling --url http://127.0.0.1:PORT [--limit 25] [--clients 2]
//   server_ceiling --package --url ... --client-id ID --key KEY.pem [--limit 25] [--clients 2]
//   [--fresh-connections]
//
// Each client keeps one connection (or, with --fresh-connections, opens one
// for every request) and loops: ask for up to `limit` files, answer all of
// them in one report. Against a transfer server that is a poll
// and a status update ("ok"); against the package server (--package, with a
// token fetched once) a listing and a file-processing report ("completed").
// A client stops when an answer comes back empty; the tool prints
// "<files> files in <seconds> s: <rate> files/s, <cpu µs> CPU µs/file".

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "package/api.h"
#include "package/records.h"
#include "package/token_cache.h"
#include "package/wire_text.h"
#include "transfer/records.h"
#include "util/fields_json.h"
#include "util/result.h"

namespace {

using validator::Error;
using validator::Result;
namespace http = validator::http;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// How a client sends one request.
using Send = std::function<Result<http::Response>(const http::Request&)>;
// One round of a client: the number of files taken and answered (0 when the
// server has none left), or what failed.
using Round = std::function<Result<int64_t>(const Send&)>;

http::Request Post(std::string url, std::string body, http::Headers headers, std::string method = "POST") {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = std::move(headers);
  return req;
}

Result<std::string> Body(const Result<http::Response>& res) {
  if (!res.ok()) return res.error();
  if (res->status != 200) return Error(res->StatusLine());
  return res->body;
}

Round TransferRound(const std::string& url, int64_t limit) {
  validator::transfer::ApiFilter filter;
  filter.Validation.ValidatorId = "ceiling";
  filter.FileTransferFilter.FileStatuses = {"to_be_validated"};
  filter.FileTransferFilter.MaxResults = limit;
  const std::string pollBody = validator::fields::EncodeJson(filter);
  const http::Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  return [=](const Send& send) -> Result<int64_t> {
    Result<std::string> polled = Body(send(Post(url + "/services/rest/transfers/v1/files/stats", pollBody, headers)));
    if (!polled.ok()) return polled.error();
    auto answer = validator::fields::DecodeJson<validator::transfer::ApiResponse>(*polled);
    if (!answer.ok()) return answer.error();
    auto& records = answer->FileTransferStatisticsResult.FileTransferStatistics;
    if (records.empty()) return 0;
    validator::transfer::FileTransferStatistics update;
    update.ValidatorId = "ceiling";
    for (auto& r : records) {
      validator::transfer::FileTransferStatistic verdict;
      verdict.FileId = r.FileId;
      verdict.SessionUuid = r.SessionUuid;
      verdict.BytesProcessed = r.Size;
      verdict.Status = "ok";
      update.Files.push_back(std::move(verdict));
    }
    Result<std::string> sent =
        Body(send(Post(url + "/services/rest/transfers/v1/files", validator::fields::EncodeJson(update), headers, "PUT")));
    if (!sent.ok()) return sent.error();
    return static_cast<int64_t>(records.size());
  };
}

Round PackageRound(const validator::config::Config& config, int64_t limit) {
  namespace package = validator::package;
  Result<std::shared_ptr<const package::APIToken>> token = package::DropwellClient().Token(config);
  if (!token.ok()) {
    return [error = token.error()](const Send&) -> Result<int64_t> { return error; };
  }
  const http::Headers headers{{"Authorization", "Bearer " + (*token)->AccessToken},
                              {"Content-Type", "application/json"}};
  const std::string filesUrl = config.DropwellURL + std::string(package::kFileProcessingPath);
  const std::string listUrl = filesUrl + "?limit=" + std::to_string(limit);
  return [=](const Send& send) -> Result<int64_t> {
    Result<std::string> listed = Body(send(Post(listUrl, "", headers)));
    if (!listed.ok()) return listed.error();
    Result<package::Listing> listing = package::DecodeListing(*listed);
    if (!listing.ok()) return listing.error();
    const auto& records = listing->frame.DropwellFileTransferStatistics;
    if (records.empty()) return 0;
    package::FileWrapper report;
    for (const auto& r : records) {
      report.Files.push_back({r.FileId, std::string(package::kProcessingCompleted), ""});
    }
    Result<std::string> sent = Body(send(Post(filesUrl, package::CompactJson(report), headers, "PUT")));
    if (!sent.ok()) return sent.error();
    return static_cast<int64_t>(records.size());
  };
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Ceiling of taking files from a server and answering them"};
  std::string url;
  int64_t limit = 25;
  int clients = 2;
  bool packageServer = false;
  bool fresh = false;
  validator::config::Config config;
  app.add_option("--url", url, "Base URL of the server")->required();
  app.add_option("--limit", limit, "Files per request, and so per report");
  app.add_option("--clients", clients, "Clients at work at the same time");
  app.add_flag("--package", packageServer, "The server is a package server");
  app.add_flag("--fresh-connections", fresh, "A new connection for every request");
  app.add_option("--client-id", config.DropwellAPIClientID, "The package server's client id");
  app.add_option("--key", config.DropwellAPIClientPrivateKeyFile, "The client's private key file (PEM)");
  CLI11_PARSE(app, argc, argv);
  config.DropwellURL = url;

  const Round round = packageServer ? PackageRound(config, limit) : TransferRound(url, limit);
  std::atomic<int64_t> files{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = CpuSeconds();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      const http::Client client(http::ClientOptions{});
      const Send send = [&](const http::Request& req) {
        return fresh ? http::Client(http::ClientOptions{}).Do(req) : client.Do(req);
      };
      for (;;) {
        Result<int64_t> done = round(send);
        if (!done.ok()) {
          std::fprintf(stderr, "server_ceiling: %s\n", done.error().Message().c_str());
          failed = true;
          return;
        }
        if (*done == 0) return;
        files += *done;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuStart;
  const int64_t n = files.load();
  std::printf("%lld files in %.2f s: %.0f files/s, %.1f CPU us/file\n", static_cast<long long>(n), seconds,
              n / seconds, n > 0 ? cpu * 1e6 / n : 0.0);
  return failed ? 1 : 0;
}
