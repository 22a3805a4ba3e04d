/*
 * Clears, merges, sizes, parses, writes and compares the wire-format messages Scalars, Tree,
 * Tree::Branch and Person. Parsing enters at _InternalParse, which picks the table-driven TcParser
 * or the class's own ParseByHand; the latter hands a switch over tags to the shared ParseLoop, and
 * unmatched tags go on to ParseUnknown. Writing takes two passes in a fixed order: ByteSizeLong
 * caches the sizes of nested messages, then _InternalSerialize uses them as length prefixes, so a
 * message must not change in between. Singular sub-messages are created on their parent's arena,
 * or on the heap when it has none, and then the parent deletes them.
 */
#include <cstring>

#include "msg/internal/field_parsers.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/tc_parser.h"
#include "msg/io/coded_output_stream.h"
#include "msg/testing/test_messages.h"
#include "msg/testing/twin_wire.h"

namespace vtest {

using msg::internal::ParseContext;
using msg::io::EpsCopyOutputStream;

namespace {

using namespace twin_wire;

// The low three bits hold the wire type and the rest the field number: Tag(14, kLengthDelimited)
// is 14 * 8 + 2 = 114. It is constexpr so that the parsers can use it in case labels.
constexpr uint32_t Tag(uint32_t number, uint32_t type) { return (number << 3) | type; }

// Interleaves negative and positive values so that small magnitudes give short varints: 0, -1, 1,
// -2 become 0, 1, 2, 3. The right shift yields all zeros or all ones from the sign; for -1 that is
// 0xFFFFFFFE ^ 0xFFFFFFFF = 1. Shifting left as unsigned avoids signed overflow.
uint64_t ZigZag32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
uint64_t ZigZag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

// Copies with memcpy because a value in the input can start at an unaligned address. The bytes are
// taken in host order, which matches the little-endian wire format on a little-endian host.
template <typename T>
const char* ReadFixed(const char* ptr, T* out) {
  std::memcpy(out, ptr, sizeof(T));
  return ptr + sizeof(T);
}

// The wire type follows from the size of T alone, with everything but four bytes tagged as
// kFixed64, so T must be a four- or eight-byte type.
template <typename T>
uint8_t* WriteFixed(uint32_t number, T value, uint8_t* ptr, EpsCopyOutputStream* stream) {
  ptr = stream->EnsureSpace(ptr);
  ptr = EpsCopyOutputStream::WriteTag(number, sizeof(T) == 4 ? kFixed32 : kFixed64, ptr);
  std::memcpy(ptr, &value, sizeof(T));
  return ptr + sizeof(T);
}

// Takes the length prefix from the cached size instead of measuring again, which would repeat the
// walk at every nesting level. ByteSizeLong must therefore have run on `m` since its last change,
// or the prefix will not match the bytes that follow.
uint8_t* WriteMessageField(uint32_t number, const msg::MessageLite& m, uint8_t* ptr,
                           EpsCopyOutputStream* stream) {
  ptr = stream->EnsureSpace(ptr);
  ptr = EpsCopyOutputStream::WriteLengthDelim(number, static_cast<uint32_t>(m.GetCachedSize()),
                                              ptr);
  return m._InternalSerialize(ptr, stream);
}

// The arena is passed twice: first as the place to allocate, then as the constructor argument, so
// that the new message puts its own sub-messages on the same arena.
template <typename T>
T* NewOn(msg::Arena* arena) {
  return msg::Arena::Create<T>(arena, arena);
}
// Messages on an arena are freed with it and must not be deleted one by one. A null `p` needs no
// check, since delete ignores it.
template <typename T>
void DeleteIfHeap(msg::Arena* arena, T* p) {
  if (arena == nullptr) delete p;
}

}  // namespace

// Tag 0 and end-group tags end a message instead of starting a field. They are recorded in the
// context, where the code that opened the group can check them, and the position is returned as it
// came in. Other tags have their field stored in the metadata.
const char* TestMessage::ParseUnknown(uint32_t tag, const char* ptr, ParseContext* ctx) {
  if (tag == 0 || (tag & 7) == kEndGroup) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  return msg::internal::UnknownFieldParse(tag, _internal_metadata_.mutable_unknown_fields(), ptr,
                                          ctx);
}

// Unknown fields are kept as ready wire bytes, so they are copied out as they are, after the known
// fields. The ByteSizeLong methods count the same bytes by adding unknown_fields().size().
uint8_t* TestMessage::SerializeUnknown(uint8_t* ptr, EpsCopyOutputStream* stream) const {
  const std::string& unknown = _internal_metadata_.unknown_fields();
  if (unknown.empty()) return ptr;
  return stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()), ptr);
}

