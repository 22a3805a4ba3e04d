// The C++ names of generated classes (testing/cpp_names.schema): keyword fields take a trailing
// underscore, nested enums and messages are members of their message, oneof members have case
// constants, and repeated scalars and strings are set by index.
#include <string>
#include <type_traits>

#include "msg/compiler/testing/cpp_names.msg.h"
#include "testing/test.h"

namespace gentest::names {
namespace {

TEST_CASE("Fields named by keywords take a trailing underscore; the wire keeps their numbers") {
  Named m;
  EXPECT_FALSE(m.has_delete_());
  m.set_delete_(5);
  m.set_protected_("p");
  m.add_class_(7);
  EXPECT(m.has_delete_());
  EXPECT_EQ(m.delete_(), 5);
  EXPECT_EQ(m.protected_(), "p");
  // The accessor name is `class_`, so adding `_size` gives two underscores.
  EXPECT_EQ(m.class__size(), 1);
  // 08 05 is field 1 as a varint, 12 01 'p' is field 2 with length 1, and 18 07 is field 3 as a
  // varint. The repeated field is therefore unpacked; packed, it would be 1A 01 07.
  EXPECT(m.SerializeAsString() == std::string("\x08\x05\x12\x01p\x18\x07", 7));
  m.clear_delete_();
  EXPECT_FALSE(m.has_delete_());
  EXPECT_EQ(m.GetTypeName(), "gentest.names.Named");
}

TEST_CASE("Nested enums and messages are members of their message") {
  // The nested names must be the very same types as the flat ones, so that code can mix both
  // spellings.
  static_assert(std::is_same_v<Named::Kind, Named_Kind>);
  static_assert(std::is_same_v<Named::Inner, Named_Inner>);
  static_assert(Named::SPECIAL == Named_SPECIAL && Named::PLAIN == Named_PLAIN);
  EXPECT(Named::Kind_IsValid(3));
  EXPECT_FALSE(Named::Kind_IsValid(1));
  Named m;
  // Nothing has been set yet, so the getter supplies the default.
  EXPECT(m.kind() == Named::SPECIAL);  // the declared default
  m.set_kind(Named::PLAIN);
  Named::Inner* inner = m.mutable_inner();
  inner->set_x(2);
  EXPECT_EQ(m.inner().x(), 2);
}

TEST_CASE("Oneof members have case constants") {
  Named m;
  EXPECT_EQ(m.choice_case(), Named::CHOICE_NOT_SET);
  m.set_first_choice(1);
  EXPECT_EQ(m.choice_case(), Named::kFirstChoice);
  // Asking for the mutable member is what switches the case from first_choice; set_x only changes
  // the sub-message.
  m.mutable_second_choice()->set_x(3);
  EXPECT_EQ(m.choice_case(), Named::kSecondChoice);
  EXPECT_EQ(static_cast<int>(Named::kSecondChoice), 7);
  m.clear_choice();
  EXPECT_EQ(m.choice_case(), Named::CHOICE_NOT_SET);
}

TEST_CASE("Repeated scalars, enums and strings are set by index") {
  Named m;
  m.add_class_(1);
  m.add_class_(2);
  // Replaces an existing element without changing the size: {1, 2} becomes {1, -4}.
  m.set_class_(1, -4);
  EXPECT_EQ(m.class_(0), 1);
  EXPECT_EQ(m.class_(1), -4);
  m.add_kinds(Named::PLAIN);
  m.set_kinds(0, Named::SPECIAL);
  EXPECT(m.kinds(0) == Named::SPECIAL);
  m.add_names("a");
  m.add_names("b");
  m.set_names(0, "x");
  // Edits the stored string through the pointer, turning "b" into "bc".
  m.mutable_names(1)->append("c");
  EXPECT_EQ(m.names(0), "x");
  EXPECT_EQ(m.names(1), "bc");
  std::string joined;
  // Iteration follows index order, so "x" and "bc" join to "xbc".
  for (const std::string& name : m.names()) joined += name;
  EXPECT_EQ(joined, "xbc");
  EXPECT_FALSE(m.names().empty());
}

}  // namespace
}  // namespace gentest::names
