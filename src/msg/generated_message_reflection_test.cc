/*
 * Tests how generated files register with the descriptor pool and obtain their descriptors and
 * reflections, by comparing a file's DescriptorTable with what its classes' own accessors answer.
 * A test that expects filled arrays first calls GetMetadata or GetDescriptor on a class of that
 * file, since that call does the filling. Registration and assignment happen once per process, so
 * cases that need a file still unassigned rerun themselves by name in a fresh process. Cases that
 * register extra tables or end the process run in a child, and the parent judges only its output
 * and exit state.
 */
#include "msg/generated_message_reflection.h"

#include <string>
#include <thread>
#include <vector>

#include "msg/descriptor.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/testing/probe.msg.h"
#include "msg/testing/reflection_bare.msg.h"
#include "msg/testing/reflection_fixture.h"
#include "msg/testing/reflection_types.msg.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "vgen/test_messages.msg.h"

namespace {

using msg::internal::DescriptorTable;
namespace rf = reflection_fixture;

// Nested types come before the type that holds them: C sits in B and B in A, so the array reads C,
// B, A, and the top-level Typed comes last.
TEST_CASE("AssignDescriptors: post-order metadata and enum order of a nested file") {
  // Asking for A's metadata assigns the whole file, so the raw table entries below may be read
  // only after this call.
  const msg::Metadata a = rf::A::default_instance().GetMetadata();
  REQUIRE(a.descriptor != nullptr);
  EXPECT_EQ(a.descriptor->full_name(), "pkg.A");
  const DescriptorTable* table = rf::FixtureFileTable();
  const char* const kMessages[] = {"pkg.A.B.C", "pkg.A.B", "pkg.A", "pkg.Typed"};
  for (int i = 0; i < table->num_messages; ++i) {
    CAPTURE(i);
    REQUIRE(table->file_level_metadata[i].descriptor != nullptr);
    EXPECT_EQ(table->file_level_metadata[i].descriptor->full_name(), kMessages[i]);
    const msg::Reflection* reflection = table->file_level_metadata[i].reflection;
    REQUIRE(reflection != nullptr);
    EXPECT_EQ(reflection->descriptor(), table->file_level_metadata[i].descriptor);
    // Compared by address: the reflection has to refer to the very object at the same index, not
    // to an equal one.
    EXPECT_EQ(reflection->schema().default_instance, table->default_instances[i]);
    EXPECT_EQ(reflection->schema().object_size, table->schemas[i].object_size);
  }
  // EA belongs to message A and therefore precedes E, which the file itself declares.
  EXPECT_EQ(table->file_level_enum_descriptors[0]->full_name(), "pkg.A.EA");
  EXPECT_EQ(table->file_level_enum_descriptors[1]->full_name(), "pkg.E");
  // Each class's GetMetadata answers its own entry.
  EXPECT_EQ(rf::C::default_instance().GetDescriptor()->full_name(), "pkg.A.B.C");
  EXPECT_EQ(rf::B::default_instance().GetDescriptor()->full_name(), "pkg.A.B");
  EXPECT_EQ(rf::Typed::default_instance().GetDescriptor()->full_name(), "pkg.Typed");
  // The schema of Typed comes from its own run of offset words.
  const msg::internal::ReflectionSchema& typed =
      rf::Typed::default_instance().GetReflection()->schema();
  // The split size is the last special word of Typed's run, so a wrong offsets_index for this
  // message would show up here.
  EXPECT_EQ(typed.sizeof_split, sizeof(rf::Typed::Split));
  EXPECT(typed.IsSplit());
  EXPECT(typed.HasExtensionSet());
  EXPECT_EQ(typed.has_bit_indices[26], 14u);
}

// Repeats the layout checks on a generated file, taking the expected names, addresses and sizes
// from the classes themselves.
TEST_CASE("Generated tables: post-order arrays, the class's schema and its import's table") {
  const DescriptorTable* table = &msg_file_msg_testing_reflection_types_schema_descriptor_table;
  const msg::Metadata outer = rtypes::Outer::default_instance().GetMetadata();
  REQUIRE(outer.descriptor != nullptr);
  EXPECT_EQ(outer.descriptor->full_name(), "rtypes.Outer");
  struct Entry {
    const char* name;
    const msg::Message* default_instance;
    size_t size;
  };
  // Expected post-order: Typed is a top-level type placed before Outer, then Outer's tree follows
  // from the innermost type outwards.
  const Entry kEntries[] = {
      {"rtypes.Typed", &rtypes::Typed::default_instance(), sizeof(rtypes::Typed)},
      {"rtypes.Outer.Mid.Inner", &rtypes::Outer_Mid_Inner::default_instance(),
       sizeof(rtypes::Outer_Mid_Inner)},
      {"rtypes.Outer.Mid", &rtypes::Outer_Mid::default_instance(), sizeof(rtypes::Outer_Mid)},
      {"rtypes.Outer", &rtypes::Outer::default_instance(), sizeof(rtypes::Outer)},
  };
  // Stops on any other count, because the loop runs to the table's count while indexing the four
  // rows of kEntries.
  REQUIRE(table->num_messages == 4);
  for (int i = 0; i < table->num_messages; ++i) {
    CAPTURE(i);
    const msg::Metadata& metadata = table->file_level_metadata[i];
    REQUIRE(metadata.reflection != nullptr);
    EXPECT_EQ(metadata.descriptor->full_name(), kEntries[i].name);
    EXPECT_EQ(metadata.reflection->schema().default_instance, kEntries[i].default_instance);
    EXPECT_EQ(static_cast<size_t>(metadata.reflection->schema().object_size), kEntries[i].size);
    // Checks the opposite direction: the class's own accessor must land on this same array entry.
    EXPECT_EQ(kEntries[i].default_instance->GetDescriptor(), metadata.descriptor);
  }
  EXPECT_EQ(rtypes::Outer_Level_descriptor()->full_name(), "rtypes.Outer.Level");
  EXPECT_EQ(rtypes::Kind_descriptor()->full_name(), "rtypes.Kind");
  // Level is nested in Outer, so it takes index 0, ahead of the file-level Kind.
  EXPECT_EQ(table->file_level_enum_descriptors[0], rtypes::Outer_Level_descriptor());
  EXPECT_EQ(table->file_level_service_descriptors, nullptr);
  // The import is registered through the table's deps.
  REQUIRE(table->num_deps == 1);
  // The import is recognised by the address of its table, which must be the one object that the
  // other generated file defines.
  EXPECT_EQ(table->deps[0], &msg_file_msg_testing_reflection_bare_schema_descriptor_table);
  // This flag tells of registration only; it does not show whether the import's descriptors have
  // been assigned.
  EXPECT(table->deps[0]->is_initialized);
  const msg::internal::ReflectionSchema& typed =
      rtypes::Typed::default_instance().GetReflection()->schema();
  EXPECT(typed.IsSplit());
  EXPECT(typed.HasExtensionSet());
  EXPECT(typed.HasHasbits());
  // Bare is the counterpart to Typed: an offset word of -1 for the has-bits has to come out as
  // absent.
  EXPECT_FALSE(rtypes::Bare::default_instance().GetReflection()->schema().HasHasbits());
  // The generated factory hands out the default instances.
  EXPECT_EQ(msg::MessageFactory::generated_factory()->GetPrototype(outer.descriptor),
            &rtypes::Outer::default_instance());
}

TEST_CASE("Generated classes with descriptors keep unknown fields in an UnknownFieldSet") {
  // Field 99 is unknown; 120 lies in the extension range but no extension has that number; 100
  // is the extension ext_i32.
  const std::string wire = {'\x98', '\x06', '\x05',  // 99: varint 5
                            '\xc2', '\x07', '\x02', 'h', 'i',  // 120: "hi"
                            '\xa0', '\x06', '\x03'};         // 100: varint 3
  // A tag is the field number times 8 plus the wire type, written seven bits at a time with the
  // low bits first: 99 * 8 + 0 = 792 gives 0x98 0x06, and 120 * 8 + 2 = 962 gives 0xc2 0x07.
  rtypes::Typed m;
  REQUIRE(m.ParseFromString(wire));
  const msg::UnknownFieldSet& unknown = m.unknown_fields();
  // Two and not three: number 100 is parsed into the extension set, while 120 has no extension to
  // go to.
  REQUIRE(unknown.field_count() == 2);
  EXPECT_EQ(unknown.field(0).number(), 99);
  EXPECT_EQ(unknown.field(0).varint(), 5u);
  EXPECT_EQ(unknown.field(1).number(), 120);
  EXPECT_EQ(unknown.field(1).length_delimited(), "hi");
  EXPECT_EQ(m.GetExtension(rtypes::ext_i32), 3);
  // The fields take 3 + 5 + 3 = 11 bytes, so unknown fields count towards the size just as the
  // extension does.
  EXPECT_EQ(m.ByteSizeLong(), wire.size());
  // Extensions are written at their range, unknown fields last.
  EXPECT_EQ(m.SerializeAsString(), wire.substr(8) + wire.substr(0, 8));
  // The copy is made before Clear empties m, and it must carry the unknown fields along.
  rtypes::Typed copy(m);
  EXPECT_EQ(copy.unknown_fields().field_count(), 2);
  m.Clear();
  EXPECT_EQ(m.unknown_fields().field_count(), 0);
  EXPECT_EQ(m.ByteSizeLong(), 0u);

  // A number that the closed enum does not declare is kept as an unknown varint.
  rtypes::Outer outer;
  // 0x10 is the tag of field 2 as a varint (2 * 8 + 0), given twice. The value 5 is not declared
  // and goes to the unknown fields; the value 1 is HIGH and sets the field.
  REQUIRE(outer.ParseFromString(std::string{'\x10', '\x05', '\x10', '\x01'}));
  EXPECT_EQ(outer.level(), rtypes::Outer_HIGH);
  REQUIRE(outer.unknown_fields().field_count() == 1);
  EXPECT_EQ(outer.unknown_fields().field(0).number(), 2);
  EXPECT_EQ(outer.unknown_fields().field(0).varint(), 5u);
}

TEST_CASE("AssignDescriptors: a non-eager file leaves its imports unassigned (fresh process)") {
  // The first run takes this branch, starts the same case in a new process and judges the result.
  // The string must equal the case's name, since it selects what the child runs. In the shared
  // process an earlier case may already have assigned Base, and the null checks below would then
  // fail.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "AssignDescriptors: a non-eager file leaves its imports unassigned (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  const DescriptorTable* base = rf::BaseFileTable();
  // Static registration has registered the import (twice named, through a cycle) once.
  EXPECT(base->is_initialized);
  EXPECT(rf::FixtureFileTable()->is_initialized);
  // This assigns the fixture file, which imports Base but is not eager.
  EXPECT(rf::A::default_instance().GetDescriptor() != nullptr);
  // Reads the import's array directly, because Base's own accessor would assign the file and so
  // destroy the state being tested.
  EXPECT(base->file_level_metadata[0].descriptor == nullptr);
  EXPECT(base->file_level_metadata[0].reflection == nullptr);
  // Used, the import is assigned too.
  EXPECT_EQ(rf::Base::default_instance().GetDescriptor()->full_name(), "pkg.Base");
  EXPECT(base->file_level_metadata[0].reflection != nullptr);
}

TEST_CASE(
    "AssignDescriptors: two threads build the file once, one Reflection per message "
    "(fresh process)") {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "AssignDescriptors: two threads build the file once, one Reflection per message "
        "(fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  // Each thread writes only its own elements and both joins precede the reads, so these arrays
  // need no lock.
  msg::Metadata seen_a[2];
  msg::Metadata seen_typed[2];
  std::thread first([&] {
    seen_a[0] = rf::A::default_instance().GetMetadata();
    seen_typed[0] = rf::Typed::default_instance().GetMetadata();
  });
  // Asks in the reverse order, so that the two threads can reach the file's once-flag through
  // different messages.
  std::thread second([&] {
    seen_typed[1] = rf::Typed::default_instance().GetMetadata();
    seen_a[1] = rf::A::default_instance().GetMetadata();
  });
  first.join();
  second.join();
  REQUIRE(seen_a[0].reflection != nullptr);
  // Building the file twice would produce a second Reflection, so equal pointers are the evidence
  // of a single build.
  EXPECT_EQ(seen_a[0].reflection, seen_a[1].reflection);
  EXPECT_EQ(seen_typed[0].reflection, seen_typed[1].reflection);
  EXPECT_NE(seen_a[0].reflection, seen_typed[0].reflection);
  EXPECT_EQ(seen_a[0].descriptor->file(), msg::DescriptorPool::generated_pool()->FindFileByName(
                                              "msg/testing/reflection_fixture.schema"));
}

// Tables over two schema files that nothing else registers, for registration in a child.
struct ChildTables {
  // The tables hold the addresses of these flags and arrays, so the object must stay where it was
  // constructed; a copy would still point into its source.
  core::once_flag top_once;
  core::once_flag dep_once;
  const DescriptorTable* top_deps[3];
  const DescriptorTable* dep_deps[1];
  DescriptorTable top;
  DescriptorTable dep;

