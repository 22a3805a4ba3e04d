// Generated classes of types without fields: everything they hold is unknown fields, kept,
// written, sized, merged and copied by ZeroFieldsBase, alone and as sub-messages.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "msg/arena.h"
#include "msg/internal/zero_fields_base.h"
#include "msg/descriptor.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/testing/extension_sets.msg.h"
#include "msg/unknown_field_set.h"
#include "msg/wire_format.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace zero_fields_test {
namespace {

// The cast to char keeps bytes above 0x7f, such as 0x96, intact in the string.
std::string ZfBytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A varint, a fixed32, a length-delimited field and a group holding a varint.
const std::string& ZfUnknownBytes() {
  // The pieces take 3, 5, 4 and 4 bytes, 16 in all. The tag 0x23 opens group 4 and 0x24 closes it.
  static const std::string bytes =
      ZfBytes({0x08, 0x96, 0x01, 0x15, 1, 2, 3, 4, 0x1A, 2, 'h', 'i', 0x23, 0x08, 5, 0x24});
  return bytes;
}

TEST_CASE("A field-less message keeps every field it reads and writes it back") {
  // Ties the test to the shared base: if the generated class had another base, the checks below
  // would say nothing about ZeroFieldsBase.
  static_assert(std::is_base_of_v<ZeroFieldsBase, xsets::Nothing>);
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    Arena arena;
    // The same steps run for a heap object and an arena object, since the two differ in who frees
    // them.
    auto* nothing = static_cast<xsets::Nothing*>(
        xsets::Nothing::default_instance().New(on_arena ? &arena : nullptr));
    REQUIRE(nothing->ParseFromString(ZfUnknownBytes()));
    // The varint within the group belongs to the group's own set, so four fields are counted and
    // not five.
    EXPECT_EQ(nothing->unknown_fields().field_count(), 4);
    EXPECT(nothing->IsInitialized());
    EXPECT_EQ(nothing->ByteSizeLong(), ZfUnknownBytes().size());
    // Must follow ByteSizeLong, which is what stores the cached size.
    EXPECT_EQ(nothing->GetCachedSize(), static_cast<int>(ZfUnknownBytes().size()));
    EXPECT_EQ(nothing->SerializeAsString(), ZfUnknownBytes());

    xsets::Nothing copy;
    copy.CopyFrom(*nothing);
    EXPECT_EQ(copy.SerializeAsString(), ZfUnknownBytes());
    // Merging appends fields without replacing equal ones, so the bytes appear twice.
    copy.MergeFrom(*nothing);
    EXPECT_EQ(copy.SerializeAsString(), ZfUnknownBytes() + ZfUnknownBytes());
    copy.CopyFrom(copy);  // onto itself: nothing changes
    EXPECT_EQ(copy.SerializeAsString(), ZfUnknownBytes() + ZfUnknownBytes());
    // Through the base class's entry points, which use the class data.
    static_cast<Message&>(copy).CopyFrom(*nothing);
    // The earlier doubled content must be gone, which shows that a copy clears the target first.
    EXPECT_EQ(copy.SerializeAsString(), ZfUnknownBytes());

    nothing->Clear();
    EXPECT(nothing->unknown_fields().empty());
    EXPECT_EQ(nothing->ByteSizeLong(), 0u);
    EXPECT_EQ(nothing->SerializeAsString(), "");
    // An object on the arena is released with the arena and must not be deleted.
    if (!on_arena) delete nothing;
  }
}

TEST_CASE("A field-less message is reached through its descriptor and reflection") {
  xsets::Nothing nothing;
  REQUIRE(nothing.ParseFromString(ZfUnknownBytes()));
  EXPECT_EQ(nothing.GetDescriptor()->full_name(), "xsets.Nothing");
  EXPECT_EQ(nothing.GetTypeName(), "xsets.Nothing");
  const Reflection* r = nothing.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(nothing, &fields);
  // Reflection lists only declared fields that are set; unknown ones are reached through
  // GetUnknownFields, which must return the same object as the class's accessor.
  EXPECT(fields.empty());
  EXPECT_EQ(&r->GetUnknownFields(nothing), &nothing.unknown_fields());
  // Strictly greater, because the stored unknown fields take memory beyond the object itself.
  EXPECT_GT(nothing.SpaceUsedLong(), sizeof(xsets::Nothing));
  // The reflection-based writer and the class write the same bytes.
  EXPECT_EQ(WireFormat::ByteSize(nothing), ZfUnknownBytes().size());
  // A prototype from the generated factory makes objects of the class.
  const Message* prototype = MessageFactory::generated_factory()->GetPrototype(
      nothing.GetDescriptor());
  // Compares addresses: the factory must hand out the class's own default instance, not an equal
  // message built at run time.
  EXPECT_EQ(prototype, &xsets::Nothing::default_instance());
}

TEST_CASE("A field-less message reads its end the way every message does") {
  struct Case {
    const char* name;
    std::string bytes;
    bool parses;
  };
  // The stray 0x0C does not make _InternalParse return null; it returns with that tag recorded,
  // and ParseFromString has to refuse it. In the other failing cases the field itself cannot be
  // read.
  const Case cases[] = {
      {"empty input", "", true},
      {"an end-group tag at the top", ZfBytes({0x08, 1, 0x0C}), false},
      {"a malformed varint", ZfBytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0x01}), false},
      {"a length beyond the input", ZfBytes({0x1A, 5, 'a'}), false},
      {"an unclosed group", ZfBytes({0x23, 0x08, 5}), false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    xsets::Nothing nothing;
    EXPECT_EQ(nothing.ParseFromString(c.bytes), c.parses);
  }
}

TEST_CASE("Field-less sub-messages keep their unknown fields inside their holder") {
  // Holds { one: <unknown>, many: [<unknown>, <empty>] }.
  const std::string& inner = ZfUnknownBytes();
  // Each length is cast to a single byte, which works because the inner message has 16 bytes. The
  // last element has length 0.
  const std::string bytes = ZfBytes({0x0A, static_cast<int>(inner.size())}) + inner +
                            ZfBytes({0x12, static_cast<int>(inner.size())}) + inner +
                            ZfBytes({0x12, 0});
  xsets::Holds holds;
  REQUIRE(holds.ParseFromString(bytes));
  // The inner bytes belong to the declared fields `one` and `many`, so nothing may end up in the
  // holder's own set.
  EXPECT(holds.unknown_fields().empty());
  EXPECT_EQ(holds.one().unknown_fields().field_count(), 4);
  REQUIRE_EQ(holds.many_size(), 2);
  EXPECT_EQ(holds.many(1).unknown_fields().field_count(), 0);
  // The empty element must be written back as 12 00, or the bytes would differ.
  EXPECT_EQ(holds.SerializeAsString(), bytes);
  xsets::Holds copy(holds);
  EXPECT_EQ(copy.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace zero_fields_test
}  // namespace internal
}  // namespace msg
