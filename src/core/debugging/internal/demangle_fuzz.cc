// Fuzz target: the demangler.
//
// Demangling writes only into its buffer (each is a heap block of exactly the size passed), and
// the answer does not depend on the buffer beyond fitting: a name that demangles into a large
// buffer demangles to the same text into one just large enough, and not into one a byte smaller.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/debugging/internal/demangle.h"
#include "core/log/check.h"

namespace {

constexpr size_t kDemangleFuzzLargeBytes = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string mangled(reinterpret_cast<const char*>(data), size);  // NUL-terminated
  std::unique_ptr<char[]> large(new char[kDemangleFuzzLargeBytes]);
  if (!core::debugging_internal::Demangle(mangled.c_str(), large.get(), kDemangleFuzzLargeBytes)) {
    return 0;
  }
  const size_t length = strnlen(large.get(), kDemangleFuzzLargeBytes);
  CHECK(length < kDemangleFuzzLargeBytes);
  const std::string result(large.get(), length);

  std::unique_ptr<char[]> exact(new char[length + 1]);
  CHECK(core::debugging_internal::Demangle(mangled.c_str(), exact.get(), length + 1)) << result;
  CHECK(result == exact.get()) << result;
  if (length > 0) {
    std::unique_ptr<char[]> short_by_one(new char[length]);
    CHECK(!core::debugging_internal::Demangle(mangled.c_str(), short_by_one.get(), length))
        << result;
  }
  return 0;
}
