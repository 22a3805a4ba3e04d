#include "util/utf8/utf8_range.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <cstdint>
#include <cstring>

namespace utf8_range {
namespace {

constexpr size_t kBlockSize = 16;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

constexpr bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed prefix of [p, end), one character at a time.
size_t ScalarSpan(const unsigned char* begin, const unsigned char* end) {
  const unsigned char* p = begin;
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The allowed range of the second byte and the number of further continuation bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    size_t more;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 1;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 2;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      break;
    }
    if (static_cast<size_t>(end - p) < 2 + more) break;
    if (p[1] < lo || p[1] > hi) break;
    bool ok = true;
    for (size_t i = 0; i < more; ++i) ok = ok && IsContinuation(p[2 + i]);
    if (!ok) break;
    p += 2 + more;
  }
  return static_cast<size_t>(p - begin);
}

// Skips the leading ASCII of [p, end).
const unsigned char* SkipAscii(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    if ((word & kHighBits) != 0) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

// Every byte gets a range class from the byte itself and from the lead bytes before it:
//   0      ASCII                       00..7F
//   1..3   continuation byte           80..BF  (the number counts down to the last one)
//   4      second byte after E0        A0..BF
//   5      second byte after ED        80..9F
//   6      second byte after F0        90..BF
//   7      second byte after F4        80..8F
//   8      lead byte                   C2..F4
//   9..11  lead byte where a continuation byte belongs: no byte fits
// A continuation byte that no lead claims keeps class 0 and fails, and so does ASCII that a lead
// claims. Two leads claiming the same byte put a lead under a claim, which fails too.

// By high nibble: the class of the byte on its own.
constexpr int8_t kOwnClass[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8};
// By high nibble: how many bytes a lead claims after itself.
constexpr int8_t kFollowers[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3};
// By class: the smallest and largest allowed byte, biased by -0x80 for signed comparison.
constexpr int8_t Bias(int v) { return static_cast<int8_t>(v - 0x80); }
constexpr int8_t kRangeMin[16] = {
    Bias(0x00), Bias(0x80), Bias(0x80), Bias(0x80), Bias(0xA0), Bias(0x80), Bias(0x90), Bias(0x80),
    Bias(0xC2), Bias(0xFF), Bias(0xFF), Bias(0xFF), Bias(0xFF), Bias(0xFF), Bias(0xFF), Bias(0xFF)};
constexpr int8_t kRangeMax[16] = {
    Bias(0x7F), Bias(0xBF), Bias(0xBF), Bias(0xBF), Bias(0xBF), Bias(0x9F), Bias(0xBF), Bias(0x8F),
    Bias(0xF4), Bias(0x00), Bias(0x00), Bias(0x00), Bias(0x00), Bias(0x00), Bias(0x00), Bias(0x00)};

struct BlockState {
  __m128i prev;   // the previous block's bytes
  __m128i error;  // nonzero lanes where a byte was out of its range
};

// Checks one 16-byte block given the block before it. Claims that reach past the end of this
// block are checked by the next block (or by the scalar tail).
__attribute__((target("ssse3"))) void CheckBlock(const unsigned char* p, BlockState* state) {
  const __m128i own_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kOwnClass));
  const __m128i followers_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFollowers));
  const __m128i min_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRangeMin));
  const __m128i max_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRangeMax));
  const __m128i low_nibble = _mm_set1_epi8(0x0F);

  const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high_nibbles = _mm_and_si128(_mm_srli_epi16(input, 4), low_nibble);
  __m128i cls = _mm_shuffle_epi8(own_table, high_nibbles);

  // Claims of the leads one, two and three bytes back.
  const __m128i prev1 = _mm_alignr_epi8(input, state->prev, 15);
  const __m128i prev_high_nibbles = _mm_and_si128(_mm_srli_epi16(state->prev, 4), low_nibble);
  const __m128i followers = _mm_shuffle_epi8(followers_table, high_nibbles);
  const __m128i prev_followers = _mm_shuffle_epi8(followers_table, prev_high_nibbles);
  const __m128i followers1 = _mm_alignr_epi8(followers, prev_followers, 15);
  const __m128i followers2 = _mm_alignr_epi8(followers, prev_followers, 14);
  const __m128i followers3 = _mm_alignr_epi8(followers, prev_followers, 13);
  cls = _mm_or_si128(cls, followers1);
  cls = _mm_or_si128(cls, _mm_subs_epu8(followers2, _mm_set1_epi8(1)));
  cls = _mm_or_si128(cls, _mm_subs_epu8(followers3, _mm_set1_epi8(2)));

  // Narrow the second byte after E0, ED, F0 and F4: classes 2->4, 2->5, 3->6, 3->7.
  const __m128i after_e0 = _mm_cmpeq_epi8(prev1, _mm_set1_epi8(static_cast<char>(0xE0)));
  const __m128i after_ed = _mm_cmpeq_epi8(prev1, _mm_set1_epi8(static_cast<char>(0xED)));
  const __m128i after_f0 = _mm_cmpeq_epi8(prev1, _mm_set1_epi8(static_cast<char>(0xF0)));
  const __m128i after_f4 = _mm_cmpeq_epi8(prev1, _mm_set1_epi8(static_cast<char>(0xF4)));
  __m128i narrow = _mm_and_si128(after_e0, _mm_set1_epi8(2));
  narrow = _mm_or_si128(narrow, _mm_and_si128(after_ed, _mm_set1_epi8(3)));
  narrow = _mm_or_si128(narrow, _mm_and_si128(after_f0, _mm_set1_epi8(3)));
  narrow = _mm_or_si128(narrow, _mm_and_si128(after_f4, _mm_set1_epi8(4)));
  cls = _mm_add_epi8(cls, narrow);

  // Classes stay below 16 (at most 11 + 4), so the shuffles never see a set top bit.
  const __m128i biased = _mm_xor_si128(input, _mm_set1_epi8(static_cast<char>(0x80)));
  const __m128i lo = _mm_shuffle_epi8(min_table, cls);
  const __m128i hi = _mm_shuffle_epi8(max_table, cls);
  const __m128i bad = _mm_or_si128(_mm_cmplt_epi8(biased, lo), _mm_cmpgt_epi8(biased, hi));
  state->error = _mm_or_si128(state->error, bad);
  state->prev = input;
}

