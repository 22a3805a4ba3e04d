/*
 * Checks the stream writers against encodings computed independently here. Random field lists are
 * encoded once byte by byte in Reference and once through EpsCopyOutputStream in WriteFields, and
 * the results must match for a flat array, a string, a cord and chunked streams. Further cases pin
 * down arrays that are too small, streams that run out of room, the choice between copying and
 * aliasing, and byte counts. The last two cases round-trip CodedOutputStream through
 * CodedInputStream and compare its size functions with real encoded lengths. Generators are seeded
 * with constants, so CAPTURE of the round is enough to find a failing input again.
 */
#include "msg/io/eps_copy_output_stream.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings/cord.h"
#include "msg/io/coded_input_stream.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/cord_output_stream.h"
#include "msg/io/internal/test_streams.h"
#include "msg/io/string_output_stream.h"
#include "testing/test.h"

namespace msg {
namespace io {
namespace {

using internal::ChunkedOutputStream;

enum class OutputKind { kVarint, kFixed32, kFixed64, kString, kRaw, kMaybeAliased, kCord };
// Must equal the number of enumerators: RandomFields casts a remainder by it straight to
// OutputKind, so a kind added without raising it would never be drawn.
constexpr int kOutputKinds = 7;

// Every member is filled for every kind, but the kind decides which count: value for the varint
// and fixed kinds, bytes for the others. kRaw ignores number as well.
struct Field {
  OutputKind kind;
  uint32_t number;
  uint64_t value;
  std::string bytes;
};

// The expected encoding, written byte by byte.
void AppendTestVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low 8 bits, that is 7 bits of value plus the continuation bit. 300 gives
    // 0xAC, then 300 >> 7 = 2 ends the loop and is appended as 0x02.
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

std::string Reference(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& f : fields) {
    switch (f.kind) {
      case OutputKind::kVarint:
        AppendTestVarint(&out, f.number << 3);
        AppendTestVarint(&out, f.value);
        break;
      case OutputKind::kFixed32:
      case OutputKind::kFixed64: {
        const int bytes = f.kind == OutputKind::kFixed32 ? 4 : 8;
        AppendTestVarint(&out, (f.number << 3) | (bytes == 4 ? 5 : 1));
        // Least significant byte first. For kFixed32 the upper half of value is dropped, as the
        // cast to uint32_t does in WriteFields.
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(f.value >> (8 * i)));
        break;
      }
      // These three differ only in the route they take through the writer, so they must encode
      // identically.
      case OutputKind::kString:
      case OutputKind::kMaybeAliased:
      case OutputKind::kCord:
        AppendTestVarint(&out, (f.number << 3) | 2);
        AppendTestVarint(&out, f.bytes.size());
        out += f.bytes;
        break;
      // Raw bytes carry no tag or length, so the whole output need not parse as a message; it is
      // only compared.
      case OutputKind::kRaw:
        out += f.bytes;
        break;
    }
  }
  return out;
}

// Writes the fields the way a serialiser does and ends with Trim.
void WriteFields(EpsCopyOutputStream* out, uint8_t* ptr, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    switch (f.kind) {
      case OutputKind::kVarint:
        // One EnsureSpace covers the whole field: a tag takes at most 5 bytes and a varint at most
        // 10, which stays within the 16 it guarantees.
        ptr = out->EnsureSpace(ptr);
        ptr = EpsCopyOutputStream::WriteTag(f.number, 0, ptr);
        ptr = EpsCopyOutputStream::UnsafeVarint(f.value, ptr);
        break;
      case OutputKind::kFixed32:
        ptr = out->EnsureSpace(ptr);
        ptr = EpsCopyOutputStream::WriteTag(f.number, 5, ptr);
        ptr = CodedOutputStream::WriteLittleEndian32ToArray(static_cast<uint32_t>(f.value), ptr);
        break;
      case OutputKind::kFixed64:
        ptr = out->EnsureSpace(ptr);
        ptr = EpsCopyOutputStream::WriteTag(f.number, 1, ptr);
        ptr = CodedOutputStream::WriteLittleEndian64ToArray(f.value, ptr);
        break;
      case OutputKind::kString:
        ptr = out->WriteString(f.number, f.bytes, ptr);
        break;
      case OutputKind::kMaybeAliased:
        ptr = out->WriteStringMaybeAliased(f.number, f.bytes, ptr);
        break;
      case OutputKind::kRaw:
        // Needs no EnsureSpace, because WriteRaw compares the size with the room itself. It may
        // leave ptr past end_, which the next field's EnsureSpace or the final Trim resolves.
        ptr = out->WriteRaw(f.bytes.data(), static_cast<int>(f.bytes.size()), ptr);
        break;
      case OutputKind::kCord: {
        // Pieces of 300 bytes: a cord of several chunks once it is long.
        core::Cord cord;
        for (size_t at = 0; at < f.bytes.size(); at += 300) {
          cord.Append(core::Cord(std::string_view(f.bytes).substr(at, 300)));
        }
        ptr = out->EnsureSpace(ptr);
        ptr = EpsCopyOutputStream::WriteTag(f.number, 2, ptr);
        ptr = out->WriteCordOutline(cord, ptr);
        break;
      }
    }
  }
  // Without Trim, bytes still in the patch buffer would never reach their destination; for an
  // array of at most 16 bytes that is all of them.
  out->Trim(ptr);
}

