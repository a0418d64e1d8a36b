// What every fake serves besides its protocol: the debug endpoints, faults
// switched while it runs, and held answers that ClearFaults and Stop release.

#include "fakes/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fakes/fake_package_server.h"
#include "fakes/fake_transfer_server.h"

namespace validator::fakes {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One fake of each kind, with what a test needs to ask each for its
// protocol's first endpoint.
struct Kind {
  const char* name;
  std::function<std::unique_ptr<FakeServer>()> make;
  std::string endpoint;  // the name /debug/fault takes
  std::string fault;     // a fault of status 503 on it
  std::string method;    // of a request on that endpoint
  std::string path;
  std::string counter;   // of /debug/status: the requests on that endpoint
};

std::vector<Kind> Kinds() {
  return {
      {"transfer", [] { return std::make_unique<FakeTransferServer>(); }, "poll", "status:503", "POST", kPollPath,
       "poll_requests"},
      {"package", [] { return std::make_unique<FakePackageServer>(FakePackageServerOptions{}); }, "listing",
       "json:503", "POST", kDropwellFilesPath, "listings"},
  };
}

httplib::Result Send(const FakeServer& server, const std::string& method, const std::string& path,
                     std::chrono::seconds timeout = 30s) {
  httplib::Client client("127.0.0.1", server.Port());
  client.set_read_timeout(timeout);
  if (method == "GET") return client.Get(path);
  return client.Post(path, "{}", "application/json");
}

TEST(FakeServer, FaultsAreSwitchedAndClearedThroughTheDebugEndpoint) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<FakeServer> server = k.make();
    ASSERT_FALSE(server->Start());
    struct Case {
      std::string query;
      int status;       // of the POST /debug/fault
      int nextRequest;  // status of the next request on the endpoint (0: not 503)
    } cases[] = {
        {"endpoint=" + k.endpoint + "&fault=" + k.fault, 200, 503},
        {"endpoint=" + k.endpoint + "&fault=none", 200, 0},
        {"endpoint=nowhere&fault=" + k.fault, 400, 0},
        {"endpoint=" + k.endpoint + "&fault=unheard-of", 400, 0},
        {"endpoint=" + k.endpoint + "&fault=slow:fast", 400, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query);
      httplib::Result set = Send(*server, "POST", "/debug/fault?" + c.query);
      ASSERT_TRUE(set);
      EXPECT_EQ(set->status, c.status);
      httplib::Result next = Send(*server, k.method, k.path);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status == 503, c.nextRequest == 503) << next->status;
    }
    httplib::Result status = Send(*server, "GET", "/debug/status");
    ASSERT_TRUE(status);
    const nlohmann::json body = nlohmann::json::parse(status->body);
    EXPECT_EQ(body.value("files", -1), 0);
    EXPECT_TRUE(body.value("all_judged", false));
    EXPECT_EQ(body.value("faults_served", -1), 1);
    EXPECT_EQ(Send(*server, "GET", "/debug/verdicts")->status, 200);
  }
}

// A silent answer waits until the faults are cleared (then it is served as
// usual) or the server stops (then it is refused with 503), never longer.
TEST(FakeServer, ASilentAnswerIsReleasedByClearFaultsAndByStop) {
  for (const Kind& k : Kinds()) {
    for (bool byStop : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (byStop ? ", stop" : ", clear"));
      std::unique_ptr<FakeServer> server = k.make();
      ASSERT_FALSE(server->Start());
      ASSERT_FALSE(server->SwitchFault(k.endpoint + "=silent"));
      auto answer = std::async(std::launch::async, [&] {
        httplib::Result r = Send(*server, k.method, k.path);
        return r ? r->status : -1;
      });
      // Released only once the request is in.
      while (server->Status().value(k.counter, 0) < 1) std::this_thread::sleep_for(5ms);
      if (byStop) {
        server->Stop();
        EXPECT_EQ(answer.get(), 503);
      } else {
        server->ClearFaults();
        EXPECT_NE(answer.get(), 503);
      }
    }
  }
}

TEST(FakeServer, FaultTexts) {
  struct Case {
    const char* text;
    bool transfer;  // ParseFault takes it
    bool package;   // ParseDropwellFault takes it
  } cases[] = {
      {"silent", true, true},        {"slow:250", true, true},    {"status:500", true, false},
      {"redirect", true, false},     {"malformed", true, false},  {"json:500", false, true},
      {"html:502", false, true},     {"empty:204", false, true},  {"notoken", false, true},
      {"wrongtypes", false, true},   {"badrecord", false, true},  {"slow", false, false},
      {"status", false, false},      {"status:", false, false},   {"status:-1", false, false},
      {"silent:5", false, false},    {"", false, false},          {"status:99999999999", false, false},
      {"reset", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFault(c.text).has_value(), c.transfer);
    EXPECT_EQ(ParseDropwellFault(c.text).has_value(), c.package);
  }
  EXPECT_EQ(ParseFault("slow:250")->delay, 250ms);
  EXPECT_EQ(ParseDropwellFault("html:502")->status, 502);
}

