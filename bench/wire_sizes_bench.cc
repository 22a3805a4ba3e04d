// Int32Size over a million mixed values (small, large and negative) against a plain loop that
// sizes one element at a time. Goal: at most half the loop's time (ratio <= 0.5).
#include <cstdint>
#include <cstdio>
#include <random>

#include "bench/harness.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/io/coded_output_stream.h"
#include "msg/repeated_field.h"

namespace {

// The plain loop: one varint size per element, as a serialiser without the vector path would.
__attribute__((noinline)) size_t LoopInt32Size(const msg::RepeatedField<int>& values) {
  size_t total = 0;
  for (int v : values) {
    total += msg::io::CodedOutputStream::VarintSize64(static_cast<uint64_t>(int64_t{v}));
  }
  return total;
}

}  // namespace

int main() {
  constexpr int kCount = 1000000;
  std::mt19937 rng(7);
  msg::RepeatedField<int> values;
  values.Reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    // A mix of every encoded length: shift a random word by 0..31 bits, negate one in eight.
    int v = static_cast<int>(rng() >> (rng() % 32));
    if (rng() % 8 == 0) v = -v - 1;
    values.Add(v);
  }
  if (msg::internal::WireFormatLite::Int32Size(values) != LoopInt32Size(values)) {
    std::fprintf(stderr, "size mismatch\n");
    return 1;
  }
  bench::Compare(
      "Int32Size of 1e6 mixed values", "per-element loop", kCount,
      [&] { return msg::internal::WireFormatLite::Int32Size(values); },
      [&] { return LoopInt32Size(values); });
  return 0;
}