std::vector<Field> RandomFields(std::mt19937_64* rng, int count) {
  std::vector<Field> fields;
  for (int i = 0; i < count; ++i) {
    Field f;
    f.kind = static_cast<OutputKind>((*rng)() % kOutputKinds);
    // About half the numbers are 1 to 15, whose tags fit in one byte. The rest range up to 2^29 -
    // 1, the largest that survives the shift by 3 in 32 bits.
    f.number = 1 + static_cast<uint32_t>((*rng)() % ((*rng)() % 2 ? 15 : (1u << 29) - 1));
    // The random shift spreads the magnitudes, so varints of many lengths occur instead of nearly
    // always 9 or 10 bytes.
    f.value = (*rng)() >> ((*rng)() % 64);
    const int roll = static_cast<int>((*rng)() % 10);
    // One in ten is 600 to 699 bytes, above kMinAliasedSize; one in ten is 17 to 56, longer than
    // the slop; the others are 0 to 16, including empty.
    f.bytes.resize(roll == 0 ? 600 + (*rng)() % 100 : roll == 1 ? 17 + (*rng)() % 40
                                                                : (*rng)() % 17);
    for (char& c : f.bytes) c = static_cast<char>((*rng)());
    fields.push_back(std::move(f));
  }
  return fields;
}

// Wider than the 16-byte slop, so a full slop written past either end of the array still lands in
// guard bytes and is noticed.
constexpr int kGuardBytes = 64;
constexpr uint8_t kGuardValue = 0xA5;

// After an error, bytes still has the full array size and holds whatever was written before the
// failure, with kGuardValue where nothing was.
struct FlatResult {
  bool had_error;
  std::string bytes;
  bool guards_intact;
};

// Writes into a flat array of `size` bytes with guard bytes on both sides.
FlatResult WriteFlat(const std::vector<Field>& fields, int size) {
  std::vector<uint8_t> memory(static_cast<size_t>(size) + 2 * kGuardBytes, kGuardValue);
  uint8_t* array = memory.data() + kGuardBytes;
  uint8_t* ptr;
  EpsCopyOutputStream out(array, size, false, &ptr);
  WriteFields(&out, ptr, fields);
  FlatResult result;
  result.had_error = out.HadError();
  result.bytes.assign(reinterpret_cast<char*>(array), static_cast<size_t>(size));
  result.guards_intact = true;
  for (int i = 0; i < kGuardBytes; ++i) {
    // Walks inwards from both ends at once: i covers the front guard and its mirror index the back
    // one.
    if (memory[i] != kGuardValue || memory[memory.size() - 1 - i] != kGuardValue) {
      result.guards_intact = false;
    }
  }
  return result;
}