// The transfer fake's own requests: a poll as a validator sends it and a
// status update with one verdict.
httplib::Result Poll(const FakeTransferServer& server, const std::string& validator) {
  httplib::Client client("127.0.0.1", server.Port());
  const nlohmann::json filter{{"validation", {{"validator_id", validator}}}};
  return client.Post(kPollPath, filter.dump(), "application/json");
}
httplib::Result Report(const FakeTransferServer& server, const std::string& validator, const std::string& file,
                       const std::string& status = "ok") {
  httplib::Client client("127.0.0.1", server.Port());
  const nlohmann::json body{{"validator_id", validator},
                            {"files", nlohmann::json::array({{{"file_id", file}, {"status", status}}})}};
  return client.Put(kUpdatePath, body.dump(), "application/json");
}

FakeTransferServerOptions WithLease(std::chrono::milliseconds lease) {
  FakeTransferServerOptions options;
  options.offerAgainAfter = lease;
  return options;
}

// A reset answer breaks the exchange for the client, although the server did
// what the request asked: the files were handed out, the verdict was taken.
TEST(FakeTransferServer, AResetComesAfterTheRequestTookEffect) {
  FakeTransferServer server;
  server.AddSynthetic(3);
  ASSERT_FALSE(server.Start());
  ASSERT_FALSE(server.SwitchFault("poll=reset"));
  ASSERT_FALSE(server.SwitchFault("update=reset"));
  httplib::Result polled = Poll(server, "v1");
  EXPECT_FALSE(polled);
  EXPECT_EQ(server.GetStats().filesHandedOut, 3u);
  EXPECT_FALSE(Report(server, "v1", "1"));
  EXPECT_EQ(server.GetStats().judged, 1u);
  server.ClearFaults();
  EXPECT_EQ(Poll(server, "v1")->status, 200);
}

// What a set of validators sharing the fake must never do is counted: a
// verdict from one that does not hold the file's lease, a final verdict for a
// file already judged, a file judged by two validators.
TEST(FakeTransferServer, CountsVerdictsOutsideTheLease) {
  FakeTransferServer server(WithLease(0ms));
  server.AddSynthetic(2);
  ASSERT_FALSE(server.Start());
  ASSERT_EQ(Poll(server, "a")->status, 200);  // both files leased to a
  ASSERT_EQ(Report(server, "a", "1")->status, 200);
  // Progress is no verdict, and does not hide one.
  ASSERT_EQ(Report(server, "a", "2", "validating")->status, 200);
  ASSERT_EQ(Report(server, "a", "1", "validating")->status, 200);
  EXPECT_EQ(server.Verdicts().at("1").status, "ok");
  FakeTransferServer::Stats s = server.GetStats();
  EXPECT_EQ(s.judged, 1u);
  EXPECT_EQ(s.verdictsWithoutLease + s.verdictsAfterFinal + s.judgedByTwo, 0u);

  ASSERT_EQ(Report(server, "a", "1")->status, 200);  // resent
  ASSERT_EQ(Report(server, "b", "1")->status, 200);  // by the other, without the lease
  ASSERT_EQ(Report(server, "b", "2", "to_be_validated")->status, 200);
  s = server.GetStats();
  EXPECT_EQ(s.verdictsAfterFinal, 2u);
  EXPECT_EQ(s.verdictsWithoutLease, 2u);
  EXPECT_EQ(s.judgedByTwo, 1u);
}

// A fake started from another's saved state goes on where it stopped: judged
// files stay judged and are not offered, a lease still runs, the counters
// and verdicts carry over.
TEST(FakeTransferServer, GoesOnFromASavedState) {
  nlohmann::json state;
  {
    FakeTransferServer first(WithLease(600s));
    first.AddSynthetic(4);
    ASSERT_FALSE(first.Start());
    httplib::Client client("127.0.0.1", first.Port());
    const nlohmann::json two{{"validation", {{"validator_id", "a"}}},
                             {"file_transfer_filter", {{"max_results", 2}}}};
    ASSERT_EQ(client.Post(kPollPath, two.dump(), "application/json")->status, 200);  // 1 and 2 leased
    ASSERT_EQ(Report(first, "a", "1", "refused")->status, 200);
    state = first.SaveState();
  }
  FakeTransferServer second(WithLease(600s));
  second.AddSynthetic(4);
  ASSERT_FALSE(second.LoadState(state));
  ASSERT_FALSE(second.Start());
  const FakeTransferServer::Stats s = second.GetStats();
  EXPECT_EQ(s.judged, 1u);
  EXPECT_EQ(s.verdictsReceived, 1u);
  EXPECT_EQ(s.filesHandedOut, 2u);
  EXPECT_EQ(second.Verdicts().at("1").status, "refused");

  httplib::Result polled = Poll(second, "b");
  ASSERT_EQ(polled->status, 200);
  const nlohmann::json answer = nlohmann::json::parse(polled->body);
  std::vector<std::string> offered;
  for (const auto& f : answer["file_transfer_statistics_result"]["file_transfer_statistics"]) {
    offered.push_back(f["file_id"]);
  }
  EXPECT_THAT(offered, ::testing::ElementsAre("3", "4"));
  ASSERT_EQ(Report(second, "a", "2")->status, 200);  // a still holds 2
  EXPECT_EQ(second.GetStats().verdictsWithoutLease, 0u);

  for (const nlohmann::json& bad : {nlohmann::json(), nlohmann::json{{"files", {{{"id", "9"}, {"state", "judged"}}}},
                                                                     {"verdicts", nlohmann::json::array()}}}) {
    FakeTransferServer other;
    other.AddSynthetic(4);
    EXPECT_TRUE(other.LoadState(bad)) << bad;
  }
}

