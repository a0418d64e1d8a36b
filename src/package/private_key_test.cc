// Key files as sites make them: each is generated at run time by openssl or
// ssh-keygen, read by ParseRsaPrivateKey, and (when accepted) proven to be
// the right key by a signature that the tool's own public key verifies.

#include "package/private_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "package/assertion.h"
#include "package/testing/keys.h"
#include "util/testing/temp_dir.h"

namespace validator::package {
namespace {

using ::testing::HasSubstr;
using testing::Shell;

// One recipe for a key file and the answer ParseRsaPrivateKey must give to it.
struct KeyCase {
  const char* name;
  // Writes key.txt (and, for a usable key, pub.pem) in the current directory.
  const char* make;
  // A fragment of the message is enough: "key of type EC" matches "PKCS #8 key of type EC: an RSA
  // key is needed".
  const char* refusal;  // nullptr: accepted
};

// An accepted row must write pub.pem too, since the test checks a signature against it. ssh-keygen
// keeps its public key in a format of its own, so those rows convert it with -e -m PKCS8. The row
// cut short keeps the first five lines and the last one: the BEGIN and END lines are whole, and
// only the container between them ends early.
const KeyCase kKeyCases[] = {
    {"openssl genrsa -traditional (PKCS #1)",
     "openssl genrsa -traditional -out key.txt 2048 && openssl rsa -in key.txt -pubout -out pub.pem",
     nullptr},
    {"openssl genrsa (PKCS #8)",
     "openssl genrsa -out key.txt 2048 && openssl pkey -in key.txt -pubout -out pub.pem", nullptr},
    {"openssl genpkey RSA (PKCS #8)",
     "openssl genpkey -algorithm RSA -out key.txt && openssl pkey -in key.txt -pubout -out pub.pem", nullptr},
    {"text before the PEM block",
     "openssl genrsa -traditional -out k 2048 && { echo 'Bag Attributes'; cat k; } > key.txt && "
     "openssl rsa -in k -pubout -out pub.pem",
     nullptr},
    {"ssh-keygen RSA (OpenSSH container)",
     "ssh-keygen -q -t rsa -b 2048 -N '' -C 'site key' -f key.txt && ssh-keygen -e -m PKCS8 -f key.txt.pub > "
     "pub.pem",
     nullptr},
    {"ssh-keygen RSA -m PEM (PKCS #1)",
     "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f key.txt && ssh-keygen -e -m PKCS8 -f key.txt.pub > "
     "pub.pem",
     nullptr},
    {"ssh-keygen RSA with a pass phrase", "ssh-keygen -q -t rsa -b 2048 -N 'secret words' -f key.txt",
     "encrypted OpenSSH key"},
    {"ssh-keygen Ed25519", "ssh-keygen -q -t ed25519 -N '' -f key.txt", "OpenSSH key of type ssh-ed25519"},
    {"ssh-keygen ECDSA", "ssh-keygen -q -t ecdsa -N '' -f key.txt",
     "OpenSSH key of type ecdsa-sha2-nistp256"},
    {"openssl genrsa with a pass phrase (legacy PEM)",
     "openssl genrsa -traditional -aes128 -passout pass:secret -out key.txt 2048", "encrypted PEM key"},
    {"openssl genrsa with a pass phrase (PKCS #8)",
     "openssl genrsa -aes128 -passout pass:secret -out key.txt 2048", "encrypted PKCS #8 key"},
    {"openssl ecparam (SEC 1)", "openssl ecparam -genkey -name prime256v1 -noout -out key.txt",
     "EC private key: an RSA key is needed"},
    {"openssl genpkey EC (PKCS #8)",
     "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.txt", "key of type EC"},
    {"openssl genpkey Ed25519", "openssl genpkey -algorithm ed25519 -out key.txt", "key of type ED25519"},
    {"openssl DSA (traditional)",
     "openssl dsaparam -genkey -noout -out d.pem 1024 && openssl pkey -in d.pem -traditional -out key.txt",
     "DSA private key: an RSA key is needed"},
    {"a public key", "openssl genrsa -out k 1024 && openssl pkey -in k -pubout -out key.txt",
     "PEM block \"PUBLIC KEY\" is not a private key"},
    {"an empty file", ": > key.txt", "no PEM block found"},
    {"plain text", "echo 'not a key' > key.txt", "no PEM block found"},
    {"OpenSSH container cut short",
     "ssh-keygen -q -t rsa -b 1024 -N '' -f k && { head -n 5 k; tail -n 1 k; } > key.txt", "truncated"},
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its output
// instead of the raw bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyFormats : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyFormats, AcceptsOnlyUnencryptedRsaKeys) {
  const KeyCase& c = GetParam();
  // A fresh directory for each case: the recipes share file names, and ssh-keygen asks before it
  // overwrites a file.
  validator::testing::TempDir dir;
  // Shell discards the tools' output, so the command itself is printed when it fails, for running
  // it by hand.
  ASSERT_TRUE(Shell(dir.path(), c.make)) << c.make;
  const std::string text = validator::testing::ReadFile(dir / "key.txt");

  Result<EvpPkey> key = ParseRsaPrivateKey(text);
  // A refused case ends in this branch; it has no key to sign with and no pub.pem to compare.
  if (c.refusal != nullptr) {
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_THAT(key.error().Message(), HasSubstr(c.refusal)) << c.name;
    return;
  }
  ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().Message();
  EXPECT_EQ(KeyTypeName(key->get()), "RSA");
  // Being an RSA key does not prove it is the one in the file, so the key signs something and the
  // public key made by the tool must verify it. VerifiesRs256 looks at the signature alone and not
  // at the claims, so fixed values do here.
  Result<std::string> assertion =
      SignAssertion(key->get(), {"client-1", "client:client-1", 1700000000, "jti"});
  ASSERT_TRUE(assertion.ok()) << assertion.error().Message();
  EXPECT_TRUE(testing::VerifiesRs256(validator::testing::ReadFile(dir / "pub.pem"), *assertion)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Generated, KeyFormats, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                           // GoogleTest takes only letters, digits and underscores in a test name,
                           // so "openssl genrsa (PKCS #8)" becomes "openssl_genrsa__PKCS__8_". Two
                           // rows must not become equal this way, as the names have to be unique.
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             // The cast is needed because std::isalnum is undefined for a negative
                             // char.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// An Ed25519 key serves here because its refusal names the key type, which the parser learns only
// by reading inside the container.
TEST(OpenSshContainer, RefusalsNeverQuoteTheKey) {
  validator::testing::TempDir dir;
  ASSERT_TRUE(Shell(dir.path(), "ssh-keygen -q -t ed25519 -N '' -f key.txt"));
  const std::string text = validator::testing::ReadFile(dir / "key.txt");
  Result<EvpPkey> key = ParseRsaPrivateKey(text);
  // Stops the test if the key was accepted, since there would be no error to read below.
  ASSERT_FALSE(key.ok());
  // Not one line of the base64 body shows up in the message.
  const std::size_t bodyStart = text.find('\n') + 1;
  EXPECT_EQ(key.error().Message().find(text.substr(bodyStart, 20)), std::string::npos)
      << key.error().Message();
}

}  // namespace
}  // namespace validator::package
