/*
 * Checks how verdicts are put on the wire and how the package client behaves against a fake
 * package server. The first tests call plain functions for report entries, compact JSON and path
 * escaping, and need no server. The others go through the fixture, which builds a new DropwellAPI
 * from the current configuration whenever Api() is called, so a test changes config_ first and
 * calls afterwards. The token cache belongs to the fixture and outlives those objects, so a token
 * fetched by one call serves the next. Injected faults shape the server's answers, and its
 * counters and recorded requests show what really arrived.
 */
#include "package/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_package_server.h"
#include "log/log.h"
#include "package/testing/fake_server_test.h"
#include "package/testing/keys.h"
#include "package/wire_text.h"
#include "util/testing/temp_dir.h"

namespace validator::package {
namespace {

using fakes::DropwellEndpoint;
using fakes::DropwellFault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets just the four fields that differ between the cases. Message and description sit side by
// side with the same type, so swapped arguments would still compile.
DropwellFileTransferStatistic Verdict(std::string id, std::string status, std::string message,
                                      std::string description) {
  DropwellFileTransferStatistic r;
  r.FileId = std::move(id);
  r.Status = std::move(status);
  r.Message = std::move(message);
  r.ErrorDescription = std::move(description);
  return r;
}

// A completed record takes its text from Message, a failed one from ErrorDescription; the word
// "ignored" stands in the field that must not be used. The status is matched exactly and with
// case, so "Error" gives no entry while "error" does.
TEST(ReportEntry, TheTwoOutcomesTheServerKnows) {
  const struct {
    DropwellFileTransferStatistic record;
    std::optional<Response> entry;
  } cases[] = {
      {Verdict("f1", "completed", "all clean", "ignored"),
       Response{"f1", "processing_completed", "all clean"}},
      {Verdict("f2", "error", "ignored", "Message: virus found"),
       Response{"f2", "processing_failed", "Message: virus found"}},
      // Progress and words meant for other servers are no outcome.
      {Verdict("f3", "validating", "", ""), std::nullopt},
      {Verdict("f4", "ok", "", ""), std::nullopt},
      {Verdict("f5", "Error", "", "x"), std::nullopt},
      {Verdict("f6", "", "", ""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportEntry(c.record), c.entry) << c.record.Status;
}

TEST(ReportBody, CompactWithHtmlCharactersEscaped) {
  FileWrapper body{{Response{"f<1>", "processing_failed", "Message: a & b <script>"},
                    Response{"f2", "processing_completed", ""}}};
  EXPECT_EQ(CompactJson(body),
            R"({"files":[{"id":"f\u003c1\u003e","status":"processing_failed","message":"Message: a \u0026 b )"
            R"(\u003cscript\u003e"},{"id":"f2","status":"processing_completed","message":""}]})");
}