// The package fake's own requests, with a bearer token: a listing, and a
// report of one verdict.
httplib::Result List(const FakePackageServer& server, const std::string& token, int limit) {
  httplib::Client client("127.0.0.1", server.Port());
  client.set_bearer_token_auth(token);
  return client.Post(std::string(kDropwellFilesPath) + "?limit=" + std::to_string(limit), "{}", "application/json");
}
httplib::Result ReportPackage(const FakePackageServer& server, const std::string& token, const std::string& file,
                              const std::string& status = "processing_completed") {
  httplib::Client client("127.0.0.1", server.Port());
  client.set_bearer_token_auth(token);
  const nlohmann::json body{{"files", nlohmann::json::array({{{"id", file}, {"status", status}}})}};
  return client.Put(kDropwellFilesPath, body.dump(), "application/json");
}
std::vector<std::string> ListedIds(const httplib::Result& listing) {
  std::vector<std::string> ids;
  if (!listing) return {"(no answer)"};
  const nlohmann::json body = nlohmann::json::parse(listing->body);
  for (const auto& f : body["files"]) ids.push_back(f["id"]);
  return ids;
}

FakePackageServerOptions PackageLease(std::chrono::milliseconds lease) {
  FakePackageServerOptions options;
  options.offerAgainAfter = lease;
  return options;
}

TEST(FakePackageServer, AResetComesAfterTheRequestTookEffect) {
  FakePackageServer server(PackageLease(600s));
  server.AddSynthetic(3);
  ASSERT_FALSE(server.Start());
  const std::string token = server.IssueToken();
  ASSERT_FALSE(server.SwitchFault("listing=reset"));
  ASSERT_FALSE(server.SwitchFault("report=reset"));
  EXPECT_FALSE(List(server, token, 2));
  EXPECT_EQ(server.GetStats().filesHandedOut, 2u);
  EXPECT_FALSE(ReportPackage(server, token, "f-1"));
  EXPECT_EQ(server.GetStats().judged, 1u);
  server.ClearFaults();
  EXPECT_THAT(ListedIds(List(server, token, 5)), ::testing::ElementsAre("f-3"));
}

// A package fake started from another's saved state goes on where it
// stopped, as the transfer fake does; the tokens of the first are unknown to
// it, and a final verdict for a judged file is counted.
TEST(FakePackageServer, GoesOnFromASavedState) {
  nlohmann::json state;
  std::string token;
  {
    FakePackageServer first(PackageLease(600s));
    first.AddSynthetic(4);
    ASSERT_FALSE(first.Start());
    token = first.IssueToken();
    ASSERT_EQ(List(first, token, 2)->status, 200);  // f-1 and f-2 handed out
    ASSERT_EQ(ReportPackage(first, token, "f-1", "processing_failed")->status, 200);
    state = first.SaveState();
  }
  FakePackageServer second(PackageLease(600s));
  second.AddSynthetic(4);
  ASSERT_FALSE(second.LoadState(state));
  ASSERT_FALSE(second.Start());
  FakePackageServer::Stats s = second.GetStats();
  EXPECT_EQ(s.judged, 1u);
  EXPECT_EQ(s.verdictsReceived, 1u);
  EXPECT_EQ(s.filesHandedOut, 2u);
  EXPECT_EQ(second.Verdicts().at("f-1").status, "processing_failed");

  EXPECT_EQ(List(second, token, 5)->status, 401);
  token = second.IssueToken();
  EXPECT_THAT(ListedIds(List(second, token, 5)), ::testing::ElementsAre("f-3", "f-4"));  // f-2 still out
  ASSERT_EQ(ReportPackage(second, token, "f-1")->status, 200);
  EXPECT_EQ(second.GetStats().verdictsAfterFinal, 1u);

  for (const nlohmann::json& bad : {nlohmann::json(), nlohmann::json{{"files", {{{"id", "f-9"}}}},
                                                                     {"verdicts", nlohmann::json::array()}}}) {
    FakePackageServer other(FakePackageServerOptions{});
    other.AddSynthetic(4);
    EXPECT_TRUE(other.LoadState(bad)) << bad;
  }
}

}  // namespace
}  // namespace validator::fakes