// The parse loop of every class: `field` handles the known tags (returning the new position)
// and clears `handled` for the others, which are kept as unknown fields.
template <typename Field>
const char* TestMessage::ParseLoop(const char* ptr, ParseContext* ctx, Field field) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = msg::internal::ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    bool handled = true;
    const char* next = field(tag, ptr, handled);
    // An unhandled tag restarts from `ptr`, the position just behind the tag, because `field` has
    // consumed nothing for it.
    ptr = handled ? next : ParseUnknown(tag, ptr, ctx);
    // Null means malformed input from either path. It has to leave the loop here, before Done is
    // asked about the position again.
    if (ptr == nullptr) return nullptr;
    // Repeats the test of ParseUnknown, which returns a plain position for terminators too.
    // Without this line the loop would read on into bytes that belong to the enclosing message.
    if (!handled && (tag == 0 || (tag & 7) == kEndGroup)) return ptr;
  }
  return ptr;
}

// ---------------------------------------------------------------------------------------------
// Scalars

Scalars::~Scalars() {
  str_.Destroy();
  byt_.Destroy();
}

void Scalars::Clear() {
  i32 = 0, i64 = 0, u32 = 0, u64 = 0, s32 = 0, s64 = 0, f32 = 0, f64 = 0, sf32 = 0, sf64 = 0;
  fl = 0, db = 0, b = false;
  // The two strings are emptied only if their bits are set, so these checks must come before
  // has_bits_ is zeroed below.
  if (Has(14)) str_.ClearToEmpty();
  if (Has(15)) byt_.ClearToEmpty();
  packed_i32.Clear(), packed_s64.Clear(), packed_f32.Clear(), packed_db.Clear();
  packed_b.Clear(), rep_str.Clear();
  has_bits_ = 0;
  _internal_metadata_.Clear();
}

// The cast is not checked at run time: `other_base` must really be a Scalars. Single fields
// overwrite the target only where the source has them marked, so a marked 0 replaces a 5 while an
// unmarked field leaves the 5 alone.
void Scalars::CheckTypeAndMergeFrom(const msg::MessageLite& other_base) {
  const auto& o = static_cast<const Scalars&>(other_base);
  // The comma joins both assignments into one statement, so the value copy is under the condition
  // as well as the mark.
  if (o.Has(1)) Mark(1), i32 = o.i32;
  if (o.Has(2)) Mark(2), i64 = o.i64;
  if (o.Has(3)) Mark(3), u32 = o.u32;
  if (o.Has(4)) Mark(4), u64 = o.u64;
  if (o.Has(5)) Mark(5), s32 = o.s32;
  if (o.Has(6)) Mark(6), s64 = o.s64;
  if (o.Has(7)) Mark(7), f32 = o.f32;
  if (o.Has(8)) Mark(8), f64 = o.f64;
  if (o.Has(9)) Mark(9), sf32 = o.sf32;
  if (o.Has(10)) Mark(10), sf64 = o.sf64;
  if (o.Has(11)) Mark(11), fl = o.fl;
  if (o.Has(12)) Mark(12), db = o.db;
  if (o.Has(13)) Mark(13), b = o.b;
  if (o.Has(14)) set_str(o.str());
  if (o.Has(15)) set_byt(o.byt());
  // Repeated fields append: merging {3} into {1, 2} gives {1, 2, 3}.
  for (int v : o.packed_i32) packed_i32.Add(v);
  for (long v : o.packed_s64) packed_s64.Add(v);
  for (unsigned v : o.packed_f32) packed_f32.Add(v);
  for (double v : o.packed_db) packed_db.Add(v);
  for (bool v : o.packed_b) packed_b.Add(v);
  for (int i = 0; i < o.rep_str.size(); ++i) rep_str.Add(o.rep_str.Get(i));
  _internal_metadata_.MergeFrom(o._internal_metadata_);
}

namespace {
// Adds up the payload alone, without tag and length. `size` must measure the same encoding that
// the serializer writes, since the sum also becomes the length prefix there.
template <typename T, typename Size>
size_t PackedVarintBytes(const msg::RepeatedField<T>& field, Size size) {
  size_t n = 0;
  for (T v : field) n += size(v);
  return n;
}
// Zero bytes can stand for an empty field because every packed element takes at least one byte.
// Such a field gets no tag at all, as in the `packed` lambda of _InternalSerialize.
size_t PackedSize(uint32_t number, size_t bytes) {
  return bytes == 0 ? 0 : LengthDelimitedSize(number, bytes);
}
}  // namespace

