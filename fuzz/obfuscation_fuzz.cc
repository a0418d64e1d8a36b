// The obfuscated password of a server file: hex text decoded and
// deobfuscated with a key. The first byte splits the input: that many bytes
// of key, then the obfuscated text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/json_oracle.h"
#include "obfuscation/obfuscation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace validator;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view key = rest.substr(0, data[0]);
  const std::string_view text = rest.substr(key.size());
  (void)obfuscation::IsHex(text);
  (void)obfuscation::HexToString(text);
  if (key.empty()) return 0;  // the key is a decoded UUID, never empty
  (void)obfuscation::DeobfuscatePassword(text, key);
  // What is obfuscated comes back.
  if (obfuscation::DeobfuscatePassword(obfuscation::ObfuscatePassword(text, key), key) != text) {
    fuzz::Fail("a password does not survive obfuscation", text);
  }
  return 0;
}