// The body is written straight from the records; text that is not UTF-8 goes
// through the JSON value instead. Both ways give the same text.
TEST(ReportBody, SameTextEitherWay) {
  const struct {
    const char* name;
    std::string message;
    const char* json;  // the message as written
  } cases[] = {
      {"plain", "all clean", R"("all clean")"},
      {"quotes and backslashes", "a \"b\" \\c", R"("a \"b\" \\c")"},
      {"controls", "a\tb\nc\x01\x7f", "\"a\\tb\\nc\\u0001\x7f\""},
      {"not ASCII", "caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
      {"HTML", "<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"not UTF-8", "bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& c : cases) {
    const FileWrapper body{{Response{"f1", "processing_completed", c.message}}};
    const std::string expected =
        std::string(R"({"files":[{"id":"f1","status":"processing_completed","message":)") + c.json + "}]}";
    EXPECT_EQ(CompactJson(body), expected) << c.name;
    // Takes the slower path on purpose by building the JSON value first, so a change to one writer
    // that the other lacks shows up here.
    EXPECT_EQ(CompactJson(fields::ToJsonValue(body)), expected) << c.name;
  }
}

// Escaping works byte by byte: letters, digits and -, _, ., ~ stay, and the two bytes of an
// accented e become %C3%A9. The percent sign is escaped as well, so "50%" turns into "50%25" and
// decodes back to the same id.
TEST(EscapePathSegment, OneSegmentWhateverTheId) {
  const struct {
    const char* id;
    const char* escaped;
  } cases[] = {
      {"pkg-1_a.b~c", "pkg-1_a.b~c"},
      {"a/b?c", "a%2Fb%3Fc"},
      {"a#b", "a%23b"},
      {"50%", "50%25"},
      {"a b", "a%20b"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.id), c.escaped) << c.id;
}

// The calls against the fake package server, with a token cache of their
// own that signs with a freshly made key.
class DropwellApiTest : public testing::FakePackageServerTest {
 protected:
  // Each call makes a new object with its own HTTP client, so connections are not kept from one
  // Api() to the next. Only the token cache is shared.
  DropwellAPI Api() { return DropwellAPI(config_, tokens_); }

  // Must live as long as the objects that Api() returns, since they work with this cache.
  DropwellClient tokens_;
};

// A limit of 0 counts as not set and is sent as 25. Other values go out unchanged, even the
// negative one, so -3 is left for the server to judge.
TEST_F(DropwellApiTest, ListingLimit) {
  for (int64_t limit : {0, 100, -3}) {
    config_.FileQueueLimit = limit;
    ASSERT_TRUE(Api().PostFileProcessing().ok());
  }
  EXPECT_THAT(server_->ListingTargets(), ElementsAre(std::string(fakes::kDropwellFilesPath) + "?limit=25",
                                                     std::string(fakes::kDropwellFilesPath) + "?limit=100",
                                                     std::string(fakes::kDropwellFilesPath) + "?limit=-3"));
}

// Listings and reports keep their connection; a server that went away and
// came back on the same port (a restart, which also forgot the token) is
// reached on a new one.
TEST_F(DropwellApiTest, KeptConnectionOutlivesAServerRestart) {
  // One object serves the whole test, because the kept connection belongs to its client; calling
  // Api() again would hide what is tested.
  const DropwellAPI api = Api();
  server_->AddFile({"f1", "/in/a.txt", "a.txt", "s-1", "pkg-1", 10});
  ASSERT_TRUE(api.PostFileProcessing().ok());
  EXPECT_EQ(api.PutFileProcessing({Response{"f1", "processing_completed", ""}}).status, 200);

  fakes::FakePackageServerOptions options;
  // Read while the old server still exists; its port is needed after it is gone.
  options.port = server_->Port();
  options.clientId = "client-7";
  // The new server gets the same client id and public key, so assertions signed with the fixture's
  // key still verify and a new token can be issued.
  options.publicKeyPem = validator::testing::ReadFile(*keys_ / "client.pub.pem");
  // The old server goes first, which frees the port before the new one asks for it.
  server_.reset();
  server_ = std::make_unique<fakes::FakePackageServer>(options);
  // A false result means that the server started.
  ASSERT_FALSE(server_->Start());
  server_->AddFile({"f2", "/in/b.txt", "b.txt", "s-2", "pkg-1", 20});

  // Two things have to be overcome in this one call: the connection is dead, and the cached token
  // is unknown to the new server.
  Result<Listing> listing = api.PostFileProcessing();
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  ASSERT_EQ(listing->frame.DropwellFileTransferStatistics.size(), 1u);
  EXPECT_EQ(listing->frame.DropwellFileTransferStatistics[0].FileId, "f2");
  const ReportOutcome report = api.PutFileProcessing({Response{"f2", "processing_completed", ""}});
  EXPECT_EQ(report.status, 200) << report.error.Message();
  // The new server starts with no verdicts, so the report for f1 is not counted here.
  EXPECT_EQ(server_->Verdicts().size(), 1u);
}

// The order of AddFile is the order of the listing. The status "to_be_processed" is not passed to
// AddFile; it comes from the server.
TEST_F(DropwellApiTest, ListingDecodesTheFilesInOrder) {
  server_->AddFile({"f1", "/in/a.txt", "a.txt", "s-1", "pkg-1", 10});
  server_->AddFile({"f2", "/in/b.txt", "b.txt", "s-2", "pkg-1", 20});
  Result<Listing> listing = Api().PostFileProcessing();
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  ASSERT_EQ(listing->frame.DropwellFileTransferStatistics.size(), 2u);
  const DropwellFileTransferStatistic& first = listing->frame.DropwellFileTransferStatistics[0];
  EXPECT_EQ(first.FileId, "f1");
  EXPECT_EQ(first.Path, "/in/a.txt");
  EXPECT_EQ(first.FileName, "a.txt");
  EXPECT_EQ(first.PackageId, "pkg-1");
  EXPECT_EQ(first.Size, 10);
  EXPECT_EQ(first.Status, "to_be_processed");
  EXPECT_EQ(listing->frame.DropwellFileTransferStatistics[1].FileId, "f2");
}

TEST_F(DropwellApiTest, ListingOutcomes) {
  server_->AddFile({"f1", "/in/a.txt", "a.txt", "s-1", "pkg-1", 10});
  server_->AddFile({"f2", "/in/b.txt", "b.txt", "s-2", "pkg-1", 20});
  // Every error status is a failed listing, whatever its body; one record
  // that does not decode costs only itself.
  const struct {
    // The first three cases fail on their status and the message is the status line. The next two
    // have a success status and fail while decoding: the wrong types are reported with the
    // member's name, and a 204 has no text to parse.
    const char* name;
    DropwellFault fault;
    std::string error;            // empty: a listing
    std::vector<std::string> ids;  // of the listing
    std::size_t skipped = 0;
  } cases[] = {
      {"403 with a JSON object", DropwellFault::Json(403), "403 Forbidden", {}},
      {"500 with a JSON object", DropwellFault::Json(500), "500 Internal Server Error", {}},
      {"502 with an HTML page", DropwellFault::Html(502), "502 Bad Gateway", {}},
      {"a frame of the wrong types", DropwellFault::WrongTypes(), "total_count", {}},
      {"204 without a body", DropwellFault::Empty(204), "parse", {}},
      {"one bad record among good ones", DropwellFault::BadRecord(), "", {"f1", "f2"}, 1},
  };
  for (const auto& c : cases) {
    server_->InjectFault(DropwellEndpoint::kListing, c.fault);
    Result<Listing> listing = Api().PostFileProcessing();
    EXPECT_EQ(listing.ok(), c.error.empty()) << c.name;
    if (!listing.ok()) {
      EXPECT_THAT(listing.error().Message(), HasSubstr(c.error)) << c.name;
      // A failed result holds no listing, so the checks below must not run for it.
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& f : listing->frame.DropwellFileTransferStatistics) ids.push_back(f.FileId);
    EXPECT_EQ(ids, c.ids) << c.name;
    // Stops the test on a wrong count, so that reading skipped[0] below stays in range.
    ASSERT_EQ(listing->skipped.size(), c.skipped) << c.name;
    if (c.skipped > 0) {
      // A skipped record is still reported by its place and its file id, so that it can be traced.
      EXPECT_EQ(listing->skipped[0].position, 1u) << c.name;
      EXPECT_EQ(listing->skipped[0].fileId, "bad-1") << c.name;
    }
  }
}

// The first listing fetches token one. After the revocation the next listing is refused once,
// fetches token two and is repeated, which makes one unauthorized answer and two issued tokens.
// The caller sees only the successful result.
TEST_F(DropwellApiTest, ARevokedTokenIsReplacedOnceAndTheCallRepeatedOnce) {
  ASSERT_TRUE(Api().PostFileProcessing().ok());
  server_->RevokeTokens();
  server_->AddFile({"f1", "/in/a.txt", "a.txt", "s-1", "pkg-1", 10});
  Result<Listing> listing = Api().PostFileProcessing();
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_EQ(listing->frame.DropwellFileTransferStatistics.size(), 1u);
  EXPECT_EQ(server_->GetStats().unauthorized, 1u);
  EXPECT_EQ(server_->GetStats().tokensIssued, 2u);
  // The new token serves from then on.
  ASSERT_TRUE(Api().PostFileProcessing().ok());
  EXPECT_EQ(server_->GetStats().tokensIssued, 2u);
}

// A token answer without the access token is not an error by itself. The listing is sent, refused
// with one unauthorized answer, and then follows the same path as a revoked token: a second token
// request, now answered properly, and one repeat.
TEST_F(DropwellApiTest, ATokenWithoutAccessTokenSendsAnEmptyBearerAndIsReplacedOnItsRefusal) {
  server_->InjectFault(DropwellEndpoint::kToken, DropwellFault::NoToken());
  Result<Listing> listing = Api().PostFileProcessing();
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_EQ(server_->GetStats().unauthorized, 1u);
  EXPECT_EQ(server_->GetStats().tokenRequests, 2u);
}

// The outcome keeps apart three things: the HTTP status, an error object the server sent as JSON,
// and a failure to get or decode an answer. A 422 with JSON therefore sets serverError and leaves
// error unset, while a 200 with an empty body does the reverse.
TEST_F(DropwellApiTest, ReportOutcomes) {
  server_->AddFile({"f1", "/in/a.txt", "a.txt", "s-1", "pkg-1", 10});
  const std::vector<Response> entries = {{"f1", "processing_failed", "Message: <virus> & co"}};
  const struct {
    const char* name;
    std::optional<DropwellFault> fault;
    long status;
    bool serverError;
    bool error;
  } cases[] = {
      {"accepted", std::nullopt, 200, false, false},
      {"500 with JSON", DropwellFault::Json(500), 500, true, false},
      {"422 with JSON", DropwellFault::Json(422), 422, true, false},
      {"200 with an empty body", DropwellFault::Empty(200), 200, false, true},
      {"204", DropwellFault::Empty(204), 204, false, true},
      {"502 with HTML", DropwellFault::Html(502), 502, false, true},
  };
  for (const auto& c : cases) {
    // Without a fault the server handles the report normally, which only the first case does.
    if (c.fault) server_->InjectFault(DropwellEndpoint::kReport, *c.fault);
    ReportOutcome outcome = Api().PutFileProcessing(entries);
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.serverError.has_value(), c.serverError) << c.name;
    EXPECT_EQ(static_cast<bool>(outcome.error), c.error) << c.name << ": " << outcome.error.Message();
  }
  // Six reports were sent, but only the accepted one is recorded; the faulted ones leave nothing
  // behind.
  ASSERT_EQ(server_->Reports().size(), 1u);
  EXPECT_EQ(server_->Verdicts().at("f1").message, "Message: <virus> & co");

  // Nothing is expected to listen on this port, so no HTTP answer exists and the status stays 0.
  config_.DropwellURL = "http://127.0.0.1:1";
  ReportOutcome down = Api().PutFileProcessing(entries);
  EXPECT_EQ(down.status, 0);
  EXPECT_TRUE(down.error);
}

// The id "a/b?c" must travel as "a%2Fb%3Fc"; unescaped, the slash would start another segment and
// the question mark a query.
TEST_F(DropwellApiTest, PackageIdsTravelAsOneEscapedSegment) {
  for (const char* id : {"pkg-1", "a/b?c", "x#y", "100%", "two words"}) {
    // The null metadata and the additional member check that neither stops the decoding.
    server_->AddPackage(id, {{"id", id}, {"title", "T"}, {"metadata", nullptr}, {"extra", 1}});
    Result<PackageDetails> details = Api().GetPackageDetails(id);
    ASSERT_TRUE(details.ok()) << id << ": " << details.error().Message();
    EXPECT_EQ(details->ID, id);
    EXPECT_TRUE(details->Metadata.is_null());
    // The server's decoded id and the raw target are both compared, so a wrong escape cannot be
    // hidden by a matching wrong decode.
    EXPECT_EQ(server_->PackageRequests().back().packageId, id);
    EXPECT_EQ(server_->PackageRequests().back().target,
              std::string(fakes::kDropwellPackagesPath) + EscapePathSegment(id));
  }
}

TEST_F(DropwellApiTest, PackageFailuresAreErrors) {
  // An error status fails, whatever its body: an unknown package is no
  // package without metadata.
  Result<PackageDetails> unknown = Api().GetPackageDetails("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "404 Not Found");

  server_->InjectFault(DropwellEndpoint::kPackage, DropwellFault::Html(502));
  Result<PackageDetails> html = Api().GetPackageDetails("pkg-1");
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().Message(), "502 Bad Gateway");

  // A 200 whose body does not decode is logged at info level.
  log::CaptureForTesting capture(log::Level::kInfo);
  // The status check lets this answer through, so the failure comes from decoding the HTML.
  server_->InjectFault(DropwellEndpoint::kPackage, DropwellFault::Html(200));
  EXPECT_FALSE(Api().GetPackageDetails("pkg-1").ok());
  EXPECT_THAT(capture.Text(), HasSubstr("level=info"));

  config_.DropwellURL = "http://127.0.0.1:1";
  EXPECT_FALSE(Api().GetPackageDetails("pkg-1").ok());
}

// The space in the host makes the URL invalid. The counter proves that the URL is checked before a
// token is requested.
TEST_F(DropwellApiTest, AMalformedUrlFailsBeforeAnyToken) {
  config_.DropwellURL = "http://bad host:1";
  EXPECT_FALSE(Api().PostFileProcessing().ok());
  EXPECT_EQ(server_->GetStats().tokenRequests, 0u);
}

TEST_F(DropwellApiTest, NoLogLineShowsTheTokenOrTheAssertion) {
  // Captures from debug level on, so that the most detailed lines are searched too.
  log::CaptureForTesting capture(log::Level::kDebug);
  server_->AddFile({"f1", "/in/a.txt", "a.txt", "s-1", "pkg-1", 10});
  ASSERT_TRUE(Api().PostFileProcessing().ok());
  Api().PutFileProcessing({{"f1", "processing_completed", ""}});
  // Asks the cache that the two calls used, so this is the token they sent.
  const std::string token = (*tokens_.Token(config_))->AccessToken;
  EXPECT_THAT(capture.Text(), Not(HasSubstr(token)));
  // The header's JSON begins with a brace and a quote, which Base64url turns into these letters.
  EXPECT_THAT(capture.Text(), Not(HasSubstr("eyJ")));  // the start of every assertion
  // Proves that the request body was logged, so the two checks above did not pass merely on an
  // empty log.
  EXPECT_THAT(capture.Text(), HasSubstr(R"(Buffered Bytes Sent: {\"files\")"));
}

}  // namespace
}  // namespace validator::package
