/*
 * Checks that unknown fields survive writing, copying and reading back, through both the
 * coded-stream reader and the parse-context reader. Helpers write a set in either form through
 * buffers of a chosen size, parse bytes in pieces, and turn a set into text so that tests can
 * compare strings. Describing a set converts its Cords for good, so checks on the Cord state have
 * to come before it. The conversion counter is shared by the whole process, so tests compare it
 * with a value taken earlier.
 */
#include "msg/unknown_field_set.h"

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/strings/cord.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/varint_parse.h"
#include "msg/io/coded_input_stream.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/io/internal/test_streams.h"
#include "msg/testing/chunked_input_stream.h"
#include "msg/wire_format.h"
#include "testing/test.h"

namespace msg {
namespace {

using internal::WireFormat;

enum class UnknownForm { kPlain, kItems };

// Writes `set` through an output stream of `chunk`-byte buffers (0: one flat buffer of exactly
// the computed size).
std::string WriteUnknown(const UnknownFieldSet& set, UnknownForm form, int chunk) {
  const size_t size = form == UnknownForm::kPlain ? WireFormat::ComputeUnknownFieldsSize(set)
                                                  : WireFormat::ComputeUnknownMessageSetItemsSize(set);
  auto write = [&](uint8_t* target, io::EpsCopyOutputStream* stream) {
    return form == UnknownForm::kPlain
               ? WireFormat::InternalSerializeUnknownFieldsToArray(set, target, stream)
               : WireFormat::InternalSerializeUnknownMessageSetItemsToArray(set, target, stream);
  };
  if (chunk == 0) {
    // With no spare room in the buffer, a wrong size computation shows up as a stream error or as
    // differing bytes.
    std::string out(size, '\0');
    uint8_t* target;
    io::EpsCopyOutputStream stream(out.data(), static_cast<int>(size), false, &target);
    target = stream.Trim(write(target, &stream));
    REQUIRE_FALSE(stream.HadError());
    return out;
  }
  io::internal::ChunkedOutputStream output(chunk);
  {
    // The inner scope ends the stream's life before the collected output is read.
    uint8_t* target;
    io::EpsCopyOutputStream stream(&output, false, &target);
    stream.Trim(write(target, &stream));
    REQUIRE_FALSE(stream.HadError());
  }
  return output.Contents();
}

// Reads `bytes` with the parse-context reader, flat or in `chunk`-byte pieces.
bool ParseUnknownWithContext(const std::string& bytes, int chunk, UnknownFieldSet* set) {
  vtest::ChunkedInputStream input(bytes, {chunk, 0});
  const char* ptr;
  internal::ParseContext ctx =
      chunk == 0 ? internal::ParseContext(100, false, &ptr, std::string_view(bytes))
                 : internal::ParseContext(100, false, &ptr,
                                          static_cast<io::ZeroCopyInputStream*>(&input));
  // Works like the loop in _InternalParse, except that a zero or end-group tag is a failure here,
  // because at the top level there is no group to close.
  while (!ctx.Done(&ptr)) {
    uint32_t tag;
    ptr = internal::ReadTag(ptr, &tag);
    if (ptr == nullptr || tag == 0 || (tag & 7) == 4) return false;
    ptr = internal::UnknownFieldParse(tag, set, ptr, &ctx);
    if (ptr == nullptr) return false;
  }
  return ptr != nullptr;
}

// The records as text, nested sets in braces; reading a Cord-held value converts it.
std::string DescribeUnknown(const UnknownFieldSet& set) {
  std::string out;
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& f = set.field(i);
    out += std::to_string(f.number()) + ":";
    switch (f.type()) {
      case UnknownField::kVarint: out += "v" + std::to_string(f.varint()); break;
      case UnknownField::kFixed32: out += "i" + std::to_string(f.fixed32()); break;
      case UnknownField::kFixed64: out += "l" + std::to_string(f.fixed64()); break;
      case UnknownField::kLengthDelimited: out += "s'" + f.length_delimited() + "'"; break;
      case UnknownField::kGroup: out += "{" + DescribeUnknown(f.group()) + "}"; break;
    }
    out += " ";
  }
  return out;
}

// Probes by taking the lock and putting kCordFree back, which converts nothing. The calling thread
// must not hold the record already, or it would wait for itself.
bool IsCordHeld(const UnknownField& field) {
  if (!field.LockLengthDelimitedAsCordSlow()) return false;
  field.UnlockLengthDelimited(UnknownField::kCordFree);
  return true;
}

void FillRandomUnknown(std::mt19937& rng, int depth, UnknownFieldSet* set) {
  const int count = static_cast<int>(rng() % 6);
  for (int i = 0; i < count; ++i) {
    // Numbers whose tags take 1 to 5 bytes.
    const int number = 1 + static_cast<int>(rng() % (1u << (rng() % 29)));
    // At depth 0 the draw runs from 0 to 4 and leaves out groups, which bounds the nesting.
    switch (rng() % (depth > 0 ? 6 : 5)) {
      case 0: set->AddVarint(number, uint64_t{rng()} << (rng() % 40)); break;
      case 1: set->AddFixed32(number, rng()); break;
      case 2: set->AddFixed64(number, (uint64_t{rng()} << 32) | rng()); break;
      case 3: set->AddLengthDelimited(number)->assign(rng() % 300, static_cast<char>(rng())); break;
      case 4: set->AddLengthDelimitedCord(number, core::Cord(std::string(rng() % 5000, 'c'))); break;
      case 5: FillRandomUnknown(rng, depth - 1, set->AddGroup(number)); break;
    }
  }
}

TEST_CASE("UnknownFieldSet: message-set items, tags of empty values, Cord records by form") {
  UnknownFieldSet set;
  set.AddVarint(9, 1);
  set.AddLengthDelimited(5)->assign(300, 'x');
  set.AddFixed32(6, 7);
  // Only record 5 becomes an item: start 0B, number 10 05, value tag 1A, length AC 02 (44 + 2 *
  // 128 = 300), the bytes, and the end 0C. That makes 6 + 300 + 1 = 307 bytes; the varint and
  // fixed32 records are left out.
  const std::string expected = std::string("\x0B\x10\x05\x1A\xAC\x02", 6) +
                               std::string(300, 'x') + "\x0C";
  EXPECT_EQ(WireFormat::ComputeUnknownMessageSetItemsSize(set), 307u);
  for (int chunk : {0, 1, 16, 64}) {
    CAPTURE(chunk);
    EXPECT_EQ(WriteUnknown(set, UnknownForm::kItems, chunk), expected);
  }

  UnknownFieldSet empty_value;
  empty_value.AddLengthDelimited(3);
  std::string bytes = "old";
  EXPECT(empty_value.SerializeToString(&bytes));
  // Field 3 has the tag (3 << 3) | 2 = 0x1A, followed by the length 0; the earlier content must be
  // gone.
  EXPECT_EQ(bytes, std::string("\x1A\x00", 2));

  UnknownFieldSet none;
  EXPECT_EQ(WireFormat::ComputeUnknownFieldsSize(none), 0u);
  EXPECT_EQ(WireFormat::ComputeUnknownMessageSetItemsSize(none), 0u);
  EXPECT(none.SerializeToString(&bytes));
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(none.SpaceUsedExcludingSelfLong(), 0);

  // The item form reads a Cord in place; the plain form turns it into a string once.
  UnknownFieldSet cords;
  const std::string payload(10000, 'q');
  cords.AddLengthDelimitedCord(1000, core::Cord(payload));
  const int64_t conversions = internal::UnknownFieldCordConversionsForTest();
  // Four one-byte tags, two bytes for the number 1000 (E8 07), two for the length 10000 (90 4E),
  // then the payload.
  EXPECT_EQ(WireFormat::ComputeUnknownMessageSetItemsSize(cords), 4u + 2u + 2u + 10000u);
  const std::string items = WriteUnknown(cords, UnknownForm::kItems, 100);
  EXPECT_EQ(items, std::string("\x0B\x10\xE8\x07\x1A\x90\x4E", 7) + payload + "\x0C");
  EXPECT(IsCordHeld(cords.field(0)));
  EXPECT_EQ(internal::UnknownFieldCordConversionsForTest(), conversions);
  // The tag of field 1000 is 1000 * 8 + 2 = 8002, which as a varint is C2 3E.
  EXPECT_EQ(WriteUnknown(cords, UnknownForm::kPlain, 0),
            std::string("\xC2\x3E\x90\x4E", 4) + payload);
  EXPECT_FALSE(IsCordHeld(cords.field(0)));
  EXPECT_EQ(internal::UnknownFieldCordConversionsForTest(), conversions + 1);
  EXPECT_EQ(WriteUnknown(cords, UnknownForm::kItems, 0), items);
}

TEST_CASE("UnknownFieldSet: malformed input fails both readers; a stray end-group changes nothing") {
  // Inputs with a zero byte state their length, since a plain literal would end there. The "short
  // string" literal is split because a, b and c would otherwise be read as further digits of the
  // hex escape; it holds 3 of the 5 announced bytes.
  const struct {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"field 0", std::string("\x02\x00", 2)},
      {"field 0 varint", std::string("\x00\x01", 2)},
      {"wire type 6", "\x0E\x01"},
      {"wire type 7", "\x0F\x01"},
      {"group closed by another number", "\x0B\x08\x01\x14"},
      {"input ends inside a group", "\x0B\x08\x01"},
      {"short fixed64", "\x09\x01\x02"},
      {"short string", "\x0A\x05" "abc"},
      {"top-level end-group", "\x08\x01\x0C"},
  };
  for (const auto& c : bad) {
    const std::string name = c.name;
    CAPTURE(name);
    UnknownFieldSet set;
    // A record put in beforehand shows that a failed parse has still cleared the set.
    set.AddVarint(1, 2);
    EXPECT_FALSE(set.ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size())));
    EXPECT_EQ(set.field_count(), 0);
    for (int chunk : {0, 1, 3}) {
      UnknownFieldSet by_context;
      EXPECT_FALSE(ParseUnknownWithContext(c.bytes, chunk, &by_context));
    }
  }

  // Merging from a stream that stops on an end-group tag leaves the set as it was.
  const std::string stray("\x08\x05\x10\x06\x0C", 5);
  UnknownFieldSet set;
  set.AddFixed32(3, 4);
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(stray.data()),
                             static_cast<int>(stray.size()));
  // Two good fields precede the end-group tag 0C, and neither may reach the set.
  EXPECT_FALSE(set.MergeFromCodedStream(&input));
  EXPECT_EQ(DescribeUnknown(set), "3:i4 ");

  // Groups deeper than the recursion limit fail; a well-formed group parses.
  std::string deep;
  // Every one of the 101 start tags has its end tag, so only the depth can make this input fail.
  for (int i = 0; i < 101; ++i) deep += "\x0B";
  for (int i = 0; i < 101; ++i) deep += "\x0C";
  EXPECT_FALSE(set.ParseFromArray(deep.data(), static_cast<int>(deep.size())));
  const std::string group("\x0B\x10\x01\x1A\x00\x0C\x20\x00", 8);
  EXPECT(set.ParseFromArray(group.data(), static_cast<int>(group.size())));
  // Group 1 holds 10 01 (field 2 is 1) and 1A 00 (field 3 is empty) and closes with 0C; 20 00 is
  // field 4 with the value 0.
  EXPECT_EQ(DescribeUnknown(set), "1:{2:v1 3:s'' } 4:v0 ");
}