// Has to mirror _InternalSerialize field by field. The constant 1 is the tag size of fields 1 to
// 15, whose tags stay below 128; from field 16 on a tag takes two bytes, which LengthDelimitedSize
// works out.
size_t Scalars::ByteSizeLong() const {
  size_t n = 0;
  // A negative value is sign-extended to 64 bits before encoding, so -1 takes ten bytes and the
  // field eleven. With zigzag, as for s32 below, -1 takes one byte and the field two.
  if (Has(1)) n += 1 + VarintSize(static_cast<uint64_t>(static_cast<int64_t>(i32)));
  if (Has(2)) n += 1 + VarintSize(static_cast<uint64_t>(i64));
  if (Has(3)) n += 1 + VarintSize(u32);
  if (Has(4)) n += 1 + VarintSize(u64);
  if (Has(5)) n += 1 + VarintSize(ZigZag32(s32));
  if (Has(6)) n += 1 + VarintSize(ZigZag64(s64));
  if (Has(7)) n += 1 + 4;
  if (Has(8)) n += 1 + 8;
  if (Has(9)) n += 1 + 4;
  if (Has(10)) n += 1 + 8;
  if (Has(11)) n += 1 + 4;
  if (Has(12)) n += 1 + 8;
  if (Has(13)) n += 1 + 1;
  if (Has(14)) n += LengthDelimitedSize(14, str().size());
  if (Has(15)) n += LengthDelimitedSize(15, byt().size());
  // For {1, -1} the payload is 1 + 10 = 11 bytes; a two-byte tag and a one-byte length bring the
  // field to 14.
  n += PackedSize(16, PackedVarintBytes(packed_i32, [](int v) {
                    return VarintSize(static_cast<uint64_t>(static_cast<int64_t>(v)));
                  }));
  n += PackedSize(17, PackedVarintBytes(packed_s64, [](long v) { return VarintSize(ZigZag64(v)); }));
  n += PackedSize(18, 4 * static_cast<size_t>(packed_f32.size()));
  n += PackedSize(19, 8 * static_cast<size_t>(packed_db.size()));
  n += PackedSize(20, static_cast<size_t>(packed_b.size()));
  for (int i = 0; i < rep_str.size(); ++i) n += LengthDelimitedSize(21, rep_str.Get(i).size());
  n += unknown_fields().size();
  return CachedSize(n);
}

// The switch is read on each call, so nested messages that come through their own _InternalParse
// make the same choice again.
const char* Scalars::_InternalParse(const char* ptr, ParseContext* ctx) {
  if (HandCodedParsing::active()) return ParseByHand(ptr, ctx);
  return msg::internal::TcParser::ParseLoop(this, ptr, ctx, Table());
}

