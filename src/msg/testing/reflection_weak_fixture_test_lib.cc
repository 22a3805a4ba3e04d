// The descriptor table of the weak-field fixture's file, as msgc writes one for a file with
// descriptors, over the hand-laid class of reflection_weak_fixture.h. The file's schema is built
// here rather than kept as a schema file: the parse-table generator, which every schema of the
// tree goes through, takes no weak fields.
#include <cstddef>
#include <string>

#include "core/base/internal/call_once.h"
#include "msg/testing/reflection_weak_fixture.h"
#include "net/msg/proto/descriptor.msg.h"

namespace reflection_fixture {

namespace {

constexpr uint32_t kWeakNoWord = 0xFFFFFFFF;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define RW_OFFSET(member) static_cast<uint32_t>(offsetof(Weakling, member))

// Special words, then the fields v, w3, w2 and late (the weak ones have no storage of their
// own), then their has-bit indices.
const uint32_t kWeakOffsets[] = {
    RW_OFFSET(has_bits_), 8, kWeakNoWord, 0, RW_OFFSET(weak_), kWeakNoWord, kWeakNoWord, 0,
    RW_OFFSET(v_),        0, 0,           RW_OFFSET(late_),
    0,                    kWeakNoWord, kWeakNoWord, 1,
};

#undef RW_OFFSET
#pragma GCC diagnostic pop

constexpr int kWeakHasBitsIndex = 12;
const msg::internal::SchemaEntry kWeakSchemas[] = {
    {0, kWeakHasBitsIndex, kWeakHasBitsIndex, sizeof(Weakling)}};

const msg::Message* const kWeakDefaults[] = {&Weakling::default_instance()};
msg::Metadata weak_metadata[1];
core::once_flag weak_once;

const msg::internal::DescriptorTable* const kWeakDeps[] = {BaseFileTable()};

void AddWeakField(msg::DescriptorProto* message, const char* name, int number, bool weak) {
  msg::FieldDescriptorProto* field = message->add_field();
  field->set_name(name);
  field->set_number(number);
  field->set_label(msg::FieldDescriptorProto_LABEL_OPTIONAL);
  if (weak) {
    field->set_type(msg::FieldDescriptorProto_TYPE_MESSAGE);
    field->set_type_name(".pkg.Base");
    field->mutable_options()->set_weak(true);
  } else {
    field->set_type(msg::FieldDescriptorProto_TYPE_INT32);
  }
}

// rweak.Weakling: v = 1, weak w3 = 3 and w2 = 2 (declared out of number order), late = 4. The
// first C++ API, whose weak fields need no dependency on the empty message.
const std::string& WeakFileBytes() {
  static const std::string* const bytes = [] {
    msg::FileDescriptorProto file;
    file.set_name("msg/testing/reflection_weak.schema");
    file.set_package("rweak");
    file.add_dependency("msg/testing/reflection_base.schema");
    file.add_weak_dependency(0);
    file.mutable_options()->set_cc_api_version(1);
    // Like its import, whose classes are laid out by hand too.
    file.mutable_options()->set_optimize_for(msg::FileOptions_LITE_RUNTIME);
    msg::DescriptorProto* message = file.add_message_type();
    message->set_name("Weakling");
    AddWeakField(message, "v", 1, false);
    AddWeakField(message, "w3", 3, true);
    AddWeakField(message, "w2", 2, true);
    AddWeakField(message, "late", 4, false);
    return new std::string(file.SerializeAsString());
  }();
  return *bytes;
}

msg::internal::DescriptorTable weak_table = {
    false,
    false,
    0,  // the schema's bytes are set before registration
    nullptr,
    "msg/testing/reflection_weak.schema",
    &weak_once,
    kWeakDeps,
    1,
    1,
    kWeakSchemas,
    kWeakDefaults,
    kWeakOffsets,
    weak_metadata,
    nullptr,
    nullptr,
};

const msg::internal::DescriptorTable* WeakTableGetter() { return &weak_table; }

const msg::internal::DescriptorTable* WeakTableWithBytes() {
  weak_table.descriptor = WeakFileBytes().data();
  weak_table.size = static_cast<int32_t>(WeakFileBytes().size());
  return &weak_table;
}

const msg::internal::AddDescriptorsRunner weak_runner(WeakTableWithBytes());

}  // namespace

const Weakling& Weakling::default_instance() {
  static const Weakling* const instance = new Weakling();
  return *instance;
}

msg::Metadata Weakling::GetMetadata() const {
  return msg::internal::AssignDescriptors(&WeakTableGetter, &weak_once, weak_metadata[0]);
}

void Weakling::Clear() {
  has_bits_[0] = 0;
  v_ = late_ = 0;
  weak_.ClearAll();
}

}  // namespace reflection_fixture