bool HasError(const BlockState& state) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(state.error, _mm_setzero_si128())) != 0xFFFF;
}

// The start of the last character that may be incomplete at `end`: the last non-continuation
// byte among the final three, or `end` itself when all three are continuation bytes.
const unsigned char* LastCharacterStart(const unsigned char* begin, const unsigned char* end) {
  for (int back = 1; back <= 3 && end - back >= begin; ++back) {
    if (!IsContinuation(end[-back])) return end - back;
  }
  return end;
}

// Validates from p (the first non-ASCII byte) to end. With `stop_at_error`, stops at the first
// block that holds an error and returns the well-formed span; otherwise returns end - begin or a
// smaller span when anything is wrong.
size_t Validate(const unsigned char* begin, const unsigned char* p, const unsigned char* end,
                bool stop_at_error) {
  if (static_cast<size_t>(end - p) < kBlockSize) {
    return static_cast<size_t>(p - begin) + ScalarSpan(p, end);
  }
  BlockState state{_mm_setzero_si128(), _mm_setzero_si128()};
  const unsigned char* good_end = p;  // end of the blocks checked without error
  while (static_cast<size_t>(end - p) >= kBlockSize) {
    CheckBlock(p, &state);
    if (stop_at_error && HasError(state)) break;
    p += kBlockSize;
    good_end = p;
  }
  if (!stop_at_error && HasError(state)) return 0;
  const unsigned char* tail = LastCharacterStart(begin, good_end);
  return static_cast<size_t>(tail - begin) + ScalarSpan(tail, end);
}

}  // namespace

bool IsStructurallyValid(std::string_view bytes) {
  const unsigned char* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = begin + bytes.size();
  const unsigned char* p = SkipAscii(begin, end);
  if (p == end) return true;
  return Validate(begin, p, end, /*stop_at_error=*/false) == bytes.size();
}

size_t SpanStructurallyValid(std::string_view bytes) {
  const unsigned char* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = begin + bytes.size();
  const unsigned char* p = SkipAscii(begin, end);
  if (p == end) return bytes.size();
  return Validate(begin, p, end, /*stop_at_error=*/true);
}

}  // namespace utf8_range
