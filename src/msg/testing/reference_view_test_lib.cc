/*
 * Turns a typed test message into a neutral tree of field numbers and values that can be compared
 * with the reference decoder's. Each View overload makes a Builder for its type, adds the fields
 * that are present and ends with Done, which attaches the unknown bytes and hands over the tree.
 * Singular fields are guarded by a has-flag or a null check and repeated ones add one value per
 * element, so an absent or empty field leaves no entry. Sub-messages are viewed recursively, and
 * numbers are reduced to 64-bit patterns.
 */
#include "msg/testing/reference_view.h"

#include <cstring>
#include <string>
#include <utility>

namespace vtest {
namespace reference {

namespace {

// Sign-extends narrower values on the way in: an int32 of -5 becomes 0xFFFFFFFFFFFFFFFB. Unsigned
// fields bypass this and are zero-extended.
uint64_t Signed(int64_t v) { return static_cast<uint64_t>(v); }

// Copies the bit pattern instead of converting the number: 1.0f gives 0x3F800000, not 1. This
// keeps 0.0 and -0.0 apart and lets identical NaN patterns match.
template <typename T>
uint64_t BitsOf(T v) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 4) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return bits;
  } else {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return bits;
  }
}

// Values of one field number are kept in the order they are added, so repeated elements must be
// added in index order. The type is held by address and must outlive the finished message.
class Builder {
 public:
  explicit Builder(const Type& type) { m_.type = &type; }

  void Scalar(uint32_t number, uint64_t bits) {
    Value v;
    v.bits = bits;
    m_.fields[number].push_back(std::move(v));
  }
  void Bytes(uint32_t number, std::string bytes) {
    Value v;
    v.bytes = std::move(bytes);
    m_.fields[number].push_back(std::move(v));
  }
  void Sub(uint32_t number, Message sub) {
    Value v;
    v.message = std::make_unique<Message>(std::move(sub));
    m_.fields[number].push_back(std::move(v));
  }
  template <typename Field, typename Convert>
  void Each(uint32_t number, const Field& field, Convert convert) {
    for (const auto& v : field) Scalar(number, convert(v));
  }
  // Moves the tree out of the builder, so this must be the last call on it.
  Message Done(const std::string& unknown) {
    m_.unknown = unknown;
    return std::move(m_);
  }

 private:
  Message m_;
};

Message ViewLeaf(const Kinds::Leaf& m) {
  Builder b(LeafType());
  if (m.Has(1)) b.Scalar(1, Signed(m.x));
  if (m.Has(2)) b.Bytes(2, m.y());
  return b.Done(m.unknown_fields());
}

Message ViewBranch(const Tree::Branch& m) {
  Builder b(BranchType());
  if (m.has_leaf) b.Scalar(5, Signed(m.leaf));
  // Recurses through View(Tree), which calls back here for nested branches. A tree that is present
  // but empty still adds a sub-message.
  if (m.tree != nullptr) b.Sub(6, View(*m.tree));
  return b.Done(m.unknown_fields());
}

// The field's message must be a Scalars, since the cast is unchecked. A field with neither
// unparsed bytes nor a message is added as an empty value, so its presence is not lost.
void AddLazy(Builder& b, uint32_t number, const msg::internal::LazyField& field) {
  using State = msg::internal::LazyField::State;
  const State state = field.state();
  if (state == State::kUnparsed || state == State::kUnparsedMaybeUninitialized) {
    b.Bytes(number, std::string(field.bytes()));
  } else if (field.message() != nullptr) {
    b.Sub(number, View(static_cast<const Scalars&>(*field.message())));
  } else {
    b.Bytes(number, "");
  }
}

}  // namespace