TEST_CASE("One field sequence gives the same bytes in a flat array, a string and chunked streams") {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; ++round) {
    const std::vector<Field> fields =
        RandomFields(&rng, round < 40 ? static_cast<int>(rng() % 4) : 50);
    const std::string expected = Reference(fields);
    CAPTURE(round);
    CAPTURE(expected.size());

    // The array has exactly the needed size. Filling it to the last byte is no error, because Trim
    // asks for more room only when ptr is beyond end_, not when it equals it.
    const FlatResult flat = WriteFlat(fields, static_cast<int>(expected.size()));
    EXPECT_FALSE(flat.had_error);
    EXPECT(flat.guards_intact);
    EXPECT(flat.bytes == expected);

    std::string target = "prefix";
    {
      StringOutputStream string_stream(&target);
      uint8_t* ptr;
      EpsCopyOutputStream out(&string_stream, false, &ptr);
      WriteFields(&out, ptr, fields);
      EXPECT_FALSE(out.HadError());
    }
    EXPECT(target == "prefix" + expected);

    {
      CordOutputStream cord_stream(core::Cord("prefix"));
      uint8_t* ptr;
      EpsCopyOutputStream out(&cord_stream, false, &ptr);
      WriteFields(&out, ptr, fields);
      EXPECT_FALSE(out.HadError());
      EXPECT(std::string(cord_stream.Consume()) == "prefix" + expected);
    }

    // Chunks of 1 and 16 bytes are filled through the patch buffer. 17 is the smallest written
    // directly, with end_ just 1 byte after its start, and 4096 holds many fields between changes
    // of chunk.
    for (int chunk : {1, 16, 17, 20, 4096}) {
      CAPTURE(chunk);
      for (bool aliasing : {false, true}) {
        ChunkedOutputStream stream(chunk);
        stream.set_allow_aliasing(aliasing);
        uint8_t* ptr;
        EpsCopyOutputStream out(&stream, false, &ptr);
        // Requested in both passes, but it takes effect only when the stream allows aliasing, so
        // the first pass checks that the request falls back to copying.
        out.EnableAliasing(true);
        WriteFields(&out, ptr, fields);
        EXPECT_FALSE(out.HadError());
        EXPECT(stream.Contents() == expected);
      }
    }
  }
}

TEST_CASE("A flat array that is too small sets had-error and nothing is written outside it") {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    const std::vector<Field> fields = RandomFields(&rng, 1 + static_cast<int>(rng() % 8));
    const int needed = static_cast<int>(Reference(fields).size());
    CAPTURE(round);
    // Sizes up to 16 use the patch buffer from the start, 17 and more begin in the array itself.
    // With needed - 1, the excess byte can sit unnoticed in the slop until Trim finds ptr past
    // end_.
    for (int size : {0, 1, 5, 15, 16, 17, 31, needed / 2, needed - 17, needed - 16, needed - 1}) {
      // Small field lists make some sizes negative or large enough. A list of empty raw fields
      // needs 0 bytes and skips them all.
      if (size < 0 || size >= needed) continue;
      CAPTURE(size);
      const FlatResult flat = WriteFlat(fields, size);
      EXPECT(flat.had_error);
      EXPECT(flat.guards_intact);
    }
  }
}

TEST_CASE("Ten bytes into 20-byte chunks land at the start of the first chunk; Trim backs up 10") {
  ChunkedOutputStream stream(20);
  uint8_t* ptr;
  EpsCopyOutputStream out(&stream, false, &ptr);
  ptr = out.EnsureSpace(ptr);
  // The chunk's end_ is at 20 - 16 = 4, so 10 bytes take the fallback, which counts the slop as
  // room (20) and copies them in one piece.
  ptr = out.WriteRaw("0123456789", 10, ptr);
  EXPECT_EQ(stream.chunk_count(), 1u);
  // The stream already counts all 20 bytes of the chunk; ByteCount subtracts the 10 still
  // unwritten.
  EXPECT_EQ(out.ByteCount(ptr), 10);
  ptr = out.Trim(ptr);
  EXPECT_EQ(stream.chunk_count(), 1u);
  EXPECT(stream.backed_up() == std::vector<int>{10});
  EXPECT_EQ(stream.Contents(), "0123456789");
}

