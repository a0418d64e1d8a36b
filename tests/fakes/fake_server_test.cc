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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFault(c.text).has_value(), c.transfer);
    EXPECT_EQ(ParseDropwellFault(c.text).has_value(), c.package);
  }
  EXPECT_EQ(ParseFault("slow:250")->delay, 250ms);
  EXPECT_EQ(ParseDropwellFault("html:502")->status, 502);
}

}  // namespace
}  // namespace validator::fakes