const char* Scalars::ParseByHand(const char* ptr, ParseContext* ctx) {
  msg::Arena* arena = GetArena();
  ptr = ParseLoop(ptr, ctx, [&](uint32_t tag, const char* ptr, bool& handled) {
    uint64_t v;
    switch (tag) {
      // Values are read as 64 bits and cut down to the field's width. A negative int32 arrives as
      // ten bytes, and its low 32 bits give the value back: all ones become -1.
      case Tag(1, kVarint): ptr = msg::internal::VarintParse(ptr, &v), i32 = int32_t(v), Mark(1); break;
      case Tag(2, kVarint): ptr = msg::internal::VarintParse(ptr, &v), i64 = int64_t(v), Mark(2); break;
      case Tag(3, kVarint): ptr = msg::internal::VarintParse(ptr, &v), u32 = uint32_t(v), Mark(3); break;
      case Tag(4, kVarint): ptr = msg::internal::VarintParse(ptr, &v), u64 = v, Mark(4); break;
      case Tag(5, kVarint):
        ptr = msg::internal::VarintParse(ptr, &v);
        // Undoes ZigZag32: a 3 on the wire becomes -2.
        s32 = int32_t(msg::internal::ZigZagDecode32(uint32_t(v))), Mark(5);
        break;
      case Tag(6, kVarint):
        ptr = msg::internal::VarintParse(ptr, &v);
        s64 = int64_t(msg::internal::ZigZagDecode64(v)), Mark(6);
        break;
      case Tag(7, kFixed32): ptr = ReadFixed(ptr, &f32), Mark(7); break;
      case Tag(8, kFixed64): ptr = ReadFixed(ptr, &f64), Mark(8); break;
      case Tag(9, kFixed32): ptr = ReadFixed(ptr, &sf32), Mark(9); break;
      case Tag(10, kFixed64): ptr = ReadFixed(ptr, &sf64), Mark(10); break;
      case Tag(11, kFixed32): ptr = ReadFixed(ptr, &fl), Mark(11); break;
      case Tag(12, kFixed64): ptr = ReadFixed(ptr, &db), Mark(12); break;
      // Any nonzero varint counts as true, so an input of 2 is written back as 1.
      case Tag(13, kVarint): ptr = msg::internal::VarintParse(ptr, &v), b = v != 0, Mark(13); break;
      case Tag(14, kLengthDelimited):
      case Tag(15, kLengthDelimited): {
        // Both strings share this body: tag 114 selects str_, tag 122 selects byt_, and shifting
        // out the wire type leaves 14 or 15, which is also the number of the has bit.
        msg::internal::ArenaStringPtr& field = tag == Tag(14, kLengthDelimited) ? str_ : byt_;
        Mark(static_cast<int>(tag >> 3));
        // With an arena the string's storage comes from it; without one the bytes go into a string
        // that the field owns and the destructor releases.
        ptr = arena != nullptr ? ctx->ReadArenaString(ptr, &field, arena)
                               : msg::internal::InlineGreedyStringParser(field.Mutable(nullptr),
                                                                         ptr, ctx);
        break;
      }
      // Field 16 is accepted under two wire types, as one packed run or as a single varint. Both
      // append to packed_i32, so mixed input keeps its order.
      case Tag(16, kLengthDelimited): ptr = msg::internal::PackedInt32Parser(&packed_i32, ptr, ctx); break;
      case Tag(16, kVarint): ptr = msg::internal::VarintParse(ptr, &v), packed_i32.Add(int32_t(v)); break;
      case Tag(17, kLengthDelimited): ptr = msg::internal::PackedSInt64Parser(&packed_s64, ptr, ctx); break;
      case Tag(18, kLengthDelimited): ptr = msg::internal::PackedFixed32Parser(&packed_f32, ptr, ctx); break;
      case Tag(19, kLengthDelimited): ptr = msg::internal::PackedDoubleParser(&packed_db, ptr, ctx); break;
      case Tag(20, kLengthDelimited): ptr = msg::internal::PackedBoolParser(&packed_b, ptr, ctx); break;
      case Tag(21, kLengthDelimited):
        ptr = msg::internal::InlineGreedyStringParser(rep_str.Add(), ptr, ctx);
        break;
      // A known number with another wire type also lands here, because the labels compare whole
      // tags. Such a field is kept as unknown.
      default: handled = false;
    }
    return ptr;
  });
  return ptr;
}

uint8_t* Scalars::_InternalSerialize(uint8_t* ptr, EpsCopyOutputStream* stream) const {
  if (Has(1)) ptr = WriteVarintField(1, static_cast<uint64_t>(static_cast<int64_t>(i32)), ptr, stream);
  if (Has(2)) ptr = WriteVarintField(2, static_cast<uint64_t>(i64), ptr, stream);
  if (Has(3)) ptr = WriteVarintField(3, u32, ptr, stream);
  if (Has(4)) ptr = WriteVarintField(4, u64, ptr, stream);
  if (Has(5)) ptr = WriteVarintField(5, ZigZag32(s32), ptr, stream);
  if (Has(6)) ptr = WriteVarintField(6, ZigZag64(s64), ptr, stream);
  if (Has(7)) ptr = WriteFixed(7, f32, ptr, stream);
  if (Has(8)) ptr = WriteFixed(8, f64, ptr, stream);
  if (Has(9)) ptr = WriteFixed(9, sf32, ptr, stream);
  if (Has(10)) ptr = WriteFixed(10, sf64, ptr, stream);
  if (Has(11)) ptr = WriteFixed(11, fl, ptr, stream);
  if (Has(12)) ptr = WriteFixed(12, db, ptr, stream);
  if (Has(13)) ptr = WriteVarintField(13, b ? 1 : 0, ptr, stream);
  if (Has(14)) ptr = stream->WriteString(14, str(), stream->EnsureSpace(ptr));
  if (Has(15)) ptr = stream->WriteBytes(15, byt(), stream->EnsureSpace(ptr));
  // Captures `ptr` by reference and moves it forward, so the calls below must stay in field order.
  // `bytes` goes out as the length before the elements and must equal exactly what `write`
  // produces for them.
  auto packed = [&](uint32_t number, auto& field, size_t bytes, auto write) {
    if (field.empty()) return;
    ptr = stream->EnsureSpace(ptr);
    ptr = EpsCopyOutputStream::WriteLengthDelim(number, static_cast<uint32_t>(bytes), ptr);
    // Room is requested per element, since a run can be longer than what a single request
    // provides.
    for (auto v : field) ptr = write(v, stream->EnsureSpace(ptr));
  };
  packed(16, packed_i32,
         PackedVarintBytes(packed_i32, [](int v) {
           return VarintSize(static_cast<uint64_t>(static_cast<int64_t>(v)));
         }),
         [](int v, uint8_t* p) {
           return EpsCopyOutputStream::UnsafeVarint(static_cast<uint64_t>(int64_t{v}), p);
         });
  packed(17, packed_s64, PackedVarintBytes(packed_s64, [](long v) { return VarintSize(ZigZag64(v)); }),
         [](long v, uint8_t* p) { return EpsCopyOutputStream::UnsafeVarint(ZigZag64(v), p); });
  // The width comes from the element type: four bytes for packed_f32 and eight for packed_db,
  // matching the factors in the sizes passed below.
  auto fixed = [](auto v, uint8_t* p) {
    std::memcpy(p, &v, sizeof(v));
    return p + sizeof(v);
  };
  packed(18, packed_f32, 4 * static_cast<size_t>(packed_f32.size()), fixed);
  packed(19, packed_db, 8 * static_cast<size_t>(packed_db.size()), fixed);
  packed(20, packed_b, static_cast<size_t>(packed_b.size()), [](bool v, uint8_t* p) {
    *p = v ? 1 : 0;
    return p + 1;
  });
  for (int i = 0; i < rep_str.size(); ++i) {
    ptr = stream->WriteString(21, rep_str.Get(i), stream->EnsureSpace(ptr));
  }
  return SerializeUnknown(ptr, stream);
}

