// transfer_ceiling: the rate at which a plain client can take files from a
// transfer server and send their verdicts back, with no queues, scripts or
// logging in between. Run against the fake transfer server, it gives the
// ceiling that bench/pipeline.sh compares the validator with.
//
//   transfer_ceiling --url http://127.0.0.1:PORT [--limit 25] [--clients 2]
//
// Each client loops: poll for up to `limit` files, answer all of them "ok" in
// one status update. It stops when a poll comes back empty, and prints
// "<files> files in <seconds> s: <rate> files/s, <cpu µs> CPU µs/file".

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "transfer/records.h"
#include "util/fields_json.h"

namespace {

using validator::transfer::ApiFilter;
using validator::transfer::ApiResponse;
using validator::transfer::FileTransferStatistics;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Ceiling of poll-and-update through a transfer server"};
  std::string url;
  int64_t limit = 25;
  int clients = 2;
  app.add_option("--url", url, "Base URL of the transfer server")->required();
  app.add_option("--limit", limit, "Files per poll, and so per update");
  app.add_option("--clients", clients, "Clients polling at the same time");
  CLI11_PARSE(app, argc, argv);

  ApiFilter filter;
  filter.Validation.ValidatorId = "ceiling";
  filter.FileTransferFilter.FileStatuses = {"to_be_validated"};
  filter.FileTransferFilter.MaxResults = limit;
  const std::string pollBody = validator::fields::EncodeJson(filter);
  const validator::http::Headers headers{{"Content-Type", "application/json"},
                                         {"Accept", "application/json"}};

  std::atomic<int64_t> files{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = CpuSeconds();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      validator::http::Client client(validator::http::ClientOptions{});
      for (;;) {
        auto polled = client.Post(url + "/services/rest/transfers/v1/files/stats", pollBody, headers);
        if (!polled.ok() || polled->status != 200) {
          failed = true;
          return;
        }
        auto answer = validator::fields::DecodeJson<ApiResponse>(polled->body);
        if (!answer.ok()) {
          failed = true;
          return;
        }
        auto& records = answer->FileTransferStatisticsResult.FileTransferStatistics;
        if (records.empty()) return;
        FileTransferStatistics update;
        update.ValidatorId = "ceiling";
        for (auto& r : records) {
          validator::transfer::FileTransferStatistic verdict;
          verdict.FileId = r.FileId;
          verdict.SessionUuid = r.SessionUuid;
          verdict.BytesProcessed = r.Size;
          verdict.Status = "ok";
          update.Files.push_back(std::move(verdict));
        }
        auto sent = client.Put(url + "/services/rest/transfers/v1/files",
                               validator::fields::EncodeJson(update), headers);
        if (!sent.ok() || sent->status != 200) {
          failed = true;
          return;
        }
        files += static_cast<int64_t>(records.size());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuStart;
  if (failed) std::fprintf(stderr, "transfer_ceiling: a request failed\n");
  const int64_t n = files.load();
  std::printf("%lld files in %.2f s: %.0f files/s, %.1f CPU us/file\n", static_cast<long long>(n), seconds,
              n / seconds, n > 0 ? cpu * 1e6 / n : 0.0);
  return failed ? 1 : 0;
}
