// The text-format tokenizer against a flex scanner of the same token rules, over 1 MB each of
// flat scalar fields, deeply nested messages and long strings; and SimpleDtoa and NoLocaleStrtod
// against the C library's snprintf ("%.15g", read back, else "%.17g") and strtod.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "msg/io/array_input_stream.h"
#include "msg/io/strtod.h"
#include "msg/io/tokenizer.h"

// The generated scanners: flex's default compressed tables, and full tables (-Cf).
long TextScanPeerCompact(const char* data, int size, long* tokens);
long TextScanPeerFull(const char* data, int size, long* tokens);

namespace {

// A floor: the builders test it before adding a record, so each text passes it by less than one
// record and ends on a whole one.
constexpr size_t kTextBytes = 1 << 20;

class CountingCollector : public msg::io::ErrorCollector {
 public:
  void RecordError(int, int, std::string_view) override { ++errors; }
  void RecordWarning(int, int, std::string_view) override {}
  int errors = 0;
};

// The fixed seed repeats the text on each run; names cycle through 97 fields, so i = 98 gives
// field_1.
std::string FlatScalars() {
  std::string text;
  std::mt19937 rng(1);
  for (int i = 0; text.size() < kTextBytes; ++i) {
    text += "field_" + std::to_string(i % 97) + ": " + std::to_string(rng() % 100000) +
            " ratio: " + std::to_string(rng() % 1000) + ".25e-3 name: \"item " +
            std::to_string(i) + "\" enabled: true  # note\n";
  }
  return text;
}

// Each line opens and closes 60 levels in 610 bytes: 480 of openings, 9 of leaf, 120 of closings
// and a newline. The loop stops after 1719 lines, 14 bytes past the floor.
std::string DeepNesting() {
  std::string text;
  while (text.size() < kTextBytes) {
    for (int d = 0; d < 60; ++d) text += "level { ";
    text += "leaf: 42 ";
    for (int d = 0; d < 60; ++d) text += "} ";
    text += "\n";
  }
  return text;
}

std::string LongStrings() {
  std::string text;
  std::mt19937 rng(2);
  while (text.size() < kTextBytes) {
    text += "payload: \"";
    for (int i = 0; i < 2000; ++i) {
      const int c = static_cast<int>(rng() % 64);
      if (c == 0) {
        // The doubled backslash leaves the escape itself in the text, so about one item in 32
        // makes a scanner handle an escape.
        text += "\\n";
      } else if (c == 1) {
        text += "\\x41";
      } else {
        text += static_cast<char>('a' + c % 26);
      }
    }
    text += "\"\n";
  }
  return text;
}

// Reduces the scan to a token count and a sum of token types and text lengths. Splitting one token
// in two keeps the total length but raises the count, so main compares both. `tokens` must not be
// null.
long OurScan(const std::string& text, long* tokens) {
  msg::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  CountingCollector errors;
  msg::io::Tokenizer tokenizer(&input, &errors);
  tokenizer.set_comment_style(msg::io::Tokenizer::kHashCommentStyle);
  tokenizer.set_float_suffix_allowed(true);
  long sum = 0;
  long count = 0;
  while (tokenizer.Next()) {
    sum += tokenizer.current().type + static_cast<long>(tokenizer.current().text.size());
    ++count;
  }
  *tokens = count;
  return sum + errors.errors;
}

// Tries 15 digits first and keeps them if they read back as the same double; otherwise 17 digits
// always suffice. 0.1 stays "0.1", while 1.0 / 3 becomes 0.33333333333333331. The longest result,
// with sign, 17 digits, point and a three-digit exponent, is 24 characters, so it fits the buffer.
std::string GlibcDtoa(double value) {
  char buffer[32];
  int n = std::snprintf(buffer, sizeof(buffer), "%.15g", value);
  if (std::strtod(buffer, nullptr) != value) n = std::snprintf(buffer, sizeof(buffer), "%.17g", value);
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

int main() {
  const struct {
    const char* name;
    std::string text;
  } inputs[] = {
      {"tokenize 1 MB: flat scalars", FlatScalars()},
      {"tokenize 1 MB: deep nesting", DeepNesting()},
      {"tokenize 1 MB: long strings", LongStrings()},
  };
  using PeerScan = long (*)(const char*, int, long*);
  const struct {
    const char* name;
    PeerScan scan;
  } peers[] = {{"flex", &TextScanPeerCompact}, {"flex -Cf", &TextScanPeerFull}};
  for (const auto& in : inputs) {
    const int size = static_cast<int>(in.text.size());
    long ours_tokens = 0;
    const long ours = OurScan(in.text, &ours_tokens);
    for (const auto& peer : peers) {
      long peer_tokens = 0;
      const long peer_sum = peer.scan(in.text.data(), size, &peer_tokens);
      // Timing means something only if both scanners did the same work, so a differing count or
      // sum ends the run with status 1 before that pair is timed.
      if (ours != peer_sum || ours_tokens != peer_tokens) {
        std::fprintf(stderr, "%s: %s disagrees (%ld/%ld tokens, sums %ld/%ld)\n", in.name,
                     peer.name, ours_tokens, peer_tokens, ours, peer_sum);
        return 1;
      }
      long unused;
      bench::Compare(in.name, peer.name, ours_tokens, [&] { return OurScan(in.text, &unused); },
                     [&] { return peer.scan(in.text.data(), size, &unused); });
    }
  }

  std::mt19937_64 rng(3);
  std::vector<double> values;
  std::vector<std::string> texts;
  while (values.size() < 100000) {
    // Random bits spread the values over the whole exponent range. About one pattern in 2048 has
    // all exponent bits set, an infinity or NaN, and is drawn again.
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (!std::isfinite(d)) continue;
    values.push_back(d);
    texts.push_back(GlibcDtoa(d));
  }
  const int64_t n = static_cast<int64_t>(values.size());
  bench::Compare("SimpleDtoa (random doubles)", "snprintf+strtod", n,
                 [&] {
                   size_t total = 0;
                   for (double v : values) total += msg::io::SimpleDtoa(v).size();
                   return total;
                 },
                 [&] {
                   size_t total = 0;
                   for (double v : values) total += GlibcDtoa(v).size();
                   return total;
                 });
  bench::Compare("NoLocaleStrtod (%.17g texts)", "strtod", n,
                 [&] {
                   // Values reach about 1.8e308, so the total can overflow to infinity or turn
                   // NaN; it cannot serve to check one parser against the other.
                   double total = 0;
                   for (const std::string& t : texts) total += msg::io::NoLocaleStrtod(t.c_str(), nullptr);
                   return total;
                 },
                 [&] {
                   double total = 0;
                   for (const std::string& t : texts) total += std::strtod(t.c_str(), nullptr);
                   return total;
                 });
  return 0;
}
