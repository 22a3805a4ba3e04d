// The fixture's descriptor tables: what msgc writes for a file with descriptors.
#include <cstddef>
#include <cstring>

#include "core/base/internal/call_once.h"
#include "msg/descriptor.h"
#include "msg/testing/reflection_base.msg.h"
#include "msg/testing/reflection_fixture.h"
#include "msg/testing/reflection_fixture.msg.h"

namespace reflection_fixture {

// The name comes from the descriptor, so a fixture class supplies only its metadata and no name of
// its own.
std::string FixtureMessage::GetTypeName() const { return GetDescriptor()->full_name(); }

// Consumes no input: the position comes back unchanged.
const char* FixtureMessage::_InternalParse(const char* ptr, msg::internal::ParseContext*) {
  return ptr;
}

namespace {

// Marks a word with nothing to point at: a special part the class lacks, or the has-bit index of a
// field without a has-bit.
constexpr uint32_t kNone = 0xFFFFFFFF;
// Set on a field's offset word when the offset counts from the start of Typed::Split instead of
// Typed.
constexpr uint32_t kSplitBit = 0x80000000u;

// Shared by all Typed objects that have not yet written to their split part. Its address is the
// test for "no copy of its own", so it must never be written through split_.
const Typed::Split kDefaultSplit;

// Offsets of members of classes that are not standard-layout, as generated code takes them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define RF_OFFSET(Class, member) static_cast<uint32_t>(offsetof(Class, member))

// One OneInt run: the eight special words, then the field's word; its has-bit index follows.
#define RF_ONE_INT_WORDS(Class)                                                                 \
  RF_OFFSET(Class, has_bits_), 8, kNone, kNone, 0, kNone, kNone, 0, RF_OFFSET(Class, value_), 0

// The fixture file: runs of C, B, A (offset words, then has-bit indices) and Typed.
constexpr int kOneIntRunWords = 10;
// Typed's run starts at word 30, after three runs of 10 words.
constexpr int kTypedRun = 3 * kOneIntRunWords;
constexpr int kTypedFields = 28;

// In Typed's run the has-bit indices must follow the same order as the field offsets. For example,
// sp_i64 is field 24: its offset is word 38 + 24 = 62 and its has-bit index, 13, is word 67 + 24 =
// 91. Both oneof members carry the offset of choice_, because they share the union.
const uint32_t kFixtureOffsets[] = {
    RF_ONE_INT_WORDS(C),
    RF_ONE_INT_WORDS(B),
    RF_ONE_INT_WORDS(A),
    // Typed: special words.
    RF_OFFSET(Typed, has_bits_),
    8,
    RF_OFFSET(Typed, extensions_),
    RF_OFFSET(Typed, oneof_case_),
    0,
    kNone,
    RF_OFFSET(Typed, split_),
    sizeof(Typed::Split),
    // Fields in declaration order.
    RF_OFFSET(Typed, i32_),
    RF_OFFSET(Typed, i64_),
    RF_OFFSET(Typed, u32_),
    RF_OFFSET(Typed, u64_),
    RF_OFFSET(Typed, s32_),
    RF_OFFSET(Typed, s64_),
    RF_OFFSET(Typed, f32_),
    RF_OFFSET(Typed, f64_),
    RF_OFFSET(Typed, sf32_),
    RF_OFFSET(Typed, sf64_),
    RF_OFFSET(Typed, fl_),
    RF_OFFSET(Typed, db_),
    RF_OFFSET(Typed, b_),
    RF_OFFSET(Typed, bare_db_),
    RF_OFFSET(Typed, bare_fl_),
    RF_OFFSET(Typed, choice_),
    RF_OFFSET(Typed, choice_),
    RF_OFFSET(Typed, r_i32_),
    RF_OFFSET(Typed, r_i64_),
    RF_OFFSET(Typed, r_u32_),
    RF_OFFSET(Typed, r_u64_),
    RF_OFFSET(Typed, r_fl_),
    RF_OFFSET(Typed, r_db_),
    RF_OFFSET(Typed, r_b_),
    static_cast<uint32_t>(offsetof(Typed::Split, sp_i64)) | kSplitBit,
    static_cast<uint32_t>(offsetof(Typed::Split, sp_r_i32)) | kSplitBit,
    RF_OFFSET(Typed, late_),
    RF_OFFSET(Typed, high_),
    // The oneof's slot.
    RF_OFFSET(Typed, choice_),
    // Has-bit indices.
    0,
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    9,
    10,
    11,
    12,
    kNone,
    kNone,
    kNone,
    kNone,
    kNone,
    kNone,
    kNone,
    kNone,
    kNone,
    kNone,
    kNone,
    13,
    kNone,
    14,
    15,
};
// 30 + 8 + 28 + 1 + 28 = 95 words. Adding a field to only one of the two lists fails here instead
// of shifting the words after it.
static_assert(sizeof(kFixtureOffsets) / sizeof(uint32_t) ==
              kTypedRun + 8 + kTypedFields + 1 + kTypedFields);

const uint32_t kBaseOffsets[] = {RF_ONE_INT_WORDS(Base)};

#undef RF_ONE_INT_WORDS
#undef RF_OFFSET
#pragma GCC diagnostic pop

// 30 + 8 + 28 + 1 = 67, the word where Typed's has-bit indices begin.
constexpr int kTypedHasBits = kTypedRun + 8 + kTypedFields + 1;

// Each entry gives the start of a run, the start of its has-bit indices (twice) and the object
// size; B, for instance, starts at 10 with its index at 19. The order must match kFixtureDefaults
// and FixtureMessageIndex.
const msg::internal::SchemaEntry kFixtureSchemas[] = {
    {0, 9, 9, sizeof(C)},
    {kOneIntRunWords, kOneIntRunWords + 9, kOneIntRunWords + 9, sizeof(B)},
    {2 * kOneIntRunWords, 2 * kOneIntRunWords + 9, 2 * kOneIntRunWords + 9, sizeof(A)},
    {kTypedRun, kTypedHasBits, kTypedHasBits, sizeof(Typed)},
};
const msg::internal::SchemaEntry kBaseSchemas[] = {{0, 9, 9, sizeof(Base)}};

// Filled by calls during static initialisation. Each default instance is a function-local static,
// so it is built on demand whatever the order.
const msg::Message* const kFixtureDefaults[] = {&C::default_instance(), &B::default_instance(),
                                                &A::default_instance(),
                                                &Typed::default_instance()};
const msg::Message* const kBaseDefaults[] = {&Base::default_instance()};

// One slot per message of the file; GetMetadata picks its slot by FixtureMessageIndex.
msg::Metadata fixture_metadata[4];
const msg::EnumDescriptor* fixture_enums[2];
msg::Metadata base_metadata[1];
// Each file has one flag, named both in its table and in the GetMetadata of its classes; the two
// must stay the same object.
core::once_flag fixture_once;
core::once_flag base_once;

// Tables and import lists point at each other, so the lists are declared first. Without extern, a
// const array would need its initialiser here.
extern const msg::internal::DescriptorTable* const kFixtureDeps[];
extern const msg::internal::DescriptorTable* const kBaseDeps[];

// The base file names the fixture file as its import too, so that registration meets a cycle.
msg::internal::DescriptorTable base_table = {
    false,
    false,
    static_cast<int32_t>(pkg::kReflectionBaseDescriptorBytes.size()),
    pkg::kReflectionBaseDescriptorBytes.data(),
    "msg/testing/reflection_base.schema",
    &base_once,
    kBaseDeps,
    1,
    1,
    kBaseSchemas,
    kBaseDefaults,
    kBaseOffsets,
    base_metadata,
    nullptr,
    nullptr,
};

// The fixture file lists its import twice and a null entry.
msg::internal::DescriptorTable fixture_table = {
    false,
    false,
    static_cast<int32_t>(pkg::kReflectionFixtureDescriptorBytes.size()),
    pkg::kReflectionFixtureDescriptorBytes.data(),
    "msg/testing/reflection_fixture.schema",
    &fixture_once,
    kFixtureDeps,
    3,
    4,
    kFixtureSchemas,
    kFixtureDefaults,
    kFixtureOffsets,
    fixture_metadata,
    fixture_enums,
    nullptr,
};

// The table gives the length as 3, which counts the repeated entry and the null one.
const msg::internal::DescriptorTable* const kFixtureDeps[] = {&base_table, &base_table, nullptr};
const msg::internal::DescriptorTable* const kBaseDeps[] = {&fixture_table};

const msg::internal::DescriptorTable* FixtureTableGetter() { return &fixture_table; }
const msg::internal::DescriptorTable* BaseTableGetter() { return &base_table; }

// Defined after the tables and arrays because dynamic initialisation within a file follows
// definition order, and kFixtureDefaults must be filled before registration. The base table gets
// no runner here; it is named in kFixtureDeps.
const msg::internal::AddDescriptorsRunner fixture_runner(&fixture_table);

}  // namespace

const msg::internal::DescriptorTable* FixtureFileTable() { return &fixture_table; }
const msg::internal::DescriptorTable* BaseFileTable() { return &base_table; }

// The instance is never deleted, so the pointers in the default tables stay valid through program
// exit.
template <int kIndex>
const OneInt<kIndex>& OneInt<kIndex>::default_instance() {
  static const OneInt* const instance = new OneInt();
  return *instance;
}

// kIndexBase (100) is only a tag that selects the base file, whose single slot is 0. Other values
// index fixture_metadata directly.
template <int kIndex>
msg::Metadata OneInt<kIndex>::GetMetadata() const {
  if constexpr (kIndex == kIndexBase) {
    return msg::internal::AssignDescriptors(&BaseTableGetter, &base_once, base_metadata[0]);
  } else {
    return msg::internal::AssignDescriptors(&FixtureTableGetter, &fixture_once,
                                            fixture_metadata[kIndex]);
  }
}

// The member definitions above are visible only in this file, so each index in use needs its
// instantiation here.
template class OneInt<kIndexC>;
template class OneInt<kIndexB>;
template class OneInt<kIndexA>;
template class OneInt<kIndexBase>;

// The const_cast only lets split_ hold either the shared default or an own copy; writers must go
// through PrepareSplit first.
Typed::Typed() : split_(const_cast<Split*>(&kDefaultSplit)) {}

// Only an own copy is released. Its storage came from plain operator new, so the destructor is
// called by hand before the storage is freed.
Typed::~Typed() {
  if (split_ != &kDefaultSplit) {
    split_->~Split();
    ::operator delete(split_);
  }
}

const Typed& Typed::default_instance() {
  static const Typed* const instance = new Typed();
  return *instance;
}

msg::Metadata Typed::GetMetadata() const {
  return msg::internal::AssignDescriptors(&FixtureTableGetter, &fixture_once,
                                          fixture_metadata[kIndexTyped]);
}

// Call before every write to the split part. The first call gives the object its own copy, where
// sp_i64 starts at 5; later calls return that copy.
Typed::Split* Typed::PrepareSplit() {
  if (split_ == &kDefaultSplit) {
    void* own = ::operator new(sizeof(Split));
    std::memcpy(own, &kDefaultSplit, sizeof(Split));
    split_ = static_cast<Split*>(own);
  }
  return split_;
}

// Restores declared defaults, not just zeros: i32 returns to 7. Setting the oneof case to 0 is
// enough to reset the choice, since the accessors check the case before reading the union.
void Typed::Clear() {
  has_bits_[0] = 0;
  extensions_.Clear();
  i32_ = 7;
  i64_ = s64_ = sf64_ = 0;
  s32_ = sf32_ = late_ = high_ = 0;
  u32_ = f32_ = 0;
  u64_ = f64_ = 0;
  fl_ = bare_fl_ = 0;
  db_ = bare_db_ = 0;
  b_ = false;
  r_i32_.Clear();
  r_i64_.Clear();
  r_u32_.Clear();
  r_u64_.Clear();
  r_fl_.Clear();
  r_db_.Clear();
  r_b_.Clear();
  oneof_case_[0] = 0;
  // An own split copy is kept and reset in place, with sp_i64 back to 5. The shared default is
  // skipped because other objects read it.
  if (split_ != &kDefaultSplit) {
    split_->sp_i64 = kDefaultSplit.sp_i64;
    split_->sp_r_i32.Clear();
  }
}

}  // namespace reflection_fixture
