// Printf-style formatting: SnprintF against the C library's snprintf (same format strings, into
// a fixed buffer) and StrFormat against fmt::format (equivalent format specs, into a string).
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/harness.h"
#include "core/strings/str_format.h"

namespace {

// The length of each input list, and so the number of items one timed pass formats.
constexpr int kValues = 2000;

struct Inputs {
  std::vector<int> ints;
  std::vector<uint64_t> wide;
  std::vector<double> doubles;  // typical magnitudes
  std::vector<double> extreme;  // huge and tiny
  std::vector<std::string> words;
};

Inputs MakeInputs() {
  // A fixed seed repeats the same inputs from run to run. All the lists share one generator, so
  // adding or moving a draw changes the values that follow in every list.
  std::mt19937_64 rng(7);
  Inputs in;
  // The exponent is drawn uniformly, not the value, so small and large magnitudes are equally
  // likely: a draw of 3 gives 1000, and one of -3 gives 0.001.
  std::uniform_real_distribution<double> mag(-6, 9);
  std::uniform_real_distribution<double> big_mag(-300, 300);
  for (int i = 0; i < kValues; ++i) {
    // Keeps the low 32 bits, so about half of the ints are negative and the sign path is exercised
    // too.
    in.ints.push_back(static_cast<int>(rng()));
    in.wide.push_back(rng());
    double d = std::pow(10.0, mag(rng));
    // An even draw makes the value negative. The huge and tiny values below stay positive.
    in.doubles.push_back(rng() % 2 ? d : -d);
    in.extreme.push_back(std::pow(10.0, big_mag(rng)));
    // One letter repeated 1 to 12 times: draws that leave 4 and 2 give "ccccc". The order in which
    // the two arguments are evaluated is up to the compiler, so the words may differ between
    // compilers.
    in.words.push_back(std::string(rng() % 12 + 1, 'a' + static_cast<char>(rng() % 26)));
  }
  return in;
}

// One format applied to every value, by each side.
template <typename T, typename Ours, typename Peer>
void Run(const std::string& what, const std::string& peer, const std::vector<T>& values,
         Ours ours, Peer peer_fn) {
  // Each side returns the summed output lengths, so every call's result is used. The item count is
  // the list's size, which makes the reported time per value.
  bench::Compare(
      what, peer, static_cast<int64_t>(values.size()),
      [&] {
        size_t total = 0;
        for (const T& v : values) total += ours(v);
        return total;
      },
      [&] {
        size_t total = 0;
        for (const T& v : values) total += peer_fn(v);
        return total;
      });
}

}  // namespace

