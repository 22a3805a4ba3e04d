// core::Cord against std::string on the same inputs: building a value by appends of small and
// large pieces, and taking sub-ranges of a large value (a sub-cord shares nodes; a substring
// copies).
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "core/strings/cord.h"

namespace {

// The output depends on the arguments alone, so a repeated run gets the same letters. With a count
// of 1 it serves as the source of one large value.
std::vector<std::string> Pieces(size_t count, size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> pieces(count);
  for (auto& p : pieces) {
    p.resize(size);
    for (char& c : p) c = static_cast<char>('a' + rng() % 26);
  }
  return pieces;
}

// The pieces are made before either lambda runs, so generating them is not timed. The piece size
// doubles as the seed.
void AppendBench(size_t piece_size, size_t count, double goal = 0) {
  const std::vector<std::string> pieces = Pieces(count, piece_size, piece_size);
  bench::Compare("append " + std::to_string(count) + " x " + std::to_string(piece_size) + " B",
                 "std::string", static_cast<int64_t>(count),
                 [&] {
                   core::Cord cord;
                   for (const std::string& p : pieces) cord.Append(p);
                   return cord.size();
                 },
                 [&] {
                   std::string s;
                   for (const std::string& p : pieces) s.append(p);
                   return s.size();
                 },
                 bench::Options{2, 11, goal});
}

// Needs total > sub_size: equal values would make the modulus below zero, and a larger sub_size
// would wrap it around.
void SubcordBench(size_t total, size_t sub_size, double goal = 0) {
  const std::string value = Pieces(1, total, 7)[0];
  core::Cord cord;
  // Appending in chunks gives the cord many pieces to cut across. substr clamps the last one:
  // 16777216 bytes make 4194 chunks of 4000 and one of 1216.
  for (size_t i = 0; i < total; i += 4000) cord.Append(std::string_view(value).substr(i, 4000));
  constexpr int kCount = 10000;
  std::mt19937_64 rng(3);
  std::vector<size_t> positions(kCount);
  // Each position plus sub_size stays below total, so no sub-range is cut short, and both sides
  // use the same positions.
  for (auto& p : positions) p = rng() % (total - sub_size);
  bench::Compare("subcord " + std::to_string(sub_size) + " B of " + std::to_string(total >> 20) +
                     " MiB",
                 "std::string::substr", kCount,
                 [&] {
                   size_t acc = 0;
                   for (size_t p : positions) acc += cord.Subcord(p, sub_size).size();
                   return acc;
                 },
                 [&] {
                   size_t acc = 0;
                   for (size_t p : positions) acc += value.substr(p, sub_size).size();
                   return acc;
                 },
                 bench::Options{2, 11, goal});
}

}  // namespace

int main() {
  AppendBench(16, 100000, 2.0);
  AppendBench(256, 20000);
  AppendBench(4096, 2000);
  // The shift gives 16777216 bytes, which the label's total >> 20 turns back into 16.
  SubcordBench(size_t{16} << 20, 100, 2.0);
  SubcordBench(size_t{16} << 20, 64 << 10);
  return 0;
}
