/*
 * Computes the byte offset of each member of a generated message class by moving a running offset
 * from the end of the base class to the cached size. LayoutClass first counts the has-bits and
 * donation bits, then gathers the fields into members, with a real oneof as one member, and has
 * Place sort them and assign offsets. The main part and the split part go through Place
 * separately. The size constants must equal the real sizes of the runtime types, or the offsets no
 * longer match the compiled class.
 */
#include "msg/compiler/class_layout.h"

#include <algorithm>

#include "core/strings/str_cat.h"

namespace msg::compiler {

namespace {

// Sizes of the runtime's member types, in bytes.
constexpr uint32_t kMessageLiteSize = 16;
constexpr uint32_t kPointerSize = 8;
constexpr uint32_t kArenaStringSize = 8;
constexpr uint32_t kInlinedStringSize = 32;
constexpr uint32_t kCordSize = 16;
constexpr uint32_t kStringPieceSize = 40;
constexpr uint32_t kLazyFieldSize = 24;
constexpr uint32_t kRepeatedFieldSize = 16;
constexpr uint32_t kRepeatedPtrFieldSize = 24;
constexpr uint32_t kMapSize = 48;
// A map field with a repeated view: its base (virtual table and payload word), then the map.
constexpr uint32_t kMapFieldSize = 16 + kMapSize;
constexpr uint32_t kExtensionSetSize = 24;
constexpr uint32_t kWordSize = 4;
constexpr uint32_t kLargestAlign = 8;
// The first offset that no longer fits in 16 bits.
constexpr uint32_t kTableOffsetLimit = 65536;
constexpr int kCtypeCord = 1, kCtypeStringPiece = 2;

uint32_t AlignUp(uint32_t n, uint32_t to) { return (n + to - 1) / to * to; }
// Members under 8 bytes have size 1 or 4 and align to their own size; larger ones, such as a
// 40-byte string piece, align to 8.
uint32_t AlignOf(uint32_t size) { return size >= kLargestAlign ? kLargestAlign : size; }

uint32_t FieldSize(const internal::TcFieldFacts& f, bool with_descriptors) {
  // Maps are tested first because their size depends on the kind of class, not on the field's
  // type.
  if (f.is_map) return with_descriptors ? kMapFieldSize : kMapSize;
  const bool is_string = f.type == kTypeString || f.type == kTypeBytes;
  const bool is_message = f.type == kTypeMessage || f.type == kTypeGroup;
  // A oneof holds Cords, string pieces and lazy fields behind pointers the parser makes.
  if (f.in_real_oneof && ((is_string && f.ctype != 0) || (is_message && f.options.lazy_opt != 0))) {
    return kPointerSize;
  }
  if (f.repeated) {
    if (is_message) return kRepeatedPtrFieldSize;
    if (is_string) return f.ctype == kCtypeCord ? kRepeatedFieldSize : kRepeatedPtrFieldSize;
    return kRepeatedFieldSize;
  }
  if (is_string) {
    if (f.ctype == kCtypeCord) return kCordSize;
    if (f.ctype == kCtypeStringPiece) return kStringPieceSize;
    return f.options.is_string_inlined ? kInlinedStringSize : kArenaStringSize;
  }
  if (is_message) return f.options.lazy_opt != 0 ? kLazyFieldSize : kPointerSize;
  switch (f.type) {
    case kTypeBool: return 1;
    case kTypeDouble:
    case kTypeInt64:
    case kTypeUint64:
    case kTypeFixed64:
    case kTypeSfixed64:
    case kTypeSint64: return 8;
    // The remaining scalars, such as float, enum and the 32-bit integers, take four bytes.
    default: return 4;
  }
}

// One member to place: a field, or a oneof's union of fields.
struct Member {
  int declaration;  // position among the message's fields of its (first) field
  // For a oneof, the size of its largest field.
  uint32_t size;
  std::vector<int> fields;  // facts indices
};

// Places `members` from `start` by falling size, stable in declaration order; returns the end.
uint32_t Place(std::vector<Member> members, uint32_t start, std::vector<uint32_t>* offsets,
               std::vector<int>* order) {
  // Each size is a multiple of its alignment and alignments only fall, so padding can occur only
  // before the first member. From 20, sizes 1, 8 and 4 are placed as 8 at 24, 4 at 32 and 1 at 36,
  // and the end is 37.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    if (a.size != b.size) return a.size > b.size;
    return a.declaration < b.declaration;
  });
  uint32_t at = start;
  for (const Member& m : members) {
    at = AlignUp(at, AlignOf(m.size));
    // The fields of a oneof all get the same offset, since they share the union's storage.
    for (int f : m.fields) {
      (*offsets)[f] = at;
      order->push_back(f);
    }
    at += m.size;
  }
  return at;
}

}  // namespace