// ---------------------------------------------------------------------------------------------
// Tree

Tree::~Tree() {
  // On an arena the sub-messages belong to the arena. On the heap this node owns them, and
  // deleting them recurses through the whole subtree.
  if (GetArena() != nullptr) return;
  delete child;
  delete branch;
}

// A non-null pointer is what marks the field as present, so calling this makes an empty child part
// of the message even if nothing is then set in it.
Tree* Tree::mutable_child() {
  if (child == nullptr) child = NewOn<Tree>(GetArena());
  return child;
}
Tree* Tree::add_children() {
  // The container creates elements from a prototype and does not know the concrete type; the cast
  // is valid because the prototype is a Tree.
  return static_cast<Tree*>(children.Add(default_instance()));
}
Tree::Branch* Tree::mutable_branch() {
  if (branch == nullptr) branch = NewOn<Branch>(GetArena());
  return branch;
}

// Sub-messages are dropped, not emptied, because null means absent. On the heap, pointers obtained
// earlier from mutable_child or mutable_branch dangle afterwards. The pointers must be reset here,
// or the destructor would delete the same objects again.
void Tree::Clear() {
  has_value = false;
  value = 0;
  children.Clear();
  DeleteIfHeap(GetArena(), child);
  child = nullptr;
  DeleteIfHeap(GetArena(), branch);
  branch = nullptr;
  _internal_metadata_.Clear();
}

void Tree::CheckTypeAndMergeFrom(const msg::MessageLite& other_base) {
  const auto& o = static_cast<const Tree&>(other_base);
  if (o.has_value) has_value = true, value = o.value;
  // A child present on both sides is merged in depth, while `children` grows by the other side's
  // elements and does not pair them up by index.
  if (o.child != nullptr) mutable_child()->CheckTypeAndMergeFrom(*o.child);
  for (int i = 0; i < o.children.size(); ++i) {
    add_children()->CheckTypeAndMergeFrom(o.children_at(i));
  }
  if (o.branch != nullptr) mutable_branch()->CheckTypeAndMergeFrom(*o.branch);
  _internal_metadata_.MergeFrom(o._internal_metadata_);
}

size_t Tree::ByteSizeLong() const {
  size_t n = 0;
  if (has_value) n += 1 + VarintSize(static_cast<uint64_t>(int64_t{value}));
  // Besides giving the length, this call fills the child's cached size, which WriteMessageField
  // reads later.
  if (child != nullptr) n += LengthDelimitedSize(2, child->ByteSizeLong());
  for (int i = 0; i < children.size(); ++i) {
    n += LengthDelimitedSize(3, children_at(i).ByteSizeLong());
  }
  // A group is framed by a start and an end tag and has no length. A branch holding just leaf = 7
  // takes 2 + 2 = 4 bytes.
  if (branch != nullptr) n += 2 * TagSize(4) + branch->ByteSizeLong();
  n += unknown_fields().size();
  return CachedSize(n);
}

