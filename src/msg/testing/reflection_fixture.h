// Message classes with descriptors for the descriptor-assignment tests, laid out by hand the way
// generated classes with descriptors are, so that their tables can hold what msgc never writes (a
// cycle of imports, an import listed twice, a null import): the types of
// msg/testing/reflection_fixture.schema (pkg.A, pkg.A.B, pkg.A.B.C, pkg.Typed and its
// extensions) and of its import msg/testing/reflection_base.schema (pkg.Base), each file with
// its DescriptorTable, offset words and default instances, registered at start-up.
//
// Only what reflection reads is real: fields, has-bits, oneof cases, the extension set, the split
// part, the metadata word. The classes are not parsed or serialised (they encode as empty).
// Typed's split part is copied on the first write through reflection or the accessors; use it on
// the heap only.
#ifndef MSG_TESTING_REFLECTION_FIXTURE_H_
#define MSG_TESTING_REFLECTION_FIXTURE_H_

#include <cstdint>
#include <string>

#include "msg/generated_message_reflection.h"
#include "msg/internal/extension_set.h"
#include "msg/message.h"
#include "msg/repeated_field.h"

namespace reflection_fixture {

// What every fixture class supplies besides its fields and GetMetadata.
class FixtureMessage : public msg::Message {
 public:
  std::string GetTypeName() const override;
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const msg::MessageLite&) override {}
  size_t ByteSizeLong() const override { return 0; }
  int GetCachedSize() const override { return 0; }
  const char* _InternalParse(const char* ptr, msg::internal::ParseContext*) override;
  uint8_t* _InternalSerialize(uint8_t* ptr, msg::io::EpsCopyOutputStream*) const override {
    return ptr;
  }

 protected:
  FixtureMessage() = default;
  explicit FixtureMessage(msg::Arena* arena) : msg::Message(arena) {}
  ~FixtureMessage() override { DeleteUnknownFields(); }
};

// The fixture file's tables (post-order: C, B, A, Typed; enums EA, E) and the base file's.
const msg::internal::DescriptorTable* FixtureFileTable();
const msg::internal::DescriptorTable* BaseFileTable();
// Indexes into the fixture file's metadata.
enum FixtureMessageIndex : int { kIndexC = 0, kIndexB = 1, kIndexA = 2, kIndexTyped = 3 };

// pkg.Base, pkg.A, pkg.A.B and pkg.A.B.C: one optional int32 each, with a has-bit.
template <int kIndex>
class OneInt final : public FixtureMessage {
 public:
  OneInt() = default;
  explicit OneInt(msg::Arena* arena) : FixtureMessage(arena) {}
  static const OneInt& default_instance();
  msg::MessageLite* New(msg::Arena* arena) const override {
    return msg::Arena::Create<OneInt>(arena, arena);
  }
  void Clear() override {
    has_bits_[0] = 0;
    value_ = 0;
  }
  void CheckTypeAndMergeFrom(const msg::MessageLite& other) override {
    const auto& from = static_cast<const OneInt&>(other);
    if (from.has_bits_[0] & 1u) set_value(from.value_);
  }
  msg::Metadata GetMetadata() const override;

  bool has_value() const { return (has_bits_[0] & 1u) != 0; }
  int32_t value() const { return value_; }
  void set_value(int32_t v) {
    has_bits_[0] |= 1u;
    value_ = v;
  }

  uint32_t has_bits_[1] = {};
  int32_t value_ = 0;
};
using C = OneInt<kIndexC>;
using B = OneInt<kIndexB>;
using A = OneInt<kIndexA>;
// The base file's only message.
inline constexpr int kIndexBase = 100;
using Base = OneInt<kIndexBase>;

// pkg.Typed. Has-bits: i32..b are bits 0..12, sp_i64 13, late 14, high 15; bare_db and
// bare_fl have none (presence by value).
class Typed final : public FixtureMessage {
 public:
  struct Split {
    int64_t sp_i64 = 5;
    msg::RepeatedField<int32_t> sp_r_i32;
  };