int main() {
  const Inputs in = MakeInputs();
  // Wide enough for the longest output here: a value near 1e300 under %f has about 300 digits,
  // then a point and six decimals.
  char buf[1024];
  auto size_of = [](int n) { return static_cast<size_t>(n); };

  // Against snprintf: the same format strings into the same buffer.
  Run("SnprintF %d", "snprintf", in.ints,
      [&](int v) { return size_of(core::SnprintF(buf, sizeof(buf), "%d", v)); },
      [&](int v) { return size_of(std::snprintf(buf, sizeof(buf), "%d", v)); });
  // The 8 is a minimum width, not a limit: a 64-bit value prints up to 16 digits, and zeros are
  // added only below 0x10000000.
  Run("SnprintF %08lx", "snprintf", in.wide,
      [&](uint64_t v) { return size_of(core::SnprintF(buf, sizeof(buf), "%08lx", v)); },
      [&](uint64_t v) { return size_of(std::snprintf(buf, sizeof(buf), "%08lx", v)); });
  // The word "abc" becomes "abc=42      |", 13 characters: 3 + 1 + 8 + 1. SnprintF takes the
  // std::string itself, while the C function needs c_str().
  Run("SnprintF %s=%-8d|", "snprintf", in.words,
      [&](const std::string& v) {
        return size_of(core::SnprintF(buf, sizeof(buf), "%s=%-8d|", v, 42));
      },
      [&](const std::string& v) {
        return size_of(std::snprintf(buf, sizeof(buf), "%s=%-8d|", v.c_str(), 42));
      });
  Run("SnprintF %f", "snprintf", in.doubles,
      [&](double v) { return size_of(core::SnprintF(buf, sizeof(buf), "%f", v)); },
      [&](double v) { return size_of(std::snprintf(buf, sizeof(buf), "%f", v)); });
  Run("SnprintF %.3f", "snprintf", in.doubles,
      [&](double v) { return size_of(core::SnprintF(buf, sizeof(buf), "%.3f", v)); },
      [&](double v) { return size_of(std::snprintf(buf, sizeof(buf), "%.3f", v)); });
  // The output length varies widely here: 1e-300 prints as "0.000000", while values near 1e300
  // need every integer digit written out.
  Run("SnprintF %f (huge and tiny)", "snprintf", in.extreme,
      [&](double v) { return size_of(core::SnprintF(buf, sizeof(buf), "%f", v)); },
      [&](double v) { return size_of(std::snprintf(buf, sizeof(buf), "%f", v)); });
  Run("SnprintF %e", "snprintf", in.doubles,
      [&](double v) { return size_of(core::SnprintF(buf, sizeof(buf), "%e", v)); },
      [&](double v) { return size_of(std::snprintf(buf, sizeof(buf), "%e", v)); });
  // %g keeps six significant digits, drops trailing zeros and picks the notation by exponent:
  // 1234567 gives 1.23457e+06, but 0.5 stays 0.5.
  Run("SnprintF %g", "snprintf", in.doubles,
      [&](double v) { return size_of(core::SnprintF(buf, sizeof(buf), "%g", v)); },
      [&](double v) { return size_of(std::snprintf(buf, sizeof(buf), "%g", v)); });
  // 17 significant digits are enough to read any double back exactly, so 0.1 prints as
  // 0.10000000000000001.
  Run("SnprintF %.17g", "snprintf", in.doubles,
      [&](double v) { return size_of(core::SnprintF(buf, sizeof(buf), "%.17g", v)); },
      [&](double v) { return size_of(std::snprintf(buf, sizeof(buf), "%.17g", v)); });
  // Most of these exponents lie outside -4 to 5, so %g mainly takes its exponent form here.
  Run("SnprintF %g (huge and tiny)", "snprintf", in.extreme,
      [&](double v) { return size_of(core::SnprintF(buf, sizeof(buf), "%g", v)); },
      [&](double v) { return size_of(std::snprintf(buf, sizeof(buf), "%g", v)); });
  // Hexadecimal floating point writes the binary digits directly, so this row leaves out the cost
  // of decimal conversion.
  Run("SnprintF %a", "snprintf", in.doubles,
      [&](double v) { return size_of(core::SnprintF(buf, sizeof(buf), "%a", v)); },
      [&](double v) { return size_of(std::snprintf(buf, sizeof(buf), "%a", v)); });

  // Against fmt::format: equivalent specs, each producing a std::string.
  Run("StrFormat %d", "fmt::format", in.ints,
      [&](int v) { return core::StrFormat("%d", v).size(); },
      [&](int v) { return fmt::format("{}", v).size(); });
  // The "<" is needed because fmt aligns numbers to the right by default, whereas "-" in the
  // printf format aligns left.
  Run("StrFormat %s=%-8d|", "fmt::format", in.words,
      [&](const std::string& v) { return core::StrFormat("%s=%-8d|", v, 42).size(); },
      [&](const std::string& v) { return fmt::format("{}={:<8}|", v, 42).size(); });
  Run("StrFormat %.3f", "fmt::format", in.doubles,
      [&](double v) { return core::StrFormat("%.3f", v).size(); },
      [&](double v) { return fmt::format("{:.3f}", v).size(); });
  Run("StrFormat %e", "fmt::format", in.doubles,
      [&](double v) { return core::StrFormat("%e", v).size(); },
      [&](double v) { return fmt::format("{:e}", v).size(); });
  Run("StrFormat %g", "fmt::format", in.doubles,
      [&](double v) { return core::StrFormat("%g", v).size(); },
      [&](double v) { return fmt::format("{:g}", v).size(); });
  Run("StrFormat %a", "fmt::format", in.doubles,
      [&](double v) { return core::StrFormat("%a", v).size(); },
      [&](double v) { return fmt::format("{:a}", v).size(); });
  return 0;
}