  ChildTables() {
    // Only the address of top_deps is stored here; its elements are filled at the end of the
    // constructor. The message arrays can be null because there are zero messages and the test
    // registers the file without assigning it.
    top = DescriptorTable{false,
                          false,
                          static_cast<int32_t>(vgen::kProbeDescriptorBytes.size()),
                          vgen::kProbeDescriptorBytes.data(),
                          "msg/testing/probe.schema",
                          &top_once,
                          top_deps,
                          3,
                          0,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};
    dep = DescriptorTable{false,
                          false,
                          static_cast<int32_t>(vgen::kTestMessagesDescriptorBytes.size()),
                          vgen::kTestMessagesDescriptorBytes.data(),
                          "vgen/test_messages.schema",
                          &dep_once,
                          dep_deps,
                          1,
                          0,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};
    // top names dep twice with a null in between, and dep names top back. Registration has to pass
    // over the null and mark a table before following its imports, or the cycle would not end.
    top_deps[0] = &dep;
    top_deps[1] = nullptr;
    top_deps[2] = &dep;
    dep_deps[0] = &top;
  }
};

TEST_CASE("AddDescriptorsRunner: a twice-imported file in a cycle registers once (child)") {
  const testing::ChildResult child = testing::RunInChild([] {
    // Static, so that the tables last until the child exits and not merely until the lambda
    // returns.
    static ChildTables tables;
    msg::internal::AddDescriptorsRunner runner(&tables.top);
    // Registering either again would end the process ("File is already registered").
    msg::internal::AddDescriptorsRunner again(&tables.dep);
    // The exit code names the failed step: 3 for an unset flag, 4 and 5 for a file absent from the
    // pool. _exit leaves at once, without running exit handlers.
    if (!tables.top.is_initialized || !tables.dep.is_initialized) _exit(3);
    const msg::DescriptorPool* pool = msg::DescriptorPool::internal_generated_pool();
    if (pool->FindFileByName("msg/testing/probe.schema") == nullptr) _exit(4);
    if (pool->FindFileByName("vgen/test_messages.schema") == nullptr) _exit(5);
  });
  CAPTURE(child.output);
  EXPECT(child.exited);
  EXPECT_EQ(child.exit_status, 0);
}

TEST_CASE("AssignDescriptors: a table the pool cannot build ends the process (child)") {
  const testing::ChildResult child = testing::RunInChild([] {
    static core::once_flag once;
    // Marked registered, so only the lookup of its name can fail.
    static DescriptorTable table{true,    false,   0,       nullptr, "pkg/absent.schema",
                                 &once,   nullptr, 0,       0,       nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr};
    msg::internal::AssignDescriptors(&table);
  });
  EXPECT(child.Aborted());
  // The text of the failed condition ties the abort to the file lookup rather than to some other
  // check.
  EXPECT(child.output.find("file != nullptr") != std::string::npos);
}

TEST_CASE("Generated factory: prototypes of assigned files, null for other pools") {
  msg::MessageFactory* factory = msg::MessageFactory::generated_factory();
  const msg::Descriptor* typed = rf::Typed::default_instance().GetDescriptor();
  EXPECT_EQ(factory->GetPrototype(typed), &rf::Typed::default_instance());
  // C is found by name, without its class's accessor, yet it has a prototype because a file's
  // messages are registered together.
  const msg::Descriptor* c =
      msg::DescriptorPool::generated_pool()->FindMessageTypeByName("pkg.A.B.C");
  EXPECT_EQ(factory->GetPrototype(c), &rf::C::default_instance());
  // The same file built in another pool has no generated prototype.
  msg::DescriptorPool other(msg::internal::GeneratedDatabase());
  // Same name and same encoded file, but a different Descriptor object. A factory that went by
  // name would return a prototype here.
  const msg::Descriptor* foreign = other.FindMessageTypeByName("pkg.A");
  REQUIRE(foreign != nullptr);
  EXPECT(factory->GetPrototype(foreign) == nullptr);
}

}  // namespace

