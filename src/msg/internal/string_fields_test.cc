/*
 * Checks how inlined string fields and string-piece fields read, store and replace their values,
 * and where the bytes end up. For inlined strings, Donated::Read parses flat or chunked input into
 * a field whose donation bit starts out set, meaning its characters live in the arena or inside
 * the object. The tests then compare the value, the buffer address, the bit and the count of
 * destructor registrations. Once the bit is cleared the field may own heap storage, and since the
 * holder only counts registrations, the test has to run the field's destructor itself.
 * String-piece fields are checked for pointing into the input as against copying into a buffer of
 * their own.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/helpers.h"
#include "msg/internal/inlined_string_field.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/string_layout.h"
#include "msg/internal/string_piece_field.h"
#include "msg/testing/chunked_input_stream.h"
#include "msg/testing/test_messages.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

// A message that only counts the registrations of its destructor.
class StringHolder final : public MessageLite {
 public:
  std::string GetTypeName() const override { return "test.StringHolder"; }
  MessageLite* New(Arena*) const override { return new StringHolder; }
  void Clear() override {}
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const MessageLite&) override {}
  size_t ByteSizeLong() const override { return 0; }
  int GetCachedSize() const override { return 0; }
  const char* _InternalParse(const char* ptr, ParseContext*) override { return ptr; }
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream*) const override {
    return ptr;
  }
  // Nothing is handed to the arena here, so the arena will not destroy the field when it goes
  // away.
  void OnDemandRegisterArenaDtor(Arena*) override { ++registrations; }
  int registrations = 0;
};

// Writes the length as a varint, low seven bits first, with the high bit set on each byte but the
// last. For 300 the loop emits 0xAC and leaves 2, so the prefix is the two bytes 0xAC 0x02;
// lengths below 128 take one byte.
std::string PrefixedByLength(const std::string& value) {
  std::string out;
  uint64_t n = value.size();
  while (n >= 0x80) out.push_back(static_cast<char>(n | 0x80)), n >>= 7;
  out.push_back(static_cast<char>(n));
  return out + value;
}

// The repeating alphabet makes lost, repeated or misplaced bytes show up in a comparison, unless
// they are off by a multiple of 26.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A donated field on an arena: the field lives in arena memory and is never destroyed.
struct Donated {
  Arena arena;
  StringHolder message;
  // Bit 35 is bit 3 of the second word, since 35 = 32 + 3. The first word stays zero, so a change
  // to the wrong word can be noticed.
  uint32_t words[2] = {0, 1u << 3};  // field bit 35
  static constexpr int kBit = 35;
  // The initializer allocates from the arena, so this member must stay declared after it.
  InlinedStringField* field = new (arena.Allocate(sizeof(InlinedStringField))) InlinedStringField;
  bool donated() const { return (words[1] >> 3) & 1; }

  // Reads `input` (a length-prefixed value) in chunks of `chunk` bytes (0: flat).
  const char* Read(const std::string& input, int chunk) {
    // The ParseContext constructor sets this to the start of the data.
    const char* ptr;
    // Declared before the context, so that it is destroyed after the context that reads from it.
    std::unique_ptr<vtest::ChunkedInputStream> stream;
    std::unique_ptr<ParseContext> ctx;
    if (chunk == 0) {
      ctx = std::make_unique<ParseContext>(100, false, &ptr, std::string_view(input));
    } else {
      stream = std::make_unique<vtest::ChunkedInputStream>(input, std::vector<int>{chunk});
      ctx = std::make_unique<ParseContext>(100, false, &ptr,
                                           static_cast<io::ZeroCopyInputStream*>(stream.get()));
    }
    // As in a parse loop: the end check brings at least 16 bytes into the buffer.
    REQUIRE_FALSE(ctx->Done(&ptr));
    // The stream and context end with this call, so callers only compare the result with null and
    // never read through it.
    return ctx->ReadArenaString(ptr, field, &arena, words, kBit, &message);
  }
};

TEST_CASE("Donated inlined strings take arena buffers sized from the length") {
  // The lengths sit on both sides of the inline limit of 15 and of a buffer boundary: 23
  // characters and their NUL exactly fill 24 bytes, while 24 characters need a larger buffer.
  for (size_t length : {0, 1, 15, 16, 22, 23, 24, 31, 32, 200, 5000}) {
    for (int chunk : {0, 1, 7, 64}) {
      CAPTURE(length);
      CAPTURE(chunk);
      Donated d;
      const std::string value = Pattern(length);
      // Bytes after the value keep the flat fast path from reaching the end of the input.
      REQUIRE(d.Read(PrefixedByLength(value) + std::string(20, 'z'), chunk) != nullptr);
      EXPECT_EQ(d.field->Get(), value);
      EXPECT(d.donated());
      EXPECT_EQ(d.message.registrations, 0);
      // Capacity leaves out the terminating NUL, hence the minus one: length 23 gives a 24-byte
      // buffer and capacity 23.
      const size_t expected_capacity =
          length <= 15 ? 15 : InlinedStringField::DonatedBufferSize(length) - 1;
      EXPECT_EQ(d.field->Get().capacity(), expected_capacity);
      EXPECT_EQ(string_layout::IsInline(d.field->Get()), length <= 15);
    }
  }
  EXPECT_EQ(InlinedStringField::DonatedBufferSize(23), 24u);
}

TEST_CASE("A donated string keeps its buffer for shorter values and reads over it") {
  Donated d;
  REQUIRE(d.Read(PrefixedByLength(Pattern(40)) + std::string(20, 'z'), 0) != nullptr);
  const char* buffer = d.field->Get().data();
  // Going from 3 back up to 39 shows that the buffer's capacity decides whether a value fits, not
  // the current length. Each length also gets its own letter (D, N, R), so leftovers would be
  // seen.
  for (size_t length : {3, 39, 17}) {
    CAPTURE(length);
    const std::string value(length, static_cast<char>('A' + length % 26));
    REQUIRE(d.Read(PrefixedByLength(value) + std::string(20, 'z'), 0) != nullptr);
    EXPECT_EQ(d.field->Get(), value);
    EXPECT_EQ(d.field->Get().data(), buffer);
  }
}

TEST_CASE("A value above 50000000 bytes ends the donation") {
  Donated d;
  // This first read gives the field an arena buffer, so the large value has to replace storage the
  // field must not free.
  REQUIRE(d.Read(PrefixedByLength(Pattern(30)) + "zz", 0) != nullptr);
  const std::string value = Pattern(50000001);
  REQUIRE(d.Read(PrefixedByLength(value), 0) != nullptr);
  EXPECT(d.field->Get() == value);
  EXPECT_FALSE(d.donated());
  // The cleared bit belongs to the second word; the first must be left alone.
  EXPECT_EQ(d.words[0], 0u);
  EXPECT_EQ(d.message.registrations, 1);
  // The message now destroys the field, which owns heap storage.
  d.field->~InlinedStringField();
}

TEST_CASE("A failed read into a donated string keeps only bytes that were read") {
  for (int chunk : {0, 1, 5}) {
    CAPTURE(chunk);
    Donated d;
    // The '#' never occurs in Pattern, so any old character still counted in the string after the
    // failed read breaks the prefix comparison below.
    REQUIRE(d.Read(PrefixedByLength(std::string(120, '#')) + "zz", 0) != nullptr);
    const std::string value = Pattern(100);
    // The input ends 40 bytes early.
    EXPECT(d.Read(PrefixedByLength(value).substr(0, 61), chunk) == nullptr);
    // The 61 bytes given are one prefix byte and 60 of the value. A shorter result, even an empty
    // one, is accepted too.
    EXPECT_LE(d.field->Get().size(), 60u);
    EXPECT_EQ(d.field->Get(), value.substr(0, d.field->Get().size()));
  }
}

TEST_CASE("Reads into a field that is not donated are ordinary string reads") {
  Donated d;
  // With the bit clear, the 100 characters go to storage the string itself owns, which is why the
  // destructor is called at the end.
  d.words[1] = 0;
  const std::string value = Pattern(100);
  REQUIRE(d.Read(PrefixedByLength(value), 3) != nullptr);
  EXPECT_EQ(d.field->Get(), value);
  d.field->~InlinedStringField();
}

TEST_CASE("Set ends the donation and takes the value's storage") {
  Donated d;
  REQUIRE(d.Read(PrefixedByLength(Pattern(30)) + "zz", 0) != nullptr);
  std::string value = Pattern(70);
  const char* storage = value.data();
  // Set takes the one word and a mask for the bit, where Read passes the whole array and the bit
  // number.
  d.field->Set(std::move(value), &d.arena, d.donated(), &d.words[1], 1u << 3, &d.message);
  EXPECT_EQ(d.field->Get(), Pattern(70));
  // The address survives the move only because 70 characters are too long for the inline buffer.
  EXPECT_EQ(d.field->Get().data(), storage);
  EXPECT(value.empty());
  EXPECT_FALSE(d.donated());
  EXPECT_EQ(d.message.registrations, 1);
  // No longer donated: an ordinary replacement frees the old storage.
  d.field->Set(std::string(Pattern(90)), &d.arena, d.donated(), &d.words[1], 1u << 3,
               &d.message);
  EXPECT_EQ(d.field->Get(), Pattern(90));
  // The count stays at 1 because the donation had already ended; a second registration would mean
  // destroying the field twice.
  EXPECT_EQ(d.message.registrations, 1);
  d.field->~InlinedStringField();
}

TEST_CASE("UpdateDonatedString assigns in place when it fits") {
  Donated d;
  d.field->UpdateDonatedString(&d.arena, "short");
  EXPECT_EQ(d.field->Get(), "short");
  EXPECT(string_layout::IsInline(d.field->Get()));
  d.field->UpdateDonatedString(&d.arena, Pattern(23));
  EXPECT_EQ(d.field->Get(), Pattern(23));
  EXPECT_EQ(d.field->Get().capacity(), 23u);
  const char* buffer = d.field->Get().data();
  // 20 characters fit the capacity of 23 left by the previous value, so no new buffer is taken.
  d.field->UpdateDonatedString(&d.arena, Pattern(20));
  EXPECT_EQ(d.field->Get(), Pattern(20));
  EXPECT_EQ(d.field->Get().data(), buffer);
}

// ---------------------------------------------------------------------------------------------
// String-piece fields

TEST_CASE("CopyFrom of a view into the field's own buffer") {
  for (Arena* arena : {static_cast<Arena*>(nullptr), new Arena}) {
    CAPTURE(arena != nullptr);
    {
      StringPieceField f(arena);
      f.CopyFrom(std::string_view("0123456789abcdef"));
      const char* buffer = f.buffer();
      // Bytes 3 to 11 move to 0 to 8 of the same buffer, so source and destination overlap and the
      // copy has to allow for it.
      f.CopyFrom(f.Get().substr(3, 9));
      EXPECT_EQ(f.Get(), "3456789ab");
      EXPECT_EQ(f.buffer(), buffer);
      f.CopyFrom(f.Get().substr(0, 5));
      EXPECT_EQ(f.Get(), "34567");
      // Longer values grow the buffer; arena buffers are taken in multiples of 8.
      f.CopyFrom(std::string_view(Pattern(30)));
      EXPECT_EQ(f.Get(), Pattern(30));
      EXPECT_EQ(f.buffer_capacity(), 30u);
    }
    // The inner block has already destroyed the field, which may use the arena's memory. Deleting
    // the null arena does nothing.
    delete arena;
  }
}

TEST_CASE("CopyFrom of a Cord of several pieces") {
  core::Cord cord;
  // The 40 pieces add up to 4780 bytes, and each starts again at 'a', so a piece lost or out of
  // order changes the result.
  for (int i = 0; i < 40; ++i) cord.Append(core::Cord(Pattern(100 + i)));
  StringPieceField f;
  f.CopyFrom(cord);
  EXPECT_EQ(f.Get(), std::string(cord));
}

TEST_CASE("Reads into string-piece fields alias, copy, or cross buffers") {
  const std::string value = Pattern(300);
  const std::string input = PrefixedByLength(value) + "zz";
  SUBCASE("an aliasing flat parse points into the input") {
    const char* ptr;
    ParseContext ctx(100, true, &ptr, std::string_view(input));
    int size;
    ptr = ReadSize(ptr, &size);
    StringPieceField f;
    REQUIRE(ctx.ReadStringPiece(ptr, size, &f) != nullptr);
    EXPECT_EQ(f.Get(), value);
    // The value starts after the two-byte prefix of 300. The field points into the input, which
    // must therefore outlive it.
    EXPECT_EQ(f.Get().data(), input.data() + 2);
    EXPECT(f.buffer() == nullptr);
  }
  SUBCASE("a parse without aliasing copies, also across chunks") {
    for (int chunk : {0, 1, 17, 100}) {
      CAPTURE(chunk);
      vtest::ChunkedInputStream stream(input, {chunk});
      const char* ptr;
      auto ctx = chunk == 0 ? std::make_unique<ParseContext>(100, false, &ptr, std::string_view(input))
                            : std::make_unique<ParseContext>(100, false, &ptr,
                                  static_cast<io::ZeroCopyInputStream*>(&stream));
      int size;
      // Without this check a one-byte chunk could leave the second prefix byte outside the buffer
      // when ReadSize runs.
      REQUIRE_FALSE(ctx->Done(&ptr));
      ptr = ReadSize(ptr, &size);
      Arena arena;
      StringPieceField f(&arena);
      REQUIRE(ctx->ReadStringPiece(ptr, size, &f) != nullptr);
      EXPECT_EQ(f.Get(), value);
      // The field holds its own copy even for flat input, where pointing into the input would have
      // been possible.
      EXPECT_EQ(f.Get().data(), f.buffer());
    }
  }
  SUBCASE("a value beyond the limit or the input fails") {
    vtest::ChunkedInputStream stream(input, {7});
    const char* ptr;
    ParseContext ctx(100, false, &ptr, static_cast<io::ZeroCopyInputStream*>(&stream));
    int size;
    REQUIRE_FALSE(ctx.Done(&ptr));
    ptr = ReadSize(ptr, &size);
    StringPieceField f;
    // The limit counts from after the prefix, so 299 is one byte short of the value. It is never
    // popped, as the context is not used after the failure.
    const ParseContext::LimitToken token = ctx.PushLimit(ptr, 299);
    EXPECT(ctx.ReadStringPiece(ptr, size, &f) == nullptr);
    (void)token;
    // These 200 bytes hold the prefix and 198 of the 300 announced, so here the input runs out
    // rather than a limit.
    const std::string cut_input = input.substr(0, 200);
    vtest::ChunkedInputStream cut(cut_input, {7});
    ParseContext short_ctx(100, false, &ptr, static_cast<io::ZeroCopyInputStream*>(&cut));
    REQUIRE_FALSE(short_ctx.Done(&ptr));
    ptr = ReadSize(ptr, &size);
    EXPECT(short_ctx.ReadStringPiece(ptr, size, &f) == nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Helpers

TEST_CASE("StringSpaceUsedExcludingSelfLong counts heap buffers only") {
  EXPECT_EQ(StringSpaceUsedExcludingSelfLong(std::string("short")), 0u);
  std::string long_string(100, 'x');
  // The measure is the capacity, not the length, and like capacity it leaves out the terminating
  // NUL.
  EXPECT_EQ(StringSpaceUsedExcludingSelfLong(long_string), long_string.capacity());
}

TEST_CASE("DuplicateIfNonNullInternal copies to the heap") {
  EXPECT(DuplicateIfNonNullInternal(nullptr) == nullptr);
  Arena arena;
  auto* original = Arena::Create<vtest::Scalars>(&arena, &arena);
  original->set_str("kept");
  // The original belongs to the arena, but the copy has none and must be deleted by its holder.
  std::unique_ptr<MessageLite> copy(DuplicateIfNonNullInternal(original));
  EXPECT(copy->GetArena() == nullptr);
  EXPECT_EQ(static_cast<vtest::Scalars*>(copy.get())->str(), "kept");
}

}  // namespace
}  // namespace internal
}  // namespace msg