const char* Tree::_InternalParse(const char* ptr, ParseContext* ctx) {
  if (HandCodedParsing::active()) return ParseByHand(ptr, ctx);
  return msg::internal::TcParser::ParseLoop(this, ptr, ctx, Table());
}

const char* Tree::ParseByHand(const char* ptr, ParseContext* ctx) {
  ptr = ParseLoop(ptr, ctx, [&](uint32_t tag, const char* ptr, bool& handled) {
    switch (tag) {
      case Tag(1, kVarint): {
        uint32_t v;
        ptr = msg::internal::VarintParse(ptr, &v);
        has_value = true, value = int32_t(v);
        break;
      }
      // A repeated occurrence of field 2 is parsed into the child that already exists, whereas
      // each field 3 starts a new element.
      case Tag(2, kLengthDelimited): ptr = ctx->ParseMessage(mutable_child(), ptr); break;
      case Tag(3, kLengthDelimited): ptr = ctx->ParseMessage(add_children(), ptr); break;
      // The start tag, 35, goes along so that the group's end can be matched with it. The branch's
      // own loop stops at end tag 36 and leaves it in the context.
      case Tag(4, kStartGroup): ptr = ctx->ParseGroup(mutable_branch(), ptr, tag); break;
      default: handled = false;
    }
    return ptr;
  });
  return ptr;
}

uint8_t* Tree::_InternalSerialize(uint8_t* ptr, EpsCopyOutputStream* stream) const {
  if (has_value) ptr = WriteVarintField(1, static_cast<uint64_t>(int64_t{value}), ptr, stream);
  if (child != nullptr) ptr = WriteMessageField(2, *child, ptr, stream);
  for (int i = 0; i < children.size(); ++i) {
    ptr = WriteMessageField(3, children_at(i), ptr, stream);
  }
  // The branch goes out between its two tags without a length, so its own cached size is not
  // needed here, though those of the trees inside it are.
  if (branch != nullptr) {
    ptr = EpsCopyOutputStream::WriteTag(4, kStartGroup, stream->EnsureSpace(ptr));
    ptr = branch->_InternalSerialize(ptr, stream);
    ptr = EpsCopyOutputStream::WriteTag(4, kEndGroup, stream->EnsureSpace(ptr));
  }
  return SerializeUnknown(ptr, stream);
}

Tree::Branch::~Branch() {
  if (GetArena() == nullptr) delete tree;
}

Tree* Tree::Branch::mutable_tree() {
  if (tree == nullptr) tree = NewOn<Tree>(GetArena());
  return tree;
}

void Tree::Branch::Clear() {
  has_leaf = false;
  leaf = 0;
  DeleteIfHeap(GetArena(), tree);
  tree = nullptr;
  _internal_metadata_.Clear();
}

void Tree::Branch::CheckTypeAndMergeFrom(const msg::MessageLite& other_base) {
  const auto& o = static_cast<const Branch&>(other_base);
  if (o.has_leaf) has_leaf = true, leaf = o.leaf;
  if (o.tree != nullptr) mutable_tree()->CheckTypeAndMergeFrom(*o.tree);
  _internal_metadata_.MergeFrom(o._internal_metadata_);
}

size_t Tree::Branch::ByteSizeLong() const {
  size_t n = 0;
  if (has_leaf) n += 1 + VarintSize(static_cast<uint64_t>(int64_t{leaf}));
  // Must run even though the group itself has no length: the tree below is length-delimited, and
  // its cached size is set here.
  if (tree != nullptr) n += LengthDelimitedSize(6, tree->ByteSizeLong());
  n += unknown_fields().size();
  return CachedSize(n);
}

const char* Tree::Branch::_InternalParse(const char* ptr, ParseContext* ctx) {
  if (HandCodedParsing::active()) return ParseByHand(ptr, ctx);
  return msg::internal::TcParser::ParseLoop(this, ptr, ctx, Table());
}

const char* Tree::Branch::ParseByHand(const char* ptr, ParseContext* ctx) {
  ptr = ParseLoop(ptr, ctx, [&](uint32_t tag, const char* ptr, bool& handled) {
    switch (tag) {
      case Tag(5, kVarint): {
        uint32_t v;
        ptr = msg::internal::VarintParse(ptr, &v);
        has_leaf = true, leaf = int32_t(v);
        break;
      }
      case Tag(6, kLengthDelimited): ptr = ctx->ParseMessage(mutable_tree(), ptr); break;
      default: handled = false;
    }
    return ptr;
  });
  return ptr;
}

