// Fuzz target: shrunk arrays and varints.
//
// The input describes an array of up to kMaxCount values (fresh values of a chosen width, repeats
// of earlier ones, runs), which is written behind a few words of other data at every complexity
// and read back element by element through a reader bound to an exact copy of the words, so that
// a read past the data is an AddressSanitizer report. No complexity may need more words than the
// plain array, and values that fit 32 bits must give the same words through the 32-bit writer.
// The input's bytes also go through the varint reader from every offset, bounded by the input's
// end, and its 32-bit words through the encoder and back.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log/check.h"
#include "testing/fuzz_input.h"
#include "util/coding/shrunk_array.h"
#include "util/coding/varint.h"
#include "util/coding/varint_slow.h"

namespace {

constexpr uint64_t kMaxCount = 300;
constexpr int kMaxPrefixWords = 3;
constexpr uint64_t kPrefixPattern = 0xA5A5A5A5A5A5A5A5;
constexpr unsigned kContinuation = 0x80;

using Input = testing::FuzzInput;

// A value of exactly `width` bits (0 for width 0).
uint64_t ValueOfWidth(Input* in, int width) {
  if (width == 0) return 0;
  uint64_t v = 0;
  for (int bits = 0; bits < width; bits += 8) v = v << 8 | in->Byte();
  if (width < 64) v &= (uint64_t{1} << width) - 1;
  return v | uint64_t{1} << (width - 1);
}

// Control bytes: 0x00-0x7f a fresh value of width (byte % 65), 0x80-0xbf a repeat of the value
// whose index the next byte picks, 0xc0-0xff a run of (byte & 63) + 1 copies of the last value.
// Once the input is used up the values generated so far repeat in turn.
std::vector<uint64_t> MakeValues(Input* in, uint64_t n) {
  std::vector<uint64_t> values;
  values.reserve(n);
  while (values.size() < n && !in->empty()) {
    const uint8_t control = in->Byte();
    if (control < 0x80) {
      values.push_back(ValueOfWidth(in, control % 65));
    } else if (control < 0xc0) {
      const uint8_t pick = in->Byte();
      values.push_back(values.empty() ? pick : values[pick % values.size()]);
    } else {
      const uint64_t last = values.empty() ? 0 : values.back();
      const uint64_t run = std::min<uint64_t>((control & 63) + 1, n - values.size());
      values.insert(values.end(), run, last);
    }
  }
  const size_t generated = std::max<size_t>(values.size(), 1);
  if (values.empty()) values.push_back(0);
  while (values.size() < n) values.push_back(values[values.size() % generated]);
  values.resize(n);
  return values;
}

// The array written behind `prefix_words` words of other data.
struct Written {
  uint64_t header[2];
  std::vector<uint64_t> words;
};

template <typename T>
Written Write(const std::vector<T>& values, int complexity, int prefix_words) {
  Written w;
  w.words.assign(prefix_words, kPrefixPattern);
  ShrunkArray::Write(values.data(), values.size(), complexity, w.header, &w.words);
  for (int i = 0; i < prefix_words; ++i) CHECK_EQ(w.words[i], kPrefixPattern);
  return w;
}

// Every element back through `reader`, bound to a copy of the words of exactly their size.
void CheckReadBack(ShrunkArray::Reader* reader, const Written& w,
                   const std::vector<uint64_t>& values, int complexity) {
  const std::unique_ptr<uint64_t[]> copy(new uint64_t[std::max<size_t>(w.words.size(), 1)]);
  std::copy(w.words.begin(), w.words.end(), copy.get());
  reader->Bind(copy.get(), w.header);
  for (uint64_t i = 0; i < values.size(); ++i) {
    CHECK_EQ(reader->SharedGet(i), values[i])
        << "element " << i << " of " << values.size() << ", complexity " << complexity
        << ", header " << w.header[0] << " " << w.header[1];
  }
}

void CheckShrunkArray(Input* in, ShrunkArray::Reader* reader) {
  const uint8_t mode = in->Byte();
  const uint64_t n = (in->Byte() | static_cast<uint64_t>(in->Byte()) << 8) % (kMaxCount + 1);
  const int prefix_words = mode % (kMaxPrefixWords + 1);
  const std::vector<uint64_t> values = MakeValues(in, n);
  const bool fits_32 =
      std::all_of(values.begin(), values.end(), [](uint64_t v) { return v <= UINT32_MAX; });
  const std::vector<uint32_t> values_32(values.begin(), values.end());

  // Every complexity may choose the plain array, so none writes more words than that needs.
  const uint64_t max_value = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  const uint64_t plain_words = (n * std::bit_width(max_value) + 63) / 64;
  for (int complexity = 1; complexity <= 3; ++complexity) {
    const Written w = Write(values, complexity, prefix_words);
    CHECK_LE(w.words.size() - prefix_words, plain_words) << "complexity " << complexity;
    CheckReadBack(reader, w, values, complexity);
    // Equal inputs give equal bits.
    const Written again = Write(values, complexity, prefix_words);
    CHECK(again.words == w.words && again.header[0] == w.header[0] &&
          again.header[1] == w.header[1]);
    if (!fits_32) continue;
    const Written w32 = Write(values_32, complexity, prefix_words);
    CHECK(w32.words == w.words && w32.header[0] == w.header[0] && w32.header[1] == w.header[1])
        << "the 32-bit writer differs at complexity " << complexity;
  }
}

// ---- Varints ---------------------------------------------------------------------------------

// A plain reader of a 32-bit varint at bytes[0, size): the byte count, or 0 when it is cut off or
// longer than 32 bits.
int ReferenceVarint(const uint8_t* bytes, size_t size, uint32_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < size && i < static_cast<size_t>(Varint::kMax32); ++i) {
    if (i == 4 && bytes[i] > 15) return 0;
    v |= static_cast<uint64_t>(bytes[i] & 0x7f) << (7 * i);
    if (bytes[i] < kContinuation) {
      *value = static_cast<uint32_t>(v);
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

// The decoder as a caller runs it: the first three bytes inline, the rest by ReadVarint32Slow.
const char* ReadVarint32(const char* p, const char* limit, uint32_t* out) {
  uint32_t acc = 0;
  for (int i = 0; i < 3; ++i) {
    if (p + i == limit) return nullptr;
    const uint32_t byte = static_cast<uint8_t>(p[i]);
    if (byte < kContinuation) {
      *out = acc + (byte << (7 * i));
      return p + i + 1;
    }
    acc += (byte - (i < 2 ? kContinuation : 0)) << (7 * i);
  }
  return varint_internal::ReadVarint32Slow(p + 3, limit, acc, *out);
}

void CheckVarints(const uint8_t* data, size_t size) {
  // Arbitrary bytes, from every offset, never read past their end.
  const std::unique_ptr<char[]> bytes(new char[std::max<size_t>(size, 1)]);
  std::memcpy(bytes.get(), data, size);
  for (size_t at = 0; at < size; ++at) {
    uint32_t expected = 0;
    const int length = ReferenceVarint(data + at, size - at, &expected);
    uint32_t value = 0xdeadbeef;
    const char* end = ReadVarint32(bytes.get() + at, bytes.get() + size, &value);
    if (length == 0) {
      CHECK(end == nullptr) << "offset " << at;
    } else {
      CHECK(end == bytes.get() + at + length) << "offset " << at;
      CHECK_EQ(value, expected);
    }
  }
  // Every 32-bit word of the input is encoded in the documented length and reads back.
  for (size_t at = 0; at + 4 <= size; at += 4) {
    uint32_t v;
    std::memcpy(&v, data + at, sizeof(v));
    for (const uint32_t value : {v, v >> (v % 32)}) {
      char buffer[Varint::kMax32];
      const char* end = Varint::Encode32(buffer, value);
      const int length = static_cast<int>(end - buffer);
      int expected_length = 1;
      while (expected_length < Varint::kMax32 && value >> (7 * expected_length) != 0) {
        ++expected_length;
      }
      CHECK_EQ(length, expected_length) << value;
      uint32_t back = 0;
      CHECK(ReadVarint32(buffer, end, &back) == end) << value;
      CHECK_EQ(back, value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ShrunkArray::Reader* const reader = ShrunkArray::Reader::New();
  Input in(data, size);
  CheckShrunkArray(&in, reader);
  CheckVarints(data, size);
  return 0;
}
