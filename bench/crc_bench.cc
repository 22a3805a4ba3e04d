// CRC32C throughput of core::ComputeCrc32c against crc32_iscsi of the storage-acceleration
// library, on the same random buffers, at 16 B, 256 B, 2 KiB, 64 KiB and 64 MiB. Then the CRC
// library at 64 B, 4 KiB and 1 MiB: the degree-64 default against Boost's table-driven CRC of the
// same polynomial and the storage library's crc64_ecma_refl, the CRC-32 table engine against
// zlib's crc32, the accelerated CRC32C object against crc32_iscsi; and the Adler-32 routines
// against zlib's adler32 and the deflate library's. Lines with a target ratio print it beside
// their label.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <isa-l/crc.h>
#include <isa-l/crc64.h>
#include <libdeflate.h>
#include <zlib.h>

#include <boost/crc.hpp>

#include "bench/harness.h"
#include "core/crc/crc32c.h"
#include "util/hash/adler32.h"
#include "util/hash/crc.h"
#include "util/hash/internal/crc_internal.h"

namespace {

// The label of a line with a target ratio, printed beside it; 0 means none.
std::string Goal(const std::string& what, double goal) {
  if (goal == 0) return what;
  char text[32];
  std::snprintf(text, sizeof(text), " (goal <= %.1f)", goal);
  return what + text;
}

void CrcBench(size_t size, const std::string& label, double goal) {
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
  bench::Compare(Goal("crc32c " + label, goal), "crc32_iscsi", static_cast<int64_t>(calls),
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

struct Input {
  size_t size;
  size_t calls;
  std::vector<unsigned char> data;
  bench::Options options;
};

Input MakeInput(size_t size) {
  Input in;
  in.size = size;
  const size_t total = std::max<size_t>(size, 1u << 22);
  in.calls = total / size;
  in.data.resize(size);
  std::mt19937_64 rng(size * 3 + 1);
  for (auto& b : in.data) b = static_cast<unsigned char>(rng());
  if (size >= (1u << 20)) in.options = bench::Options{1, 5};
  return in;
}

template <typename Ours, typename Peer>
void Pair(const Input& in, const std::string& what, const std::string& label,
          const std::string& peer, Ours ours, Peer peer_fn, double goal = 0) {
  if (ours(in.data.data(), in.size) != peer_fn(in.data.data(), in.size)) {
    std::printf("result mismatch: %s %s\n", what.c_str(), label.c_str());
  }
  bench::Compare(Goal(what + " " + label, goal), peer, static_cast<int64_t>(in.calls),
                 [&] {
                   uint64_t acc = 0;
                   for (size_t i = 0; i < in.calls; ++i) acc += ours(in.data.data(), in.size);
                   return acc;
                 },
                 [&] {
                   uint64_t acc = 0;
                   for (size_t i = 0; i < in.calls; ++i) acc += peer_fn(in.data.data(), in.size);
                   return acc;
                 },
                 in.options);
}

// Target ratios against the peers.
constexpr double kCrc32cGoal = 1.1;
constexpr double kCrc64Goal = 1.5;
constexpr double kAdlerGoal = 1.0;

constexpr uint64_t Reverse64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
  return r;
}

void LibraryBench(size_t size, const std::string& label) {
  const Input in = MakeInput(size);
  // Registers started from zero on both sides, no inversions, so that results compare.
  const CRC* crc64 = CRC::Default(64, 0);
  constexpr uint64_t kDefault64 = 0xab0547580daac74eULL;
  auto ours64 = [crc64](const unsigned char* p, size_t n) {
    uint64_t lo = 0, hi = 0;
    crc64->Extend(&lo, &hi, p, static_cast<int64_t>(n));
    return lo;
  };
  Pair(in, "crc64 default", label, "boost crc_optimal", ours64,
       [](const unsigned char* p, size_t n) {
         boost::crc_optimal<64, Reverse64(kDefault64), 0, 0, true, true> c;
         c.process_bytes(p, n);
         return static_cast<uint64_t>(c.checksum());
       });
  // The storage library's CRC-64 inverts on entry and exit: ECMA polynomial on both sides.
  const CRC* ecma = crc_internal::CRCImpl::NewInternal(0xc96c5795d7870f42ULL, 0, 64, 0);
  Pair(in, "crc64 ecma table", label, "crc64_ecma_refl",
       [ecma](const unsigned char* p, size_t n) {
         uint64_t lo = ~uint64_t{0}, hi = 0;
         ecma->Extend(&lo, &hi, p, static_cast<int64_t>(n));
         return ~lo;
       },
       [](const unsigned char* p, size_t n) { return crc64_ecma_refl(0, p, n); }, kCrc64Goal);
  const CRC* ieee = crc_internal::CRCImpl::NewInternal(0xedb88320, 0, 32, 0);
  Pair(in, "crc32 table", label, "zlib crc32",
       [ieee](const unsigned char* p, size_t n) {
         uint64_t lo = 0xffffffffu, hi = 0;
         ieee->Extend(&lo, &hi, p, static_cast<int64_t>(n));
         return lo ^ 0xffffffffu;
       },
       [](const unsigned char* p, size_t n) {
         return static_cast<uint64_t>(crc32(0, p, static_cast<uInt>(n)));
       });
  const CRC* castagnoli = crc_internal::CRCImpl::NewInternal(0x82f63b78, 0, 32, 0);
  Pair(in, "crc32c accelerated", label, "crc32_iscsi",
       [castagnoli](const unsigned char* p, size_t n) {
         uint64_t lo = 0xffffffffu, hi = 0;
         castagnoli->Extend(&lo, &hi, p, static_cast<int64_t>(n));
         return lo;
       },
       [](const unsigned char* p, size_t n) {
         return static_cast<uint64_t>(crc32_iscsi(const_cast<unsigned char*>(p),
                                                  static_cast<int>(n), 0xFFFFFFFFu));
       });
  auto zlib_adler = [](const unsigned char* p, size_t n) {
    return static_cast<uint64_t>(adler32(1, p, static_cast<uInt>(n)));
  };
  auto deflate_adler = [](const unsigned char* p, size_t n) {
    return static_cast<uint64_t>(libdeflate_adler32(1, p, n));
  };
  auto ssse3 = [](const unsigned char* p, size_t n) {
    return static_cast<uint64_t>(Adler32Ssse3(1, reinterpret_cast<const char*>(p), n));
  };
  auto sse2 = [](const unsigned char* p, size_t n) {
    return static_cast<uint64_t>(adler32_sse2(1, reinterpret_cast<const char*>(p), n));
  };
  Pair(in, "adler32 ssse3", label, "zlib adler32", ssse3, zlib_adler);
  auto avx2 = [](const unsigned char* p, size_t n) {
    return static_cast<uint64_t>(Adler32Avx2(1, reinterpret_cast<const char*>(p), n));
  };
  Pair(in, "adler32 ssse3", label, "libdeflate_adler32", ssse3, deflate_adler, kAdlerGoal);
  if (__builtin_cpu_supports("avx2")) {
    Pair(in, "adler32 avx2", label, "libdeflate_adler32", avx2, deflate_adler, kAdlerGoal);
  }
  Pair(in, "adler32 sse2", label, "zlib adler32", sse2, zlib_adler);
}

}  // namespace

int main() {
  CrcBench(16, "16 B", 0);
  CrcBench(256, "256 B", kCrc32cGoal);
  CrcBench(2048, "2 KiB", kCrc32cGoal);
  CrcBench(64 << 10, "64 KiB", kCrc32cGoal);
  CrcBench(64 << 20, "64 MiB", kCrc32cGoal);
  LibraryBench(64, "64 B");
  LibraryBench(4 << 10, "4 KiB");
  LibraryBench(1 << 20, "1 MiB");
  return 0;
}