  Typed();
  ~Typed() override;
  static const Typed& default_instance();
  msg::MessageLite* New(msg::Arena* arena) const override {
    return msg::Arena::Create<Typed>(arena);
  }
  void Clear() override;
  msg::Metadata GetMetadata() const override;

#define RF_SCALAR(name, T, bit)                                    \
  bool has_##name() const { return (has_bits_[0] >> (bit)) & 1u; } \
  T name() const { return name##_; }                               \
  void set_##name(T v) {                                           \
    has_bits_[0] |= 1u << (bit);                                   \
    name##_ = v;                                                   \
  }
  RF_SCALAR(i32, int32_t, 0)
  RF_SCALAR(i64, int64_t, 1)
  RF_SCALAR(u32, uint32_t, 2)
  RF_SCALAR(u64, uint64_t, 3)
  RF_SCALAR(s32, int32_t, 4)
  RF_SCALAR(s64, int64_t, 5)
  RF_SCALAR(f32, uint32_t, 6)
  RF_SCALAR(f64, uint64_t, 7)
  RF_SCALAR(sf32, int32_t, 8)
  RF_SCALAR(sf64, int64_t, 9)
  RF_SCALAR(fl, float, 10)
  RF_SCALAR(db, double, 11)
  RF_SCALAR(b, bool, 12)
  RF_SCALAR(late, int32_t, 14)
  RF_SCALAR(high, int32_t, 15)
#undef RF_SCALAR
  double bare_db() const { return bare_db_; }
  void set_bare_db(double v) { bare_db_ = v; }
  float bare_fl() const { return bare_fl_; }
  void set_bare_fl(float v) { bare_fl_ = v; }

  // The oneof: numbers 20 (o_i32, default 7) and 21 (o_db).
  uint32_t choice_case() const { return oneof_case_[0]; }
  int32_t o_i32() const { return choice_case() == 20 ? choice_.o_i32 : 7; }
  void set_o_i32(int32_t v) {
    oneof_case_[0] = 20;
    choice_.o_i32 = v;
  }
  double o_db() const { return choice_case() == 21 ? choice_.o_db : 0; }
  void set_o_db(double v) {
    oneof_case_[0] = 21;
    choice_.o_db = v;
  }

  const msg::RepeatedField<int32_t>& r_i32() const { return r_i32_; }
  msg::RepeatedField<int32_t>* mutable_r_i32() { return &r_i32_; }
  const msg::RepeatedField<int64_t>& r_i64() const { return r_i64_; }
  msg::RepeatedField<int64_t>* mutable_r_i64() { return &r_i64_; }
  const msg::RepeatedField<uint32_t>& r_u32() const { return r_u32_; }
  msg::RepeatedField<uint32_t>* mutable_r_u32() { return &r_u32_; }
  const msg::RepeatedField<uint64_t>& r_u64() const { return r_u64_; }
  msg::RepeatedField<uint64_t>* mutable_r_u64() { return &r_u64_; }
  const msg::RepeatedField<float>& r_fl() const { return r_fl_; }
  msg::RepeatedField<float>* mutable_r_fl() { return &r_fl_; }
  const msg::RepeatedField<double>& r_db() const { return r_db_; }
  msg::RepeatedField<double>* mutable_r_db() { return &r_db_; }
  const msg::RepeatedField<bool>& r_b() const { return r_b_; }
  msg::RepeatedField<bool>* mutable_r_b() { return &r_b_; }

  // The split part: read in place, copied from the default instance's on the first write.
  const Split* split() const { return split_; }
  int64_t sp_i64() const { return split_->sp_i64; }
  void set_sp_i64(int64_t v) {
    PrepareSplit()->sp_i64 = v;
    has_bits_[0] |= 1u << 13;
  }
  bool has_sp_i64() const { return (has_bits_[0] >> 13) & 1u; }
  const msg::RepeatedField<int32_t>& sp_r_i32() const { return split_->sp_r_i32; }

  const msg::internal::ExtensionSet& extensions() const { return extensions_; }

  uint32_t has_bits_[1] = {};
  msg::internal::ExtensionSet extensions_;
  int32_t i32_ = 7;
  int64_t i64_ = 0;
  uint32_t u32_ = 0;
  uint64_t u64_ = 0;
  int32_t s32_ = 0;
  int64_t s64_ = 0;
  uint32_t f32_ = 0;
  uint64_t f64_ = 0;
  int32_t sf32_ = 0;
  int64_t sf64_ = 0;
  float fl_ = 0;
  double db_ = 0;
  bool b_ = false;
  double bare_db_ = 0;
  float bare_fl_ = 0;
  int32_t late_ = 0;
  int32_t high_ = 0;
  msg::RepeatedField<int32_t> r_i32_;
  msg::RepeatedField<int64_t> r_i64_;
  msg::RepeatedField<uint32_t> r_u32_;
  msg::RepeatedField<uint64_t> r_u64_;
  msg::RepeatedField<float> r_fl_;
  msg::RepeatedField<double> r_db_;
  msg::RepeatedField<bool> r_b_;
  union ChoiceSlot {
    int32_t o_i32;
    double o_db;
  } choice_ = {};
  uint32_t oneof_case_[1] = {};
  Split* split_;

 private:
  Split* PrepareSplit();
};

}  // namespace reflection_fixture

#endif  // MSG_TESTING_REFLECTION_FIXTURE_H_