uint8_t* Tree::Branch::_InternalSerialize(uint8_t* ptr, EpsCopyOutputStream* stream) const {
  if (has_leaf) ptr = WriteVarintField(5, static_cast<uint64_t>(int64_t{leaf}), ptr, stream);
  if (tree != nullptr) ptr = WriteMessageField(6, *tree, ptr, stream);
  return SerializeUnknown(ptr, stream);
}

// ---------------------------------------------------------------------------------------------
// Person

Person::~Person() {
  name_.Destroy();
  if (GetArena() == nullptr) delete buddy;
}

const Person& Person::default_instance() {
  // Created on first use, with initialization that C++ makes thread-safe, and never deleted, so it
  // stays valid while other static objects are destroyed.
  static const Person* const instance = new Person();
  return *instance;
}

Person* Person::mutable_buddy() {
  if (buddy == nullptr) buddy = NewOn<Person>(GetArena());
  return buddy;
}

void Person::Clear() {
  // Reads has_name, so it has to come before the flags are reset.
  if (has_name) name_.ClearToEmpty();
  has_name = has_id = false;
  id = 0;
  DeleteIfHeap(GetArena(), buddy);
  buddy = nullptr;
  extensions.Clear();
  _internal_metadata_.Clear();
}

// An absent buddy is fine, but one that is present must be complete itself, down the whole chain.
bool Person::IsInitialized() const {
  return has_name && has_id && (buddy == nullptr || buddy->IsInitialized()) &&
         extensions.IsInitialized(&default_instance());
}

// The prefix grows with the depth, so an id missing two levels down is reported as
// "buddy.buddy.id".
void Person::CollectMissing(const std::string& prefix, std::vector<std::string>* out) const {
  if (!has_name) out->push_back(prefix + "name");
  if (!has_id) out->push_back(prefix + "id");
  if (buddy != nullptr) buddy->CollectMissing(prefix + "buddy.", out);
}

std::string Person::InitializationErrorString() const {
  std::vector<std::string> missing;
  CollectMissing("", &missing);
  std::string text;
  // The separator goes in front of each entry but the first, giving for example "name, buddy.id".
  for (const std::string& field : missing) text += (text.empty() ? "" : ", ") + field;
  return text;
}

void Person::CheckTypeAndMergeFrom(const msg::MessageLite& other_base) {
  const auto& o = static_cast<const Person&>(other_base);
  if (o.has_name) set_name(o.name());
  if (o.has_id) has_id = true, id = o.id;
  if (o.buddy != nullptr) mutable_buddy()->CheckTypeAndMergeFrom(*o.buddy);
  extensions.MergeFrom(&default_instance(), o.extensions);
  _internal_metadata_.MergeFrom(o._internal_metadata_);
}

size_t Person::ByteSizeLong() const {
  size_t n = 0;
  if (has_name) n += LengthDelimitedSize(1, name().size());
  if (has_id) n += 1 + VarintSize(static_cast<uint64_t>(int64_t{id}));
  if (buddy != nullptr) n += LengthDelimitedSize(3, buddy->ByteSizeLong());
  n += extensions.ByteSize();
  n += unknown_fields().size();
  return CachedSize(n);
}

const char* Person::_InternalParse(const char* ptr, ParseContext* ctx) {
  if (HandCodedParsing::active()) return ParseByHand(ptr, ctx);
  // The parse table knows nothing of required fields: the class reports them itself, and its
  // sub-messages of its own type come back here (their field takes the default instance).
  ptr = msg::internal::TcParser::ParseLoop(this, ptr, ctx, Table());
  // A missing field is noted in the context and does not fail the parse here: the position is
  // returned unchanged.
  if (ctx->check_required() && !(has_name && has_id)) ctx->set_missing_required();
  return ptr;
}

const char* Person::ParseByHand(const char* ptr, ParseContext* ctx) {
  msg::Arena* arena = GetArena();
  ptr = ParseLoop(ptr, ctx, [&](uint32_t tag, const char* ptr, bool& handled) {
    switch (tag) {
      case Tag(1, kLengthDelimited):
        has_name = true;
        ptr = arena != nullptr
                  ? ctx->ReadArenaString(ptr, &name_, arena)
                  : msg::internal::InlineGreedyStringParser(name_.Mutable(nullptr), ptr, ctx);
        break;
      case Tag(2, kVarint): {
        uint32_t v;
        ptr = msg::internal::VarintParse(ptr, &v);
        has_id = true, id = int32_t(v);
        break;
      }
      case Tag(3, kLengthDelimited): ptr = ctx->ParseMessage(mutable_buddy(), ptr); break;
      default:
        // Numbers 100 to 199 are extensions. End-group tags in that range, such as 804 for number
        // 100, are left out so that they reach ParseUnknown and end the loop like other
        // terminators.
        if ((tag >> 3) >= 100 && (tag >> 3) < 200 && (tag & 7) != kEndGroup) {
          ptr = extensions.ParseField(tag, ptr, &default_instance(), &_internal_metadata_, ctx);
        } else {
          handled = false;
        }
    }
    return ptr;
  });
  if (ctx->check_required() && !(has_name && has_id)) ctx->set_missing_required();
  return ptr;
}