// Pass a fresh ClassLayout: the order lists are appended to, not cleared. After a false return the
// placement is only partly filled.
bool LayoutClass(const MessageTableFacts& facts, const MessageModel& message, ClassLayout* out,
                 std::string* error, bool with_descriptors) {
  const internal::TcMessageFacts& m = facts.facts;
  internal::MessagePlacement& p = out->placement;
  p.field_offsets.assign(m.fields.size(), 0);
  // Stays 0 for fields outside a real oneof.
  p.oneof_case_offsets.assign(m.fields.size(), 0);

  int hasbits = 0, inlined = 0;
  bool split = false;
  for (const internal::TcFieldFacts& f : m.fields) {
    // The highest index plus one is the number of bits needed; an index of -1 adds none.
    hasbits = std::max(hasbits, f.hasbit_idx + 1);
    inlined = std::max(inlined, f.inlined_string_idx + 1);
    split = split || f.options.should_split;
  }
  uint32_t at = kMessageLiteSize;
  if (hasbits > 0) {
    p.has_bits_offset = at;
    // Rounds up to whole 32-bit words: 33 bits take (33 + 31) / 32 = 2 words, or 8 bytes.
    at += kWordSize * static_cast<uint32_t>((hasbits + 31) / 32);
  }
  if (!message.extension_ranges.empty()) {
    at = AlignUp(at, kLargestAlign);
    p.extension_offset = at;
    at += kExtensionSetSize;
  }
  if (m.has_inlined_strings) {
    p.inlined_string_donated_offset = at;
    at += kWordSize * static_cast<uint32_t>((inlined + 31) / 32);
  }
  if (p.has_bits_offset >= kTableOffsetLimit || p.extension_offset >= kTableOffsetLimit) {
    *error = core::StrCat(message.full_name,
                          ": has-bits or extensions past the 16-bit offsets of a parse table");
    return false;
  }

  // Declaration position of each facts field, and the members.
  std::vector<int> declaration(m.fields.size());
  for (size_t i = 0; i < m.fields.size(); ++i) {
    // The pointer difference is the field's index in the message, so the facts must point into
    // message.fields itself and not into a copy.
    declaration[i] = static_cast<int>(facts.fields[i] - message.fields.data());
  }
  std::vector<Member> members, split_members;
  // Maps a oneof to its index in members, or -1 before its first field is met. An index stays
  // valid when push_back reallocates the vector, where a pointer would not.
  std::vector<int> oneof_member(message.oneofs.size(), -1);
  for (size_t i = 0; i < m.fields.size(); ++i) {
    const internal::TcFieldFacts& f = m.fields[i];
    const int d = declaration[i];
    const int oneof = facts.fields[i]->oneof_index;
    if (f.in_real_oneof) {
      if (oneof_member[oneof] < 0) {
        oneof_member[oneof] = static_cast<int>(members.size());
        members.push_back({d, 0, {}});
      }
      Member& u = members[oneof_member[oneof]];
      // The union sorts by its earliest declared field, whatever order the facts list its fields
      // in.
      u.declaration = std::min(u.declaration, d);
      u.size = std::max(u.size, FieldSize(f, with_descriptors));
      u.fields.push_back(static_cast<int>(i));
    } else {
      (f.options.should_split ? split_members : members).push_back({d, FieldSize(f, with_descriptors),
                                                                   {static_cast<int>(i)}});
    }
  }
  at = Place(members, at, &p.field_offsets, &out->member_order);
  if (split) {
    // Split offsets count from the start of the split part, not of the class, which holds only an
    // 8-byte pointer to it.
    p.split_sizeof = AlignUp(Place(split_members, 0, &p.field_offsets, &out->split_order),
                             kLargestAlign);
    at = AlignUp(at, kLargestAlign);
    p.split_offset = at;
    at += kPointerSize;
  }
  for (size_t o = 0; o < message.oneofs.size(); ++o) {
    // A oneof without real members has no union, so it gets no case word.
    if (oneof_member[o] < 0) continue;
    at = AlignUp(at, kWordSize);
    for (int f : members[oneof_member[o]].fields) p.oneof_case_offsets[f] = at;
    at += kWordSize;
  }
  // Continuing from an end of 37, the cached size goes at 40 and ends at 44, and the class size
  // rounds up to 48.
  at = AlignUp(at, kWordSize) + kWordSize;  // the cached size
  out->size = AlignUp(at, kLargestAlign);
  return true;
}

}  // namespace msg::compiler