TEST_CASE("UnknownFieldSet: random nested sets write, measure and read back alike") {
  std::mt19937 rng(84);
  for (int round = 0; round < 300; ++round) {
    UnknownFieldSet set;
    FillRandomUnknown(rng, 5, &set);
    UnknownFieldSet copy;
    // The copy is made while Cord values are still Cords, so DeepCopy's Cord branch is exercised
    // before the next line converts those in the source.
    copy.MergeFrom(set);
    const std::string described = DescribeUnknown(set);  // converts the Cords of `set`
    EXPECT_EQ(DescribeUnknown(copy), described);

    const size_t size = WireFormat::ComputeUnknownFieldsSize(copy);
    std::string bytes;
    REQUIRE(copy.SerializeToString(&bytes));
    REQUIRE_EQ(bytes.size(), size);
    REQUIRE_EQ(WriteUnknown(set, UnknownForm::kPlain, 7), bytes);

    UnknownFieldSet parsed;
    parsed.AddVarint(1, 1);  // cleared by the parse
    REQUIRE(parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    REQUIRE_EQ(DescribeUnknown(parsed), described);
    UnknownFieldSet by_context;
    // Even rounds read flat memory and odd ones read pieces of 1 to 17 bytes; round 19, for
    // example, uses 1 + 19 % 17 = 3.
    REQUIRE(ParseUnknownWithContext(bytes, round % 2 == 0 ? 0 : 1 + round % 17, &by_context));
    REQUIRE_EQ(DescribeUnknown(by_context), described);

    // Merging appends after what is there.
    parsed.MergeFrom(by_context);
    REQUIRE_EQ(DescribeUnknown(parsed), described + described);
    // The merged set is empty exactly when the original was, and an empty set reports 0.
    EXPECT_EQ(parsed.SpaceUsedExcludingSelfLong() > 0, !set.empty());
  }
}

TEST_CASE("UnknownFieldSet: a copied Cord record shares the data and outlives nothing") {
  const std::string payload(20000, 'z');
  UnknownFieldSet source;
  source.AddLengthDelimitedCord(8, core::Cord(payload));
  const int64_t space = source.SpaceUsedExcludingSelfLong();
  EXPECT_GE(space, static_cast<int64_t>(payload.size()));
  {
    UnknownFieldSet copy;
    copy.MergeFrom(source);
    // Each record has its own lock word, so one thread can hold both at once. Equal chunk
    // addresses then show that the copy shares the bytes instead of duplicating them.
    REQUIRE(copy.field(0).LockLengthDelimitedAsCordSlow());
    REQUIRE(source.field(0).LockLengthDelimitedAsCordSlow());
    EXPECT_EQ((*copy.field(0).locked_cord().chunk_begin()).data(),
              (*source.field(0).locked_cord().chunk_begin()).data());
    source.field(0).UnlockLengthDelimited(UnknownField::kCordFree);
    copy.field(0).UnlockLengthDelimited(UnknownField::kCordFree);
  }
  // The copy has been destroyed by now and the source must still be whole. This read also converts
  // the source, so the merge below copies a string record.
  EXPECT_EQ(source.field(0).length_delimited(), payload);
  // A string-held copy of a string record owns its own bytes.
  UnknownFieldSet strings;
  strings.MergeFrom(source);
  EXPECT_NE(strings.field(0).length_delimited().data(), source.field(0).length_delimited().data());
  EXPECT_EQ(strings.field(0).length_delimited(), payload);
}

TEST_CASE("UnknownFieldSet: threads reading one Cord record as a string convert it once") {
  const std::string payload(5000, 'w');
  for (int round = 0; round < 200; ++round) {
    UnknownFieldSet set;
    set.AddLengthDelimitedCord(2, core::Cord(payload));
    const int64_t before = internal::UnknownFieldCordConversionsForTest();
    const std::string* seen[4] = {};
    size_t sizes[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread writes only its own slots, and they are read after the joins, so the arrays
      // need no lock. The index is captured by value because the loop goes on changing it.
      threads.emplace_back([&set, &seen, &sizes, t] {
        const std::string& value = set.field(0).length_delimited();
        seen[t] = &value;
        sizes[t] = value.size();
      });
    }
    for (std::thread& thread : threads) thread.join();
    REQUIRE_EQ(internal::UnknownFieldCordConversionsForTest(), before + 1);
    for (int t = 0; t < 4; ++t) {
      // Equal addresses mean that the threads which did not convert the value found the finished
      // string instead of building another.
      REQUIRE_EQ(seen[t], seen[0]);
      REQUIRE_EQ(sizes[t], payload.size());
    }
    REQUIRE_EQ(*seen[0], payload);
  }
}

}  // namespace
}  // namespace msg
