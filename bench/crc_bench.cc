// CRC32C throughput of core::ComputeCrc32c against crc32_iscsi of the storage-acceleration
// library, on the same random buffers, at 16 B, 256 B, 2 KiB, 64 KiB and 64 MiB.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <isa-l/crc.h>

#include "bench/harness.h"
#include "core/crc/crc32c.h"

namespace {

void CrcBench(size_t size, const std::string& label) {
  // Enough buffers that small sizes are measured over many calls.
  const size_t total = size >= (1u << 20) ? size : std::max<size_t>(size, 1u << 22);
  const size_t calls = total / size;
  std::vector<unsigned char> data(size + 64);
  std::mt19937_64 rng(size);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  const std::string_view view(reinterpret_cast<const char*>(data.data()), size);
  // The peer's result without inversions equals ours: check once.
  if (crc32_iscsi(data.data(), static_cast<int>(size), 0xFFFFFFFFu) !=
      (static_cast<uint32_t>(core::ComputeCrc32c(view)) ^ 0xFFFFFFFFu)) {
    std::printf("crc mismatch at %s\n", label.c_str());
  }
  bench::Options options;
  if (size >= (1u << 20)) options = bench::Options{1, 5};
  bench::Compare("crc32c " + label, "crc32_iscsi", static_cast<int64_t>(calls),
                 [&] {
                   uint32_t acc = 0;
                   for (size_t i = 0; i < calls; ++i) {
                     acc += static_cast<uint32_t>(core::ComputeCrc32c(view));
                   }
                   return acc;
                 },
                 [&] {
                   uint32_t acc = 0;
                   for (size_t i = 0; i < calls; ++i) {
                     acc += crc32_iscsi(data.data(), static_cast<int>(size), 0xFFFFFFFFu);
                   }
                   return acc;
                 },
                 options);
}

}  // namespace

int main() {
  CrcBench(16, "16 B");
  CrcBench(256, "256 B");
  CrcBench(2048, "2 KiB");
  CrcBench(64 << 10, "64 KiB");
  CrcBench(64 << 20, "64 MiB");
  return 0;
}
