#include "rex/internal/prefix_scan.h"

#include <string>
#include <vector>

#include "testing/test.h"

namespace rex {
namespace internal {
namespace {

using Scanner = const char* (*)(const char*, size_t, const char*, size_t);

// The scanners this processor can run.
std::vector<std::pair<const char*, Scanner>> Scanners() {
  std::vector<std::pair<const char*, Scanner>> scanners = {{"sse2", FindPrefixSse2}};
  if (CpuHasAvx2()) scanners.push_back({"avx2", FindPrefixAvx2});
  return scanners;
}

// The first position of prefix in text, or null.
const char* NaiveFind(const std::string& prefix, const std::string& text) {
  size_t at = text.find(prefix);
  return at == std::string::npos ? nullptr : text.data() + at;
}

TEST_CASE("The direct AVX2 probe agrees with the compiler's processor record") {
  __builtin_cpu_init();
  EXPECT_EQ(CpuHasAvx2(), __builtin_cpu_supports("avx2") != 0);
}

TEST_CASE("The prefix scanners return the first whole occurrence") {
  // Prefixes of 2, 3, 6 and 40 bytes, the longer ones with a repeated first byte. Every text
  // length around the 32-byte steps, the occurrence at every position or absent, and before it
  // decoys that fool a scan comparing fewer bytes: the front byte alone, the back byte alone, and
  // the whole prefix with one inner byte changed (the second, a middle or the last inner byte).
  const std::vector<std::string> prefixes = {"ab", "aab", "hello ", std::string(20, 'x') + "ay" +
                                                                        std::string(17, 'x') + "z"};
  for (const auto& [name, scan] : Scanners()) {
    for (const std::string& prefix : prefixes) {
      const size_t n = prefix.size();
      std::vector<std::string> decoys = {prefix.substr(0, 1), prefix.substr(n - 1)};
      for (size_t inner : {size_t{1}, n / 2, n - 2}) {
        if (n < 3) break;
        std::string d = prefix;
        d[inner] = '#';
        decoys.push_back(d);
      }
      for (size_t size = 0; size <= 100; size++) {
        for (size_t at = 0; at <= size; at++) {
          // The text is a heap copy of exactly `size` bytes, so a read past it is caught by the
          // address sanitizer.
          std::string t(size, '.');
          for (size_t i = 0, k = 0; i < at;) {
            const std::string& d = decoys[k++ % decoys.size()];
            for (size_t j = 0; j < d.size() && i < at; j++) t[i++] = d[j];
            if (i < at) t[i++] = '.';
          }
          if (at + n <= size) t.replace(at, n, prefix);
          std::vector<char> heap(t.begin(), t.end());
          CAPTURE(name);
          CAPTURE(prefix);
          CAPTURE(t);
          const char* want = NaiveFind(prefix, t);
          const char* got = scan(heap.data(), heap.size(), prefix.data(), n);
          EXPECT_EQ(got == nullptr ? -1 : got - heap.data(),
                    want == nullptr ? -1 : want - t.data());
        }
      }
    }
  }
}

}  // namespace
}  // namespace internal
}  // namespace rex