namespace {

TEST_CASE("Generated factory: eight threads racing one unregistered file (fresh process)") {
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "Generated factory: eight threads racing one unregistered file (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    // Registered once, and the foreign pool's descriptor was refused silently.
    EXPECT(r.output.find("already registered") == std::string::npos);
    EXPECT(r.output.find("generated pool") == std::string::npos);
    return;
  }
  const msg::DescriptorPool* pool = msg::DescriptorPool::generated_pool();
  // Looking the types up by name avoids the classes' GetMetadata, which would assign the file
  // before the threads start.
  const msg::Descriptor* types[] = {pool->FindMessageTypeByName("pkg.A"),
                                    pool->FindMessageTypeByName("pkg.A.B.C"),
                                    pool->FindMessageTypeByName("pkg.Typed")};
  for (const msg::Descriptor* type : types) REQUIRE(type != nullptr);
  msg::MessageFactory* factory = msg::MessageFactory::generated_factory();
  // One slot per thread and type, allocated in advance: the threads write distinct elements and
  // the vector does not grow, so no lock is needed.
  std::vector<const msg::Message*> seen(8 * 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // Neighbouring threads start at different types: thread 0 asks for 0, 1, 2 and thread 4
        // for 1, 2, 0. For t = 4 and i = 2, which is 0 and the result goes to slot 12.
        const int which = (t + i) % 3;
        seen[t * 3 + which] = factory->GetPrototype(types[which]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Kept in the same order as types, so that expected[i] matches slot t * 3 + i for each thread.
  const msg::Message* expected[] = {&rf::A::default_instance(), &rf::C::default_instance(),
                                    &rf::Typed::default_instance()};
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[t * 3 + i], expected[i]);
  }
  // Comes after the race, when Typed is already registered, so a null answer is due to the foreign
  // pool and not to a file still waiting for registration.
  msg::DescriptorPool other(msg::internal::GeneratedDatabase());
  const msg::Descriptor* foreign = other.FindMessageTypeByName("pkg.Typed");
  REQUIRE(foreign != nullptr);
  EXPECT(factory->GetPrototype(foreign) == nullptr);
}

TEST_CASE("Generated factory: a file registered twice ends the process (child)") {
  const testing::ChildResult child = testing::RunInChild([] {
    // Static registration has already entered this file. Calling the factory directly goes around
    // the table's is_initialized flag, which makes a repeated AddDescriptorsRunner harmless.
    msg::MessageFactory::InternalRegisterGeneratedFile(rf::FixtureFileTable());
  });
  EXPECT(child.Aborted());
  EXPECT(child.output.find("File is already registered: msg/testing/reflection_fixture.schema") !=
         std::string::npos);
}

}  // namespace

namespace {

TEST_CASE("Generated factory: registering a type outside the file registration ends the process") {
  const testing::ChildResult child = testing::RunInChild([] {
    // The caller has to hold the factory's registration mutex, and this call does not. The
    // descriptor argument is evaluated first, so the file is already assigned when the lock check
    // ends the process.
    msg::MessageFactory::InternalRegisterGeneratedMessage(
        rf::Typed::default_instance().GetDescriptor(), &rf::Typed::default_instance());
  });
  EXPECT(child.Aborted());
  EXPECT(child.output.find("thread should hold write lock") != std::string::npos);
}

}  // namespace
