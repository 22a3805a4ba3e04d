// The descriptor table of msg/testing/reflection_weak.schema, as msgc writes one for a file with
// descriptors, over the hand-laid class of reflection_weak_fixture.h.
#include <cstddef>

#include "core/base/internal/call_once.h"
#include "msg/testing/reflection_weak.msg.h"
#include "msg/testing/reflection_weak_fixture.h"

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

msg::internal::DescriptorTable weak_table = {
    false,
    false,
    static_cast<int32_t>(rweak::kReflectionWeakDescriptorBytes.size()),
    rweak::kReflectionWeakDescriptorBytes.data(),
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

const msg::internal::AddDescriptorsRunner weak_runner(&weak_table);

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