TEST_CASE("A stream that refuses room sets had-error; later writes are dropped") {
  ChunkedOutputStream stream(16, 48);
  stream.set_allow_aliasing(true);
  uint8_t* ptr;
  EpsCopyOutputStream out(&stream, false, &ptr);
  const std::string big(100, 'x');
  // Tag, length and data make 102 bytes, more than the 48 checked at the end.
  ptr = out.WriteString(1, big, ptr);
  EXPECT(out.HadError());
  for (int i = 0; i < 100; ++i) {
    ptr = out.EnsureSpace(ptr);
    // Ten bytes each time, 1000 in total, into a 32-byte patch buffer: EnsureSpace returns to its
    // start whenever ptr reaches the 16th byte, so no write runs off its end.
    ptr = EpsCopyOutputStream::UnsafeVarint(~uint64_t{0}, ptr);
  }
  ptr = out.WriteRaw(big.data(), 100, ptr);
  // Large strings and cords would go to the stream directly: dropped as well.
  out.EnableAliasing(true);
  ptr = out.WriteStringMaybeAliased(2, std::string(600, 'a'), ptr);
  ptr = out.WriteCord(core::Cord(std::string(600, 'c')), ptr);
  out.Trim(ptr);
  EXPECT(out.HadError());
  EXPECT(stream.aliased_sizes().empty());
  EXPECT_LE(stream.Contents().size(), 48u);
}

TEST_CASE("Strings from 512 bytes, or too long for the room left, go to an aliasing stream") {
  struct Case {
    size_t size;
    bool aliased;
  };
  // The first string takes 1 + 2 + 520 = 523 bytes, leaving 501 of 1024. The second one's tag and
  // two-byte length leave 498, so 511 is aliased for lack of room although it is below 512, while
  // 40 fits and is copied.
  const Case cases[] = {{600, true}, {512, true}, {40, false}, {511, true}};
  for (const Case& c : cases) {
    CAPTURE(c.size);
    ChunkedOutputStream stream(1024);
    stream.set_allow_aliasing(true);
    uint8_t* ptr;
    EpsCopyOutputStream out(&stream, false, &ptr);
    out.EnableAliasing(true);
    // Leave a little under 500 bytes of room in the first chunk.
    ptr = out.WriteString(1, std::string(520, 'p'), ptr);
    const std::string s(c.size, 's');
    ptr = out.WriteStringMaybeAliased(2, s, ptr);
    out.Trim(ptr);
    EXPECT_EQ(stream.aliased_sizes().size(), c.aliased ? 1u : 0u);
    std::string expected;
    // Tags are number * 8 + 2 for length-delimited fields: 10 for field 1 and 18 for field 2.
    AppendTestVarint(&expected, 10);
    AppendTestVarint(&expected, 520);
    expected += std::string(520, 'p');
    AppendTestVarint(&expected, 18);
    AppendTestVarint(&expected, c.size);
    expected += s;
    EXPECT(stream.Contents() == expected);
  }
}

