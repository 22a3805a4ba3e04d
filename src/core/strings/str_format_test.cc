/*
 * Tests the formatter at three levels: static_asserts on the compile-time checker, tables of
 * expected text, and a random comparison with the C library's snprintf. Calls through StrFormat
 * and its siblings have their format checked while compiling, so the failure tests call
 * FormatPack, AppendPack and the internal SnprintF and FprintF, which take a bad format and report
 * it at run time. The sinks differ on failure: strings come back empty or restored, while a buffer
 * keeps what was already written.
 */
#include "core/strings/str_format.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "core/numeric/int128.h"
#include "testing/test.h"

namespace core {
namespace {

using str_format_internal::ArgumentToConv;
using str_format_internal::FormatArgImpl;
using str_format_internal::FormatPack;
using str_format_internal::ValidFormatImpl;

// The checker behind StrFormat's compile-time errors: a format is accepted exactly when the
// engine would accept it for arguments of these types.
static_assert(ValidFormatImpl<ArgumentToConv<int>()>("%d"));
// All five flags, a width and a precision may be combined, and "%%" consumes no argument.
static_assert(ValidFormatImpl<ArgumentToConv<int>()>("%-+#05.3x|%%"));
static_assert(!ValidFormatImpl<ArgumentToConv<int>()>("%s"));
static_assert(!ValidFormatImpl<ArgumentToConv<int>()>("%d %d"));
// Arguments are taken either in sequence or by position; one format can't mix the two, in either
// order.
static_assert(!ValidFormatImpl<ArgumentToConv<double>()>("%v %1$.3e"));
static_assert(!ValidFormatImpl<ArgumentToConv<int>()>("%n"));
// v prints the natural form and accepts no width.
static_assert(!ValidFormatImpl<ArgumentToConv<int>()>("%5v"));
static_assert(!ValidFormatImpl<ArgumentToConv<int>()>("%"));
// A ten-digit width is refused; the nine-digit one in the run-time test below is accepted.
static_assert(!ValidFormatImpl<ArgumentToConv<int>()>("%1234567890d"));
static_assert(ValidFormatImpl<ArgumentToConv<char>()>("%1$c %1$d %1$x"));
// A char must be given an explicit conversion such as c or d, as v is refused for it.
static_assert(!ValidFormatImpl<ArgumentToConv<char>()>("%v"));
static_assert(ValidFormatImpl<ArgumentToConv<double>()>("%1$v %1$.3e"));
static_assert(!ValidFormatImpl<ArgumentToConv<double>()>("%d"));
static_assert(ValidFormatImpl<ArgumentToConv<const char*>()>("%1$s %1$p"));
static_assert(ValidFormatImpl<ArgumentToConv<char[4]>()>("%s"));
static_assert(ValidFormatImpl<ArgumentToConv<std::string>()>("%v"));
static_assert(!ValidFormatImpl<ArgumentToConv<std::string>()>("%p"));
static_assert(ValidFormatImpl<ArgumentToConv<int*>()>("%p"));
static_assert(!ValidFormatImpl<ArgumentToConv<int*>()>("%d"));
static_assert(ValidFormatImpl<ArgumentToConv<const char*>(), ArgumentToConv<const char*>()>(
    "%2$s %1$s"));
static_assert(!ValidFormatImpl<ArgumentToConv<const char*>(), ArgumentToConv<const char*>()>(
    "%1$s %s"));
static_assert(ValidFormatImpl<ArgumentToConv<int>(), ArgumentToConv<int>()>("%*d"));
// The argument for '*' comes before the value and must suit a width: int does, double and int128
// do not.
static_assert(!ValidFormatImpl<ArgumentToConv<double>(), ArgumentToConv<int>()>("%*d"));
static_assert(!ValidFormatImpl<ArgumentToConv<int128>(), ArgumentToConv<int>()>("%.*d"));
// The value is argument 2 and its width is argument 1.
static_assert(ValidFormatImpl<ArgumentToConv<int>(), ArgumentToConv<long>()>("%2$*1$ld"));

TEST_CASE("StrFormat of integers, strings and pointers") {
  int probe = 0;
  struct Case {
    std::string got;
    const char* want;
  };
  // Some results need working out. A sign counts towards the width, so "%05d" of -5 has three
  // zeros. Precision 0 prints nothing for the value 0, leaving only padding. A char converts as
  // unsigned, so -1 gives 255. A negative '*' width means left-justified, so -4 pads 7 with three
  // spaces on its right, while a negative '*' precision counts as none. The 128 bits in octal are
  // 42 full digits and two bits over, hence the leading 3. The last case keeps the final 10 of
  // 3000 characters: nine spaces and the x.
  const Case cases[] = {
      {StrFormat("%d", -5), "-5"},
      {StrFormat("%5d", -5), "   -5"},
      {StrFormat("%-5d|", -5), "-5   |"},
      {StrFormat("%05d", -5), "-0005"},
      {StrFormat("%+d", 5), "+5"},
      {StrFormat("% d", 5), " 5"},
      {StrFormat("%.0d", 0), ""},
      {StrFormat("%5.0d|", 0), "     |"},
      {StrFormat("%#o", 8), "010"},
      {StrFormat("%#o", 0), "0"},
      {StrFormat("%#x", 0), "0"},
      {StrFormat("%#X", 255), "0XFF"},
      {StrFormat("%u", -1), "4294967295"},
      {StrFormat("%x", -1L), "ffffffffffffffff"},
      {StrFormat("%hhd %lld %zu", 1, 2LL, size_t{3}), "1 2 3"},
      {StrFormat("%d", int64_t{INT64_MIN}), "-9223372036854775808"},
      {StrFormat("%d", static_cast<int128>(-1) << 100), "-1267650600228229401496703205376"},
      {StrFormat("%#x", static_cast<uint128>(1) << 64), "0x10000000000000000"},
      {StrFormat("%o", ~uint128{0}), "3777777777777777777777777777777777777777777"},
      {StrFormat("%d %x %c", static_cast<char>(-1), static_cast<char>(-1), 'a'), "255 ff a"},
      {StrFormat("%3c|%-3c|", 'a', 'b'), "  a|b  |"},
      {StrFormat("%.2s", "abc"), "ab"},
      {StrFormat("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {StrFormat("%05s", "ab"), "   ab"},
      {StrFormat("%s %v", std::string("x"), string_view("y")), "x y"},
      {StrFormat("%s|%3s|", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
       "|   |"},
      {StrFormat("%p %10p", static_cast<void*>(nullptr), static_cast<void*>(nullptr)),
       "(nil) (nil)"},
      {StrFormat("%p", reinterpret_cast<void*>(0x1000)), "0x1000"},
      {StrFormat("%8p|%-8p|", reinterpret_cast<void*>(0x1000), reinterpret_cast<void*>(0x1000)),
       "  0x1000|0x1000  |"},
      {StrFormat("%v %v", true, false), "true false"},
      {StrFormat("%d", true), "1"},
      {StrFormat("%v %v", 1.5, 1e100), "1.5 1e+100"},
      {StrFormat("%f", 3), "3.000000"},
      {StrFormat("%2$s %1$s", "a", "b"), "b a"},
      {StrFormat("%*d|", -4, 7), "7   |"},
      {StrFormat("%.*d", -3, 7), "7"},
      {StrFormat("%1$*2$d|", 7, 3), "  7|"},
      {StrFormat("%%"), "%"},
      {StrFormat("a%%b%sc", "-"), "a%b-c"},
      {StrFormat("%3000s", "x").substr(2990), "         x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(StrFormat("%p", &probe), StrFormat("0x%x", reinterpret_cast<uintptr_t>(&probe)));
}

TEST_CASE("Formatting fails on bad formats and unsuitable arguments") {
  // Each format fails with a single string argument: some are malformed, some ask for an argument
  // that isn't there, and "%d" and "%*s" get a string where an integer is needed.
  const char* const kFormats[] = {
      "%5v", "%d", "%n", "%1$s %s", "%1234567890d", "%.1234567890d", "%", "abc%", "%s %s",
      "%*s", "%q", "%lv", "%0$s", "%2$s", "%1$*3$s", "%-", "%.", "%1$",
  };
  const std::string kString = "x";
  for (const char* format : kFormats) {
    std::string f = format;
    CAPTURE(f);
    // Text before the error is dropped too: "abc%" gives an empty string, not "abc".
    EXPECT_EQ(FormatPack(format, {kString}), "");
  }
  EXPECT_EQ(FormatPack("%v", {'a'}), "");
  EXPECT_EQ(FormatPack("%*d", {1.5, 2}), "");
  char buf[4];
  // The return value is the full length, far beyond the four-byte buffer.
  EXPECT_EQ(str_format_internal::SnprintF(buf, sizeof(buf), "%123456789d", {1}), 123456789);
}

TEST_CASE("StrAppendFormat keeps the old text and restores it on failure") {
  std::string s = "ab";
  StrAppendFormat(&s, "%d", 12);
  EXPECT_EQ(s, "ab12");
  // The first %d has its argument and the second has none, so any 3 already appended must be taken
  // off again.
  str_format_internal::AppendPack(&s, "%d%d", {3});
  EXPECT_EQ(s, "ab12");
}

TEST_CASE("SnprintF cuts and terminates like snprintf") {
  char buf[8];
  std::memset(buf, 'z', sizeof(buf));
  // Size 4 leaves room for three characters and the NUL, yet the result is the uncut length 5. The
  // 'z' at index 4 shows that nothing is written past the given size.
  EXPECT_EQ(SnprintF(buf, 4, "hello"), 5);
  EXPECT_EQ(std::string(buf), "hel");
  EXPECT_EQ(buf[4], 'z');
  std::memset(buf, 'z', sizeof(buf));
  // With size 0 not even the NUL is written.
  EXPECT_EQ(SnprintF(buf, 0, "hello"), 5);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(SnprintF(buf, sizeof(buf), "%d", 42), 2);
  EXPECT_EQ(std::string(buf), "42");
  errno = 0;
  EXPECT_EQ(str_format_internal::SnprintF(buf, sizeof(buf), "ab%d", {}), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(std::string(buf), "ab");  // output before the failure stays
}

TEST_CASE("FprintF counts what it wrote and reports stream errors") {
  std::FILE* f = std::tmpfile();
  REQUIRE(f != nullptr);
  EXPECT_EQ(FprintF(f, "%s=%d\n", "x", 5), 4);
  // C requires repositioning between writing to a stream and reading from it.
  std::rewind(f);
  char line[16] = {};
  EXPECT(std::fgets(line, sizeof(line), f) != nullptr);
  EXPECT_EQ(std::string(line), "x=5\n");
  errno = 0;
  // A bad argument gives EINVAL, which tells it apart from a failed write, where errno comes from
  // the stream as below.
  EXPECT_EQ(str_format_internal::FprintF(f, "%d", {"x"}), -1);
  EXPECT_EQ(errno, EINVAL);
  std::fclose(f);

  // On Linux, every write to this device fails with ENOSPC.
  std::FILE* full = std::fopen("/dev/full", "w");
  REQUIRE(full != nullptr);
  // Without a buffer the write fails inside FprintF; with one, the error might not appear until
  // the stream is flushed or closed.
  std::setvbuf(full, nullptr, _IONBF, 0);
  errno = 0;
  EXPECT_EQ(FprintF(full, "%s", "data"), -1);
  EXPECT_EQ(errno, ENOSPC);
  std::fclose(full);
}

// Integer and string conversions with random flags, widths and precisions, against snprintf.
TEST_CASE("Integer and string conversions match the C library byte for byte") {
  // The fixed seed gives the same sequence on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(42);
  const char kConvs[] = "diuoxXc";
  const char kFlags[] = "-+ #0";
  const char* const kStrings[] = {"", "a", "hello", "a longer string of text"};
  int mismatches = 0;
  for (int i = 0; i < 200000 && mismatches < 10; ++i) {
    // The longest format is '%', five flags, a two-digit width, a precision such as ".24", 'l', a
    // conversion and the NUL: 14 bytes.
    char format[32];
    char* p = format;
    *p++ = '%';
    for (int f = 0; f < 5; ++f) {
      if (rng() % 3 == 0) *p++ = kFlags[f];
    }
    // Widths run from 0 to 29 and precisions from 0 to 24. The NUL that snprintf adds is
    // overwritten by whatever comes next.
    if (rng() % 2) p += std::snprintf(p, 8, "%d", static_cast<int>(rng() % 30));
    if (rng() % 2) p += std::snprintf(p, 8, ".%d", static_cast<int>(rng() % 25));
    char* conv_pos = p;
    int kind = static_cast<int>(rng() % 4);
    char conv = kConvs[rng() % 7];
    // Small, boundary and wide values.
    uint64_t bits = rng();
    // Shifting by 0 to 63 bits spreads the magnitudes; a shift of 60, for example, leaves a value
    // below 16.
    if (rng() % 2) bits >>= rng() % 64;
    std::string ours;
    // Widths and precisions below 30 and short strings keep every result well within this buffer,
    // so n is never a cut length.
    char buf[128];
    int n = 0;
    if (kind == 0) {
      *p++ = conv;
      *p = '\0';
      int v = static_cast<int>(bits);
      ours = FormatPack(format, {v});
      n = std::snprintf(buf, sizeof(buf), format, v);
    } else if (kind == 1) {
      // An unsigned argument prints as unsigned under every conversion, unlike C's %d.
      *p++ = "uoxX"[rng() % 4];
      *p = '\0';
      unsigned v = static_cast<unsigned>(bits);
      ours = FormatPack(format, {v});
      n = std::snprintf(buf, sizeof(buf), format, v);
    } else if (kind == 2) {
      *p++ = 'l';
      *p++ = conv == 'c' ? 'd' : conv;
      *p = '\0';
      // With the l modifier c has been replaced by d, because C's "%lc" takes a wide character and
      // not a long.
      long v = static_cast<long>(bits);
      ours = FormatPack(format, {v});
      n = std::snprintf(buf, sizeof(buf), format, v);
    } else {
      p = conv_pos;
      *p++ = 's';
      *p = '\0';
      // The longest string has 23 characters, so a random precision may cut it: ".5" leaves "a
      // lon".
      const char* v = kStrings[rng() % 4];
      ours = FormatPack(format, {v});
      n = std::snprintf(buf, sizeof(buf), format, v);
    }
    std::string want(buf, static_cast<size_t>(n));  // %c may print a NUL
    if (ours != want) {
      // Counting mismatches lets the loop stop after ten instead of reporting up to 200000
      // failures.
      ++mismatches;
      std::string format_text = format;
      CAPTURE(format_text);
      EXPECT_EQ(ours, want);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace core
