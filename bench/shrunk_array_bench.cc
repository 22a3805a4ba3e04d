// ShrunkArray on the two integer columns of a symbol table, the sorted start addresses and the
// sizes of the JDK's JVM library's symbols (as `nm -S` lists them), against the same values in a
// std::vector<uint64_t> and in the peer's dac_vector (directly addressable codes):
//   - SharedGet in random order (a fixed shuffled index list) and in sequential order, per read;
//   - bits per value (our words plus the two header words; the peer's size_in_bytes);
//   - writing at complexity 3 against building the dac_vector.
// The goal: random reads at most as slow as the dac_vector's.
#include <sdsl/dac_vector.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/harness.h"
#include "util/coding/shrunk_array.h"

namespace {

constexpr int kComplexity = 3;
constexpr size_t kRandomReads = 1 << 20;
constexpr int kHeaderWords = 2;

// Runs nm through a shell and fills the two columns index for index. A failed popen or a command
// that prints nothing usable leaves both vectors empty, which main checks for.
void JvmSymbolColumns(std::vector<uint64_t>* starts, std::vector<uint64_t>* sizes) {
  const std::string command =
      std::string("nm -S --defined-only ") + VORNEL_BENCH_JVM_LIBRARY + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  std::vector<std::pair<uint64_t, uint64_t>> symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    unsigned long long start = 0, size = 0;
    char type = 0;
    // The row "1000 20 T f" gives start 4096 and size 32. The type letter is not stored, but it
    // must be read for the row to count.
    if (std::sscanf(line, "%llx %llx %c", &start, &size, &type) == 3) {
      symbols.emplace_back(start, size);
    }
  }
  pclose(pipe);
  // Pairs sort by start, then by size, so each size stays at the index of its start. The starts
  // come out ascending, while the sizes follow in address order. Symbols sharing an address are
  // all kept.
  std::sort(symbols.begin(), symbols.end());
  for (const auto& [start, size] : symbols) {
    starts->push_back(start);
    sizes->push_back(size);
  }
}

// Needs a non-empty column, since n is a divisor here and in the index arithmetic below.
void RunColumn(const char* name, const std::vector<uint64_t>& values) {
  const size_t n = values.size();
  uint64_t header[2];
  std::vector<uint64_t> words;
  ShrunkArray::Write(values.data(), n, kComplexity, header, &words);
  std::unique_ptr<ShrunkArray::Reader> reader(ShrunkArray::Reader::New());
  // words and header stay alive and unchanged until the last read through the reader.
  reader->Bind(words.data(), header);
  const sdsl::dac_vector<> dac(values);
  // Both encodings must return every value before anything is timed. A mismatch ends this column
  // only.
  for (size_t i = 0; i < n; ++i) {
    if (reader->SharedGet(i) != values[i] || dac[i] != values[i]) {
      std::printf("%s: element %zu reads back wrong\n", name, i);
      return;
    }
  }

  // Counts whole 64-bit words: 100 values in 48 words come to 64 * (48 + 2) / 100 = 32 bits each.
  const double ours_bits = 64.0 * static_cast<double>(words.size() + kHeaderWords) / n;
  const double dac_bits = 8.0 * static_cast<double>(sdsl::size_in_bytes(dac)) / n;
  std::printf("%s: %zu values; bits per value: ours %.2f, dac_vector %.2f (ratio %.3f), "
              "std::vector 64\n",
              name, n, ours_bits, dac_bits, ours_bits / dac_bits);

  std::vector<uint64_t> order(kRandomReads);
  // The fixed seed repeats the same indexes on each run for a given n, and drawing them up front
  // keeps the generator out of the timed loops.
  std::mt19937_64 rng(1);
  for (uint64_t& i : order) i = rng() % n;
  // Rounds up to whole passes, at least kRandomReads reads in total: with n = 300000 that is 4
  // passes and 1200000 reads.
  const size_t sequential_rounds = (kRandomReads + n - 1) / n;
  const int64_t sequential_reads = static_cast<int64_t>(sequential_rounds * n);

  const auto random_ours = [&] {
    // Every read feeds the returned sum, so the loop has a result that depends on all of them.
    uint64_t sum = 0;
    for (uint64_t i : order) sum += reader->SharedGet(i);
    return sum;
  };
  const auto sequential_ours = [&] {
    uint64_t sum = 0;
    for (size_t r = 0; r < sequential_rounds; ++r) {
      for (size_t i = 0; i < n; ++i) sum += reader->SharedGet(i);
    }
    return sum;
  };
  const std::string column = name;
  bench::Compare(column + " random SharedGet", "dac_vector[]", kRandomReads, random_ours, [&] {
    uint64_t sum = 0;
    for (uint64_t i : order) sum += dac[i];
    return sum;
  });
  bench::Compare(column + " random SharedGet", "std::vector[]", kRandomReads, random_ours, [&] {
    uint64_t sum = 0;
    for (uint64_t i : order) sum += values[i];
    return sum;
  });
  bench::Compare(column + " sequential SharedGet", "dac_vector[]", sequential_reads,
                 sequential_ours, [&] {
                   uint64_t sum = 0;
                   for (size_t r = 0; r < sequential_rounds; ++r) {
                     for (size_t i = 0; i < n; ++i) sum += dac[i];
                   }
                   return sum;
                 });
  bench::Compare(column + " sequential SharedGet", "std::vector[]", sequential_reads,
                 sequential_ours, [&] {
                   uint64_t sum = 0;
                   for (size_t r = 0; r < sequential_rounds; ++r) {
                     for (size_t i = 0; i < n; ++i) sum += values[i];
                   }
                   return sum;
                 });
  // One operation here is a whole column encoded, not a single read, hence the count of 1 and the
  // explicit repetition number.
  bench::Options few;
  few.repetitions = 5;
  bench::Compare(
      column + " write (complexity 3)", "dac_vector build", 1,
      [&] {
        // A fresh header and vector on each call make the growth of the output part of the
        // measured time, as the dac_vector is also built from nothing.
        uint64_t h[2];
        std::vector<uint64_t> out;
        ShrunkArray::Write(values.data(), n, kComplexity, h, &out);
        return out.size() + h[0];
      },
      [&] {
        const sdsl::dac_vector<> built(values);
        return built.size();
      },
      few);
}

}  // namespace

int main() {
  std::vector<uint64_t> starts, sizes;
  JvmSymbolColumns(&starts, &sizes);
  // Both columns have the same length, so this one test also covers sizes.
  if (starts.empty()) {
    std::printf("no symbols read from %s\n", VORNEL_BENCH_JVM_LIBRARY);
    return 1;
  }
  RunColumn("JVM symbol starts", starts);
  RunColumn("JVM symbol sizes", sizes);
  return 0;
}
