// The stored-time parser on arbitrary text: it never fails loudly, and what it reads
// survives a write and a second read unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/models/time.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const models::Time t = models::ParseStored(text);
  Check(t.nanos >= 0 && t.nanos <= 999999999);
  (void)models::FormatRFC3339(t);
  (void)models::FormatLog(t);
  if (!t.IsZero()) Check(models::ParseStored(models::FormatStored(t)) == t);
  return 0;
}
