// url_path: the path of a URL in any text, percent-decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/json_oracle.h"
#include "script/url_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace validator;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<std::string> path = script::UrlPath(text);
  // Decoding only shortens: every escape takes three bytes for one.
  if (path.ok() && path.value().size() > text.size()) fuzz::Fail("the decoded path is longer than the text", text);
  return 0;
}
