// vtest.Kinds and its group class Leaf: construction, clearing, merging, sizes, serialising and
// equality. They parse only through their parse tables (test_messages_tables_test_lib.cc).
#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "msg/internal/tc_parser.h"
#include "msg/io/coded_output_stream.h"
#include "msg/testing/test_messages.h"
#include "msg/testing/twin_wire.h"

namespace vtest {

using msg::internal::ParseContext;
using msg::io::EpsCopyOutputStream;

namespace {

using namespace twin_wire;

constexpr int kLazyNumbers[] = {14, 22};
// The order matches DonationBit: 1, 2, 3 and 16 have bits 0 to 3. The constructor takes its count
// of donated strings from this array, so a new inlined field needs a change in both places.
constexpr int kInlinedNumbers[] = {1, 2, 3, 16};

// Sign-extends to 64 bits before the varint is taken, as the wire format wants for int32 and
// enums: -1 becomes all ones and takes ten bytes, while 1 takes one.
uint64_t Int32Bits(int32_t v) { return static_cast<uint64_t>(int64_t{v}); }

// Counts the elements alone, without tag or length. ByteSizeLong uses it for packed and unpacked
// fields alike, and WritePacked writes it as the length prefix.
size_t PackedBytes(const msg::RepeatedField<int>& field) {
  size_t n = 0;
  for (int v : field) n += VarintSize(Int32Bits(v));
  return n;
}

uint8_t* WritePacked(uint32_t number, const msg::RepeatedField<int>& field, uint8_t* ptr,
                     EpsCopyOutputStream* stream) {
  // An empty packed field writes nothing, not even a tag with length 0; ByteSizeLong skips it in
  // the same way.
  if (field.empty()) return ptr;
  ptr = stream->EnsureSpace(ptr);
  ptr = EpsCopyOutputStream::WriteLengthDelim(number, static_cast<uint32_t>(PackedBytes(field)),
                                              ptr);
  // Room is asked for again before each element, because the list can be far longer than what one
  // EnsureSpace call provides.
  for (int v : field) {
    ptr = EpsCopyOutputStream::UnsafeVarint(Int32Bits(v), stream->EnsureSpace(ptr));
  }
  return ptr;
}

// A group has no length prefix: its body stands between a start and an end tag with the same
// number. That is why ByteSizeLong counts two tags for each group.
uint8_t* WriteGroup(uint32_t number, const Kinds::Leaf& leaf, uint8_t* ptr,
                    EpsCopyOutputStream* stream) {
  ptr = EpsCopyOutputStream::WriteTag(number, kStartGroup, stream->EnsureSpace(ptr));
  ptr = leaf._InternalSerialize(ptr, stream);
  return EpsCopyOutputStream::WriteTag(number, kEndGroup, stream->EnsureSpace(ptr));
}

// The repeated fields are typed by the base class. The cast holds as long as every element is a
// Leaf, which add_leaves ensures by adding from Leaf's default instance.
const Kinds::Leaf& LeafAt(const msg::RepeatedPtrField<msg::MessageLite>& field, int i) {
  return static_cast<const Kinds::Leaf&>(field.Get(i));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Leaf

const Kinds::Leaf& Kinds::Leaf::default_instance() {
  // Created on the first call and never deleted, so references to it stay valid until the program
  // ends.
  static const Leaf* instance = new Leaf();
  return *instance;
}

void Kinds::Leaf::Clear() {
  // Has-bits must be read before they are reset below; a string that was never set needs no
  // clearing.
  if (Has(2)) y_.ClearToEmpty();
  x = 0;
  has_bits_ = 0;
  _internal_metadata_.Clear();
}

void Kinds::Leaf::CheckTypeAndMergeFrom(const msg::MessageLite& other_base) {
  const auto& o = static_cast<const Leaf&>(other_base);
  // Only fields present in `o` are taken, so a value already here survives when the other message
  // lacks that field.
  if (o.Has(1)) set_x(o.x);
  if (o.Has(2)) set_y(o.y());
  _internal_metadata_.MergeFrom(o._internal_metadata_);
}

size_t Kinds::Leaf::ByteSizeLong() const {
  size_t n = unknown_fields().size();
  // The 1 is the tag: field numbers up to 15 fit in a one-byte tag.
  if (Has(1)) n += 1 + VarintSize(Int32Bits(x));
  if (Has(2)) n += LengthDelimitedSize(2, y().size());
  return CachedSize(n);
}

const char* Kinds::Leaf::_InternalParse(const char* ptr, ParseContext* ctx) {
  return msg::internal::TcParser::ParseLoop(this, ptr, ctx, Table());
}

uint8_t* Kinds::Leaf::_InternalSerialize(uint8_t* ptr, EpsCopyOutputStream* stream) const {
  if (Has(1)) ptr = WriteVarintField(1, Int32Bits(x), ptr, stream);
  if (Has(2)) ptr = stream->WriteString(2, y(), stream->EnsureSpace(ptr));
  return SerializeUnknown(ptr, stream);
}

bool Equals(const Kinds::Leaf& a, const Kinds::Leaf& b) {
  // Values are compared even when absent on both sides, which relies on an absent field holding
  // its default; Clear restores that.
  return a.Has(1) == b.Has(1) && a.Has(2) == b.Has(2) && a.x == b.x && a.y() == b.y() &&
         a.unknown_fields() == b.unknown_fields();
}

// ---------------------------------------------------------------------------------------------
// Kinds

const Kinds& Kinds::default_instance() {
  static const Kinds* instance = new Kinds();
  return *instance;
}

// On an arena the inlined strings start donated: their storage is the arena's.
Kinds::Kinds(msg::Arena* arena)
    : TestMessage(arena), levels(arena), packed_levels(arena), odds(arena), packed_odds(arena),
      levels2(arena), packed_odds2(arena), leaves_(arena), leaves2_(arena) {
  // Sets one bit per inlined string: with four of them (1 << 4) - 1 = 15, so bits 0 to 3 are all
  // set.
  if (arena != nullptr) donated_[0] = (uint32_t{1} << std::size(kInlinedNumbers)) - 1;
}

Kinds::~Kinds() {
  // A donated string's storage belongs to the arena: forget it instead of freeing it.
  for (int number : kInlinedNumbers) {
    if (Donated(number)) {
      // Constructs an empty string over the old one without destroying it. The members are
      // destroyed after this body, and by then the string must no longer point at arena memory.
      new (const_cast<msg::internal::InlinedStringField&>(InlinedField(number))
               .UnsafeMutablePointer()) std::string();
    }
  }
  // On an arena the leaves and lazy messages were allocated there and go with it; off an arena
  // this object owns them, and deleting a null pointer does nothing.
  if (GetArena() != nullptr) return;
  delete leaf_;
  delete leaf2_;
  delete lazy_.message();
  delete lazy2_.message();
}

// Meaningful only for the numbers in kInlinedNumbers: 1, 2 and 3 map to bits 0, 1 and 2, and 16 to
// bit 3.
int Kinds::DonationBit(int number) const { return number == 16 ? 3 : number - 1; }

// Any number other than 1, 2 or 3 yields bi2_, so callers must pass a member of kInlinedNumbers.
const msg::internal::InlinedStringField& Kinds::InlinedField(int number) const {
  switch (number) {
    case 1: return bi_;
    case 2: return si_;
    case 3: return ui_;
    default: return bi2_;
  }
}

void Kinds::set_inlined(int number, std::string_view v) {
  auto& field = const_cast<msg::internal::InlinedStringField&>(InlinedField(number));
  Mark(number);
  // A donated string may have its buffer in the arena. A plain assign that outgrew it would hand
  // that buffer to the heap's deallocator, so the arena-aware update is used until the string is
  // no longer donated.
  if (Donated(number)) {
    field.UpdateDonatedString(GetArena(), v);
  } else {
    field.UnsafeMutablePointer()->assign(v);
  }
}

// Returns null when the field is absent, so callers test Has before dereferencing. A field that
// still holds parsed bytes is decoded by this read, although the method is const.
const Scalars* Kinds::lazy(int number) const {
  if (!Has(number)) return nullptr;
  return &static_cast<const Scalars&>(
      lazy_field(number).GetByPrototype(&Scalars::default_instance(), GetArena()));
}

// Marks the field present even if the caller then changes nothing. Any number but 14 selects
// lazy2_.
Scalars* Kinds::mutable_lazy(int number) {
  Mark(number);
  auto& field = number == 14 ? lazy_ : lazy2_;
  return static_cast<Scalars*>(field.MutableByPrototype(&Scalars::default_instance(), GetArena()));
}

// The pointer itself tells whether the group is there: sizes, writing and merging test it for
// null. The leaf is created on first use, and later calls return the same one, so merges
// accumulate in it.
Kinds::Leaf* Kinds::mutable_leaf(int number) {
  Leaf*& leaf = number == 12 ? leaf_ : leaf2_;
  if (leaf == nullptr) leaf = msg::Arena::Create<Leaf>(GetArena(), GetArena());
  return leaf;
}

Kinds::Leaf* Kinds::add_leaves(int number) {
  auto& field = number == 13 ? leaves_ : leaves2_;
  return static_cast<Leaf*>(field.Add(Leaf::default_instance()));
}

void Kinds::Clear() {
  for (int number : kInlinedNumbers) {
    // Clearing in place frees no buffer, so donated and heap strings can be treated alike. The
    // donation bits stay as they are, because the storage still belongs to whoever owned it
    // before.
    const_cast<msg::internal::InlinedStringField&>(InlinedField(number))
        .UnsafeMutablePointer()
        ->clear();
  }
  bc.Clear(), sc.Clear(), uc.Clear(), sc2.Clear();
  level = 0, odd = 0;
  levels.Clear(), packed_levels.Clear(), odds.Clear(), packed_odds.Clear();
  levels2.Clear(), packed_odds2.Clear();
  // The pointers are reset on an arena too, since a non-null leaf would still be counted and
  // written as present.
  for (Leaf** leaf : {&leaf_, &leaf2_}) {
    if (GetArena() == nullptr) delete *leaf;
    *leaf = nullptr;
  }
  leaves_.Clear(), leaves2_.Clear();
  lazy_.Clear(), lazy2_.Clear();
  has_bits_ = 0;
  _internal_metadata_.Clear();
}

// `other_base` must be a Kinds. Present singular fields replace the ones here, repeated fields
// append, and groups and lazy messages merge field by field.
void Kinds::CheckTypeAndMergeFrom(const msg::MessageLite& other_base) {
  const auto& o = static_cast<const Kinds&>(other_base);
  for (int number : kInlinedNumbers) {
    if (o.Has(number)) set_inlined(number, o.inlined(number));
  }
  // The comma joins both actions under the one condition, so an absent Cord or enum neither marks
  // nor overwrites the field here.
  if (o.Has(4)) Mark(4), bc = o.bc;
  if (o.Has(5)) Mark(5), sc = o.sc;
  if (o.Has(6)) Mark(6), uc = o.uc;
  if (o.Has(7)) Mark(7), level = o.level;
  if (o.Has(15)) Mark(15), odd = o.odd;
  if (o.Has(17)) Mark(17), sc2 = o.sc2;
  auto append = [](msg::RepeatedField<int>& to, const msg::RepeatedField<int>& from) {
    for (int v : from) to.Add(v);
  };
  append(levels, o.levels), append(packed_levels, o.packed_levels);
  append(odds, o.odds), append(packed_odds, o.packed_odds);
  append(levels2, o.levels2), append(packed_odds2, o.packed_odds2);
  for (int number : {12, 20}) {
    // mutable_leaf is called only when the source has the group; calling it regardless would
    // create an empty group that is then written.
    if (o.leaf(number) != nullptr) mutable_leaf(number)->CheckTypeAndMergeFrom(*o.leaf(number));
  }
  for (int number : {13, 21}) {
    for (int i = 0; i < o.leaves(number).size(); ++i) {
      add_leaves(number)->CheckTypeAndMergeFrom(LeafAt(o.leaves(number), i));
    }
  }
  for (int number : kLazyNumbers) {
    if (o.Has(number)) mutable_lazy(number)->CheckTypeAndMergeFrom(*o.lazy(number));
  }
  _internal_metadata_.MergeFrom(o._internal_metadata_);
}

// Must agree with _InternalSerialize byte for byte: a field added or skipped under some condition
// in one needs the same in the other.
size_t Kinds::ByteSizeLong() const {
  size_t n = unknown_fields().size();
  for (int number : kInlinedNumbers) {
    if (Has(number)) n += LengthDelimitedSize(number, inlined(number).size());
  }
  const std::pair<int, const core::Cord*> cords[] = {{4, &bc}, {5, &sc}, {6, &uc}, {17, &sc2}};
  for (const auto& [number, cord] : cords) {
    if (Has(number)) n += LengthDelimitedSize(number, cord->size());
  }
  if (Has(7)) n += 1 + VarintSize(Int32Bits(level));
  if (Has(15)) n += 1 + VarintSize(Int32Bits(odd));
  // Unpacked fields repeat the tag for each element: levels2 (18, a two-byte tag) holding {1, 300}
  // takes 2 * 2 + 3 = 7 bytes. The same values packed in field 19 take 2 + 1 + 3 = 6.
  for (const auto& [number, field] : {std::pair{8, &levels}, {10, &odds}, {18, &levels2}}) {
    n += static_cast<size_t>(field->size()) * TagSize(number) + PackedBytes(*field);
  }
  for (const auto& [number, field] :
       {std::pair{9, &packed_levels}, {11, &packed_odds}, {19, &packed_odds2}}) {
    if (!field->empty()) n += LengthDelimitedSize(number, PackedBytes(*field));
  }
  for (int number : {12, 20}) {
    if (leaf(number) != nullptr) n += 2 * TagSize(number) + leaf(number)->ByteSizeLong();
  }
  for (int number : {13, 21}) {
    for (int i = 0; i < leaves(number).size(); ++i) {
      n += 2 * TagSize(number) + LeafAt(leaves(number), i).ByteSizeLong();
    }
  }
  for (int number : kLazyNumbers) {
    // Only the tag is added here, so the lazy field's own count has to cover the length prefix as
    // well as the content.
    if (Has(number)) n += TagSize(number) + lazy_field(number).ByteSizeLong();
  }
  return CachedSize(n);
}

const char* Kinds::_InternalParse(const char* ptr, ParseContext* ctx) {
  return msg::internal::TcParser::ParseLoop(this, ptr, ctx, Table());
}

uint8_t* Kinds::_InternalSerialize(uint8_t* ptr, EpsCopyOutputStream* stream) const {
  // The lambdas hold `ptr` by reference and move it forward, so the calls below must stay in
  // field-number order to write the fields in that order.
  auto bytes = [&](int number, std::string_view v) {
    ptr = stream->WriteBytes(number, v, stream->EnsureSpace(ptr));
  };
  auto repeated = [&](int number, const msg::RepeatedField<int>& field) {
    for (int v : field) ptr = WriteVarintField(number, Int32Bits(v), ptr, stream);
  };
  // Writes the single group `number` and then the repeated groups `number + 1`: groups(12) covers
  // 12 and 13, groups(20) covers 20 and 21.
  auto groups = [&](int number) {
    if (leaf(number) != nullptr) ptr = WriteGroup(number, *leaf(number), ptr, stream);
    for (int i = 0; i < leaves(number + 1).size(); ++i) {
      ptr = WriteGroup(number + 1, LeafAt(leaves(number + 1), i), ptr, stream);
    }
  };
  auto lazy = [&](int number) {
    if (!Has(number)) return;
    ptr = lazy_field(number).InternalWrite(&Scalars::default_instance(), number, ptr, stream);
  };
  // Inlined field 16 is left out here and written after 15, to keep the number order.
  for (int number : {1, 2, 3}) {
    if (Has(number)) bytes(number, inlined(number));
  }
  // The Cord is flattened into a temporary string, which lives until the call to `bytes` returns.
  if (Has(4)) bytes(4, std::string(bc));
  if (Has(5)) bytes(5, std::string(sc));
  if (Has(6)) bytes(6, std::string(uc));
  if (Has(7)) ptr = WriteVarintField(7, Int32Bits(level), ptr, stream);
  repeated(8, levels);
  ptr = WritePacked(9, packed_levels, ptr, stream);
  repeated(10, odds);
  ptr = WritePacked(11, packed_odds, ptr, stream);
  groups(12);
  lazy(14);
  if (Has(15)) ptr = WriteVarintField(15, Int32Bits(odd), ptr, stream);
  if (Has(16)) bytes(16, inlined(16));
  if (Has(17)) bytes(17, std::string(sc2));
  repeated(18, levels2);
  ptr = WritePacked(19, packed_odds2, ptr, stream);
  groups(20);
  lazy(22);
  return SerializeUnknown(ptr, stream);
}

bool Equals(const Kinds& a, const Kinds& b) {
  // Settling presence for all 22 numbers first lets the later checks look at one side only.
  for (int number = 1; number <= 22; ++number) {
    if (a.Has(number) != b.Has(number)) return false;
  }
  for (int number : kInlinedNumbers) {
    if (a.inlined(number) != b.inlined(number)) return false;
  }
  auto same = [](const msg::RepeatedField<int>& x, const msg::RepeatedField<int>& y) {
    // The size test must come first, because this form of std::equal reads as many elements from y
    // as x has.
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  };
  // Cords are compared as flat strings, so how each one is split into chunks makes no difference.
  if (std::string(a.bc) != std::string(b.bc) || std::string(a.sc) != std::string(b.sc) ||
      std::string(a.uc) != std::string(b.uc) || std::string(a.sc2) != std::string(b.sc2) ||
      a.level != b.level || a.odd != b.odd || !same(a.levels, b.levels) ||
      !same(a.packed_levels, b.packed_levels) || !same(a.odds, b.odds) ||
      !same(a.packed_odds, b.packed_odds) || !same(a.levels2, b.levels2) ||
      !same(a.packed_odds2, b.packed_odds2) || a.unknown_fields() != b.unknown_fields()) {
    return false;
  }
  for (int number : {12, 20}) {
    const Kinds::Leaf* x = a.leaf(number);
    const Kinds::Leaf* y = b.leaf(number);
    // Unequal if just one side has the group; the contents are compared only when both do.
    if ((x == nullptr) != (y == nullptr) || (x != nullptr && !Equals(*x, *y))) return false;
  }
  for (int number : {13, 21}) {
    if (a.leaves(number).size() != b.leaves(number).size()) return false;
    for (int i = 0; i < a.leaves(number).size(); ++i) {
      if (!Equals(LeafAt(a.leaves(number), i), LeafAt(b.leaves(number), i))) return false;
    }
  }
  for (int number : kLazyNumbers) {
    // Testing `a` is enough, as presence already matched. The decoded messages are compared, not
    // the bytes they came from.
    if (a.Has(number) && !Equals(*a.lazy(number), *b.lazy(number))) return false;
  }
  return true;
}

}  // namespace vtest