Message View(const Scalars& m) {
  Builder b(ScalarsType());
  if (m.Has(1)) b.Scalar(1, Signed(m.i32));
  if (m.Has(2)) b.Scalar(2, Signed(m.i64));
  if (m.Has(3)) b.Scalar(3, m.u32);
  if (m.Has(4)) b.Scalar(4, m.u64);
  if (m.Has(5)) b.Scalar(5, Signed(m.s32));
  if (m.Has(6)) b.Scalar(6, Signed(m.s64));
  if (m.Has(7)) b.Scalar(7, m.f32);
  if (m.Has(8)) b.Scalar(8, m.f64);
  if (m.Has(9)) b.Scalar(9, Signed(m.sf32));
  if (m.Has(10)) b.Scalar(10, Signed(m.sf64));
  if (m.Has(11)) b.Scalar(11, BitsOf(m.fl));
  if (m.Has(12)) b.Scalar(12, BitsOf(m.db));
  if (m.Has(13)) b.Scalar(13, m.b ? 1 : 0);
  if (m.Has(14)) b.Bytes(14, m.str());
  if (m.Has(15)) b.Bytes(15, m.byt());
  b.Each(16, m.packed_i32, [](int v) { return Signed(v); });
  b.Each(17, m.packed_s64, [](long v) { return Signed(v); });
  b.Each(18, m.packed_f32, [](unsigned v) { return uint64_t{v}; });
  b.Each(19, m.packed_db, [](double v) { return BitsOf(v); });
  b.Each(20, m.packed_b, [](bool v) { return uint64_t{v}; });
  for (int i = 0; i < m.rep_str.size(); ++i) b.Bytes(21, m.rep_str.Get(i));
  return b.Done(m.unknown_fields());
}

Message View(const Tree& m) {
  Builder b(TreeType());
  if (m.has_value) b.Scalar(1, Signed(m.value));
  if (m.child != nullptr) b.Sub(2, View(*m.child));
  for (int i = 0; i < m.children.size(); ++i) b.Sub(3, View(m.children_at(i)));
  if (m.branch != nullptr) b.Sub(4, ViewBranch(*m.branch));
  return b.Done(m.unknown_fields());
}

Message View(const Person& m) {
  Builder b(PersonType());
  if (m.has_name) b.Bytes(1, m.name());
  if (m.has_id) b.Scalar(2, Signed(m.id));
  if (m.buddy != nullptr) b.Sub(3, View(*m.buddy));
  return b.Done(m.unknown_fields());
}

Message View(const Kinds& m) {
  Builder b(KindsType());
  auto enums = [&b](uint32_t number, const msg::RepeatedField<int>& field) {
    b.Each(number, field, [](int v) { return Signed(v); });
  };
  for (int number : {1, 2, 3}) {
    if (m.Has(number)) b.Bytes(static_cast<uint32_t>(number), m.inlined(number));
  }
  if (m.Has(4)) b.Bytes(4, std::string(m.bc));
  if (m.Has(5)) b.Bytes(5, std::string(m.sc));
  if (m.Has(6)) b.Bytes(6, std::string(m.uc));
  if (m.Has(7)) b.Scalar(7, Signed(m.level));
  enums(8, m.levels);
  enums(9, m.packed_levels);
  enums(10, m.odds);
  enums(11, m.packed_odds);
  // Each number listed is a singular leaf, and the number after it is a repeated one: 12 goes with
  // 13, 20 with 21.
  for (int number : {12, 20}) {
    if (m.leaf(number) != nullptr) b.Sub(static_cast<uint32_t>(number), ViewLeaf(*m.leaf(number)));
    const auto& leaves = m.leaves(number + 1);
    for (int i = 0; i < leaves.size(); ++i) {
      b.Sub(static_cast<uint32_t>(number + 1),
            ViewLeaf(static_cast<const Kinds::Leaf&>(leaves.Get(i))));
    }
  }
  if (m.Has(14)) AddLazy(b, 14, m.lazy_field(14));
  if (m.Has(15)) b.Scalar(15, Signed(m.odd));
  if (m.Has(16)) b.Bytes(16, m.inlined(16));
  if (m.Has(17)) b.Bytes(17, std::string(m.sc2));
  enums(18, m.levels2);
  enums(19, m.packed_odds2);
  if (m.Has(22)) AddLazy(b, 22, m.lazy_field(22));
  return b.Done(m.unknown_fields());
}

}  // namespace reference
}  // namespace vtest