TEST_CASE("CodedOutputStream writes what CodedInputStream reads, and counts its bytes") {
  // Pairs such as 127 and 128, or 2^28 - 1 and 2^28, sit on either side of a change in varint
  // length. Values above 32 bits also exercise the truncating casts: 2^35 becomes 0.
  const uint64_t values[] = {0, 1, 127, 128, 16383, 16384, (1u << 28) - 1, 1u << 28,
                             0xFFFFFFFFu, uint64_t{1} << 35, ~uint64_t{0} >> 1, ~uint64_t{0}};
  // With 1 and 7 bytes per chunk, the 8-byte fixed values cannot fit in a single chunk.
  for (int chunk : {1, 7, 64}) {
    CAPTURE(chunk);
    ChunkedOutputStream stream(chunk);
    int expected_count = 0;
    {
      CodedOutputStream out(&stream);
      for (uint64_t v : values) {
        out.WriteVarint64(v);
        out.WriteVarint32(static_cast<uint32_t>(v));
        out.WriteVarint32SignExtended(static_cast<int32_t>(v));
        out.WriteLittleEndian32(static_cast<uint32_t>(v));
        out.WriteLittleEndian64(v);
        out.WriteTag(static_cast<uint32_t>(v));
        expected_count += static_cast<int>(
            CodedOutputStream::VarintSize64(v) +
            CodedOutputStream::VarintSize32(static_cast<uint32_t>(v)) +
            CodedOutputStream::VarintSize32SignExtended(static_cast<int32_t>(v)) + 4 + 8 +
            CodedOutputStream::VarintSize32(static_cast<uint32_t>(v)));
      }
      // Adds only the 4 characters, with no length before them, so the reader has to be told the
      // 4.
      out.WriteString("tail");
      expected_count += 4;
      // Asked while out is still alive, whereas Contents is read after the block has destroyed it;
      // both must give the same total.
      EXPECT_EQ(out.ByteCount(), expected_count);
      EXPECT_FALSE(out.HadError());
    }
    const std::string bytes = stream.Contents();
    EXPECT_EQ(bytes.size(), static_cast<size_t>(expected_count));
    CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<int>(bytes.size()));
    // The reads must follow the order of the writes exactly, since nothing in the bytes says which
    // encoding comes next.
    for (uint64_t v : values) {
      CAPTURE(v);
      uint64_t v64 = 0;
      uint32_t v32 = 0;
      EXPECT(in.ReadVarint64(&v64));
      EXPECT_EQ(v64, v);
      EXPECT(in.ReadVarint32(&v32));
      EXPECT_EQ(v32, static_cast<uint32_t>(v));
      EXPECT(in.ReadVarint64(&v64));
      // A negative int32_t is written sign-extended to 64 bits: 0xFFFFFFFF becomes -1 and reads
      // back as 64 one bits, not as the 32-bit value.
      EXPECT_EQ(v64, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))));
      EXPECT(in.ReadLittleEndian32(&v32));
      EXPECT_EQ(v32, static_cast<uint32_t>(v));
      EXPECT(in.ReadLittleEndian64(&v64));
      EXPECT_EQ(v64, v);
      EXPECT_EQ(in.ReadTag(), static_cast<uint32_t>(v));
    }
    std::string tail;
    EXPECT(in.ReadString(&tail, 4));
    EXPECT_EQ(tail, "tail");
  }
}

TEST_CASE("Varint sizes match the encoded lengths") {
  for (int bits = 0; bits <= 64; ++bits) {
    // The largest value of the given bit width. Zero is handled apart because shifting a 64-bit
    // value by 64 is undefined.
    const uint64_t v = bits == 0 ? 0 : (~uint64_t{0} >> (64 - bits));
    uint8_t buf[16];
    const size_t written =
        static_cast<size_t>(CodedOutputStream::WriteVarint64ToArray(v, buf) - buf);
    CAPTURE(bits);
    EXPECT_EQ(CodedOutputStream::VarintSize64(v), written);
    // Seven bits per byte, rounded up: 7 bits give 13 / 7 = 1, 8 give 2 and 64 give 10. The
    // formula would yield 0 for zero, which still takes one byte.
    EXPECT_EQ(written, bits == 0 ? 1u : static_cast<size_t>((bits + 6) / 7));
    if (bits <= 32) EXPECT_EQ(CodedOutputStream::VarintSize32(static_cast<uint32_t>(v)), written);
  }
  EXPECT_EQ(CodedOutputStream::VarintSize32SignExtended(-1), 10u);
}

}  // namespace
}  // namespace io
}  // namespace msg
