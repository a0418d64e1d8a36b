/*
 * Runs UrlPath over a table of URL references, comparing the decoded path or, where the expected
 * path is null, requiring an error. The cases cover full URLs, bare paths, empty text and
 * malformed escapes, hosts, ports and schemes.
 */
#include "script/url_path.h"

#include <gtest/gtest.h>

#include <string>

namespace validator::script {
namespace {

TEST(UrlPathTest, PathOfAReference) {
  struct Case {
    const char* url;
    const char* path;  // nullptr: does not parse
  } cases[] = {
      {"http://host/a/b.txt?q=1#frag", "/a/b.txt"},
      {"https://user:pw@host:8443/x%20y/%C3%A9", "/x y/\xC3\xA9"},
      {"http://[::1]:80/v6", "/v6"},
      {"http://host", ""},
      {"http://host?x", ""},
      {"file:///tmp/a%2Fb", "/tmp/a/b"},
      {"mailto:someone@example.com", "someone@example.com"},
      {"//host/p", "/p"},
      {"/plain/path with blanks", "/plain/path with blanks"},
      {"relative/x?y", "relative/x"},
      {"./a:b", "./a:b"},
      {"", ""},
      {"a+b%2B", "a+b+"},
      {"http://h/%zz", nullptr},
      {"http://h/%4", nullptr},
      {"http://h%zz/", nullptr},
      {"http://host:port/", nullptr},
      {"http://[::1/", nullptr},
      {":nothing", nullptr},
      {"1a:b", nullptr},
      {"http://h/\x01", nullptr},
      {"http://h/a\tb", nullptr},
  };
  for (const auto& c : cases) {
    Result<std::string> got = UrlPath(c.url);
    if (c.path == nullptr) {
      EXPECT_FALSE(got.ok()) << c.url;
    } else {
      // ASSERT leaves the test here, since the next line dereferences the result and needs a
      // value; the EXPECT checks let later cases run.
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().Message();
      EXPECT_EQ(*got, c.path) << c.url;
    }
  }
}

}  // namespace
}  // namespace validator::script