uint8_t* Person::_InternalSerialize(uint8_t* ptr, EpsCopyOutputStream* stream) const {
  if (has_name) ptr = stream->WriteString(1, name(), stream->EnsureSpace(ptr));
  if (has_id) ptr = WriteVarintField(2, static_cast<uint64_t>(int64_t{id}), ptr, stream);
  if (buddy != nullptr) ptr = WriteMessageField(3, *buddy, ptr, stream);
  // Uses the bounds that ParseByHand tests. Extensions follow the fields 1 to 3, which keeps the
  // known fields in ascending order.
  ptr = extensions._InternalSerialize(&default_instance(), 100, 200, ptr, stream);
  return SerializeUnknown(ptr, stream);
}

// ---------------------------------------------------------------------------------------------
// Equality

namespace {
// Elements are compared by their bytes, so a NaN equals a NaN with the same bits, and 0.0 differs
// from -0.0. With == both would come out the other way.
template <typename T>
bool SameElements(const msg::RepeatedField<T>& a, const msg::RepeatedField<T>& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a.Get(i), &b.Get(i), sizeof(T)) != 0) return false;
  }
  return true;
}
// Null matches null alone: an absent sub-message differs from a present, empty one.
template <typename T>
bool SamePointee(const T* a, const T* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return Equals(*a, *b);
}
bool SameFloat(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }
}  // namespace

bool Equals(const Scalars& a, const Scalars& b) {
  // Presence counts as well as value, so a field explicitly set to 0 differs from one that was not
  // set.
  for (int i = 1; i <= 15; ++i) {
    if (a.Has(i) != b.Has(i)) return false;
  }
  if (a.rep_str.size() != b.rep_str.size()) return false;
  for (int i = 0; i < a.rep_str.size(); ++i) {
    if (a.rep_str.Get(i) != b.rep_str.Get(i)) return false;
  }
  return a.i32 == b.i32 && a.i64 == b.i64 && a.u32 == b.u32 && a.u64 == b.u64 &&
         a.s32 == b.s32 && a.s64 == b.s64 && a.f32 == b.f32 && a.f64 == b.f64 &&
         a.sf32 == b.sf32 && a.sf64 == b.sf64 && SameFloat(&a.fl, &b.fl, sizeof(a.fl)) &&
         SameFloat(&a.db, &b.db, sizeof(a.db)) && a.b == b.b && a.str() == b.str() &&
         a.byt() == b.byt() && SameElements(a.packed_i32, b.packed_i32) &&
         SameElements(a.packed_s64, b.packed_s64) && SameElements(a.packed_f32, b.packed_f32) &&
         SameElements(a.packed_db, b.packed_db) && SameElements(a.packed_b, b.packed_b) &&
         a.unknown_fields() == b.unknown_fields();
}

bool Equals(const Tree::Branch& a, const Tree::Branch& b) {
  return a.has_leaf == b.has_leaf && a.leaf == b.leaf && SamePointee(a.tree, b.tree) &&
         a.unknown_fields() == b.unknown_fields();
}

// The child counts are compared before the loop, which then can index both sides with one counter.
bool Equals(const Tree& a, const Tree& b) {
  if (a.has_value != b.has_value || a.value != b.value || !SamePointee(a.child, b.child) ||
      a.children.size() != b.children.size() || !SamePointee(a.branch, b.branch) ||
      a.unknown_fields() != b.unknown_fields()) {
    return false;
  }
  for (int i = 0; i < a.children.size(); ++i) {
    if (!Equals(a.children_at(i), b.children_at(i))) return false;
  }
  return true;
}

// Flags are compared next to the values, so an id set to 0 differs from no id.
bool Equals(const Person& a, const Person& b) {
  return a.has_name == b.has_name && a.name() == b.name() && a.has_id == b.has_id &&
         a.id == b.id && SamePointee(a.buddy, b.buddy) &&
         a.unknown_fields() == b.unknown_fields();
}

}  // namespace vtest
