/*
 * Checks the assertion from its parts up to the whole: the encoding, the random identifier, the
 * signed form for fixed claims, and the path from a configured key file. The fixture makes an RSA
 * key pair in a temporary directory for each test, so the private half signs and the public half
 * verifies. Fixed claims allow an exact comparison of the text, while the test that uses the clock
 * can only compare times with each other.
 */
#include "package/assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "package/private_key.h"
#include "package/testing/keys.h"
#include "util/testing/temp_dir.h"

namespace validator::package {
namespace {

using testing::FromBase64Url;
using ::testing::HasSubstr;

// The inputs cover each possible remainder of a division by three. The last two aim at the special
// letters: fb ff splits into 62, 63 and 60, which gives "-_8".
TEST(Base64Url, NoPaddingAndTheUrlAlphabet) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"},
      {"\xff\xfe\xfd", "__79"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Url(c.in), c.out) << c.in;
    // Decoding the expected text also checks the helper that later tests rely on.
    EXPECT_EQ(FromBase64Url(c.out), c.in) << c.out;
  }
}

TEST(NewUuidV4, CanonicalVersion4FormAndFreshEachTime) {
  // The third group must begin with the version digit 4 and the fourth with 8, 9, a or b, which
  // are the bits NewUuidV4 forces.
  static const std::regex kForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Result<std::string> id = NewUuidV4();
    ASSERT_TRUE(id.ok()) << id.error().Message();
    ASSERT_TRUE(std::regex_match(*id, kForm)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so a single repeated id would make it smaller than the number of
  // rounds.
  EXPECT_EQ(seen.size(), 1000u);
}

class AssertionTest : public ::testing::Test {
 protected:
  // Writes client.pem and client.pub.pem. The assertion stops a test at once if no key could be
  // made.
  void SetUp() override { ASSERT_TRUE(testing::MakeRsaKeyPair(dir_.path(), "client")); }

  // Fills the two settings that GetAssertion reads and leaves the others at their defaults.
  config::Config ConfigWithKey(const std::string& keyFile) {
    config::Config c;
    c.DropwellAPIClientID = "client-7";
    c.DropwellAPIClientPrivateKeyFile = keyFile;
    return c;
  }

  validator::testing::TempDir dir_;
};

TEST_F(AssertionTest, CompactFormWithMembersInOrderAndAVerifyingSignature) {
  Result<EvpPkey> key = ParseRsaPrivateKey(validator::testing::ReadFile(dir_ / "client.pem"));
  ASSERT_TRUE(key.ok());
  // A client id with characters that the wire form escapes.
  Result<std::string> jwt = SignAssertion(key->get(), {"a<b>&c", "client:a<b>&c", 1700000000, "jti-1"});
  ASSERT_TRUE(jwt.ok()) << jwt.error().Message();

  const std::size_t dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
  // The first and last dot differ only if there are at least two, so header, claims and signature
  // can be cut apart.
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(jwt->find('='), std::string::npos);
  EXPECT_EQ(FromBase64Url(jwt->substr(0, dot1)), R"({"alg":"RS256","typ":"JWT"})");
  // Order and escapes are compared as text, since parsing would lose both. The expiry is
  // 1700000000 plus 300.
  EXPECT_EQ(FromBase64Url(jwt->substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"aud":"a\u003cb\u003e\u0026c","exp":1700000300,"jti":"jti-1","iat":1700000000,)"
            R"("iss":"a\u003cb\u003e\u0026c","sub":"client:a\u003cb\u003e\u0026c"})");
  const std::string publicPem = validator::testing::ReadFile(dir_ / "client.pub.pem");
  EXPECT_TRUE(testing::VerifiesRs256(publicPem, *jwt));

  // A changed claim no longer verifies.
  std::string forged = *jwt;
  // Changes the fifth character of the claims part. Choosing between A and B makes sure that the
  // new character differs from the old one.
  forged[dot1 + 5] = forged[dot1 + 5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(testing::VerifiesRs256(publicPem, forged));
}

TEST_F(AssertionTest, FromTheConfiguredKeyFileIssuedNowForFiveMinutes) {
  // Taken before the call and cut to whole seconds like the claim itself, so the issue time can be
  // equal but not earlier.
  const int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  Result<std::string> jwt = GetAssertion(ConfigWithKey(dir_ / "client.pem"), "client:client-7");
  ASSERT_TRUE(jwt.ok()) << jwt.error().Message();
  EXPECT_TRUE(testing::VerifiesRs256(validator::testing::ReadFile(dir_ / "client.pub.pem"), *jwt));

  const std::size_t dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
  nlohmann::json claims = nlohmann::json::parse(FromBase64Url(jwt->substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(claims["aud"], "client-7");
  EXPECT_EQ(claims["iss"], "client-7");
  EXPECT_EQ(claims["sub"], "client:client-7");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 300);
  EXPECT_GE(claims["iat"].get<int64_t>(), before);
  // No start of validity is claimed.
  EXPECT_FALSE(claims.contains("nbf"));
}

TEST_F(AssertionTest, KeyFilesThatHoldNoKeyToSignWith) {
  // A private key of the wrong kind: it can be read, but it is not RSA. The public key file below
  // is the opposite case, RSA without the private half.
  ASSERT_TRUE(testing::Shell(dir_.path(), "openssl ecparam -genkey -name prime256v1 -noout -out ec.pem"));
  const struct {
    std::string keyFile;
    // A missing file already fails at open, while a directory can be opened and fails only at
    // read, hence the different texts.
    std::string firstLine;  // logged before the error comes back
  } cases[] = {
      {dir_ / "missing.pem", "path error: open " + (dir_ / "missing.pem")},
      {"", "path error: read "},  // the working directory itself
      {dir_ / "ec.pem", ""},
      {dir_ / "client.pub.pem", ""},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so a line logged for an earlier file cannot satisfy this check.
    log::CaptureForTesting capture;
    Result<std::string> assertion = GetAssertion(ConfigWithKey(c.keyFile), "client:client-7");
    ASSERT_FALSE(assertion.ok()) << c.keyFile;
    EXPECT_THAT(assertion.error().Message(), ::testing::StartsWith("Provided key is in the incorrect format!"))
        << c.keyFile;
    EXPECT_THAT(capture.Text(), HasSubstr(c.firstLine)) << c.keyFile;
  }
}

}  // namespace
}  // namespace validator::package
