// Reading a flag against reading a plain global of the same type.
//
// A bool or int64 flag is one atomic load and a comparison with the not-initialised value; a
// string flag is copied out under the flag's lock. The plain global is re-read every iteration
// (a compiler barrier stops the load from being hoisted), so both sides pay for one memory read
// per iteration; the string side copies the string on both sides.
#include <cstdint>
#include <string>

#include "bench/harness.h"
#include "core/flags/flag.h"

CORE_FLAG(bool, bench_bool, true, "bench");
CORE_FLAG(int64_t, bench_int64, 3, "bench");
CORE_FLAG(std::string, bench_string, "a value of some length", "bench");

namespace {

constexpr int kReads = 1 << 20;
constexpr int kStringReads = 1 << 16;

bool plain_bool = true;
int64_t plain_int64 = 3;
std::string plain_string = "a value of some length";

template <typename Read>
int64_t ReadLoop(int n, Read&& read) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    sum += read();
    asm volatile("" ::: "memory");
  }
  return sum;
}

}  // namespace

int main() {
  bench::Compare("read bool flag", "plain bool global", kReads,
                 [] { return ReadLoop(kReads, [] { return core::GetFlag(FLAGS_bench_bool); }); },
                 [] { return ReadLoop(kReads, [] { return plain_bool; }); });
  bench::Compare("read int64 flag", "plain int64 global", kReads,
                 [] { return ReadLoop(kReads, [] { return core::GetFlag(FLAGS_bench_int64); }); },
                 [] { return ReadLoop(kReads, [] { return plain_int64; }); });
  bench::Compare(
      "read string flag (copy)", "plain string global", kStringReads,
      [] {
        return ReadLoop(kStringReads, [] {
          std::string copy = core::GetFlag(FLAGS_bench_string);
          return static_cast<int64_t>(copy.size());
        });
      },
      [] {
        return ReadLoop(kStringReads, [] {
          std::string copy = plain_string;
          bench::DoNotOptimize(copy);
          return static_cast<int64_t>(copy.size());
        });
      });
  return 0;
}
