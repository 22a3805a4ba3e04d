// Wire-format verification: walks serialised message bytes without building a message, to
// decide whether a lazily held field's bytes are well formed. It checks tags, varints, lengths,
// groups, limits and nesting depth, verifies chosen sub-messages with their own verify
// functions, flags int32 values written in the five-byte form (bad-int32 flag) and notes
// missing required fields (missing-required flag). It never logs and never changes a message.
//
// A verify function has the signature (position, ParseContext*) -> position or null and runs on
// the parse's thread over its context, using its limits, depth, group depth and end marker as
// the parser does. WireFormatVerifyBody builds one from three policies, given as template
// arguments so that each function carries only the checks its message needs.
#ifndef MSG_INTERNAL_WIRE_FORMAT_VERIFY_H_
#define MSG_INTERNAL_WIRE_FORMAT_VERIFY_H_

#include <cstdint>

#include "msg/internal/parse_context.h"
#include "msg/internal/varint_parse.h"

namespace core {
class Cord;
}  // namespace core

namespace msg {

class MessageLite;

namespace internal {

using VerifyFunction = ParseContext::VerifyFunction;

// ---------------------------------------------------------------------------------------------
// Int32 policies: which varint fields get the int32 check.

struct VerifyInt32NoOp {
  bool Applies(uint32_t) const { return false; }
};
struct VerifyInt32Always {
  bool Applies(uint32_t) const { return true; }
};
// Fields numbered up to 64 whose bit (number mod 64) is set.
struct VerifyInt32Bitmask {
  uint64_t mask;
  bool Applies(uint32_t tag) const { return tag < 520 && ((mask >> ((tag >> 3) % 64)) & 1); }
};

// ---------------------------------------------------------------------------------------------
// Length-delimited policies: the verify function of a length-delimited or group field, or null
// (skipped, or a group verified with VerifySimple).

struct VerifyLengthDelimitedNoOp {
  VerifyFunction Find(uint32_t, ParseContext*) const { return nullptr; }
};
struct VerifyLengthDelimitedOneTag {
  uint32_t tag;
  VerifyFunction function;
  VerifyFunction Find(uint32_t t, ParseContext*) const { return t == tag ? function : nullptr; }
};
struct VerifyTagEntry {
  int32_t tag;
  VerifyFunction function;
};
struct VerifyLengthDelimitedSubMessage {
  const VerifyTagEntry* entries;
  int count;
  VerifyFunction Find(uint32_t tag, ParseContext*) const {
    for (int i = 0; i < count; ++i) {
      if (static_cast<uint32_t>(entries[i].tag) == tag) return entries[i].function;
    }
    return nullptr;
  }
};
// The verify function registered for extension `number` of `extendee`, or null.
VerifyFunction FindExtensionVerifyFunction(const MessageLite* extendee, int number,
                                           ParseContext* ctx);
// Entries (searched first when kSearchEntries), then extensions in [start, end) ranges.
template <bool kSearchEntries>
struct VerifyLengthDelimitedExtension {
  const VerifyTagEntry* entries;
  int count;
  const int32_t* ranges;  // pairs of field numbers [start, end)
  int range_count;
  const MessageLite* extendee;
  VerifyFunction Find(uint32_t tag, ParseContext* ctx) const {
    if (kSearchEntries) {
      for (int i = 0; i < count; ++i) {
        if (static_cast<uint32_t>(entries[i].tag) == tag) return entries[i].function;
      }
    }
    const int number = static_cast<int>(tag >> 3);
    for (int i = 0; i < range_count; ++i) {
      if (number >= ranges[2 * i] && number < ranges[2 * i + 1]) {
        return FindExtensionVerifyFunction(extendee, number, ctx);
      }
    }
    return nullptr;
  }
};

// ---------------------------------------------------------------------------------------------
// Required policies.

struct VerifyRequiredNoOp {
  void OnField(uint32_t) {}
  void AtEnd(ParseContext*) const {}
};
// `mask` has bit (number mod 64) of each required field; `tags` are their tags, ascending.
struct VerifyRequiredFilteredLookup {
  uint64_t mask;
  const uint32_t* tags;
  int count;
  void OnField(uint32_t tag) {
    if (tag > 519 || !((mask >> ((tag >> 3) % 64)) & 1)) return;
    for (int i = 0; i < count && tags[i] <= tag; ++i) {
      if (tags[i] == tag) {
        mask &= ~(uint64_t{1} << ((tag >> 3) % 64));
        return;
      }
    }
  }
  void AtEnd(ParseContext* ctx) const {
    if (mask != 0) ctx->set_missing_required();
  }
};

// ---------------------------------------------------------------------------------------------
// The walk.

const char* VerifySimple(const char* ptr, ParseContext* ctx);
const char* VerifySimpleAlwaysCheckInt32(const char* ptr, ParseContext* ctx);
// For a string value: the position after the bytes up to the current limit when they are
// well-formed UTF-8, else null.
const char* VerifyUtf8String(const char* ptr, ParseContext* ctx);
// For a packed int32 run: the varints up to the current limit, each with the int32 check.
const char* VerifyPackedVarintInt32(const char* ptr, ParseContext* ctx);
// A message in MessageSet wire form whose items' messages are extensions of `extendee`.
// `function` (the message's own verify function) is accepted for symmetry and not needed.
const char* WireFormatVerifyMessageSet(VerifyFunction function, const MessageLite* extendee,
                                       const char* ptr, ParseContext* ctx);
// Verifies a lazy field's bytes with the context's verify function in a nested context. Bit 0
// of the result is success; bit 8 reports possibly missing required fields. Clears the
// context's verify function (it serves one field).
int WireFormatVerifyCord(const core::Cord& bytes, ParseContext* ctx);

namespace verify_internal {

// Skips a varint of at most 10 bytes; with `check`, a five-byte varint whose last byte is 8 to
// 15 (a negative int32 written in 32 bits) sets the bad-int32 flag and fails.
inline const char* SkipVarint(const char* ptr, ParseContext* ctx, bool check) {
  for (int i = 0; i < 10; ++i) {
    if (!(static_cast<uint8_t>(ptr[i]) & 0x80)) {
      if (check && i == 4 && static_cast<uint8_t>(ptr[4]) >= 8) {
        ctx->set_bad_int32();
        return nullptr;
      }
      return ptr + i + 1;
    }
  }
  return nullptr;
}

// Verifies the length-delimited sub-message at `ptr` with `function`.
const char* VerifySubMessage(const char* ptr, ParseContext* ctx, VerifyFunction function);
// Verifies the contents of a group opened by `tag` with `function` (or VerifySimple).
const char* VerifyGroup(const char* ptr, ParseContext* ctx, uint32_t tag,
                        VerifyFunction function);

}  // namespace verify_internal

template <typename Int32, typename LengthDelimited, typename Required>
const char* WireFormatVerifyBody(const char* ptr, ParseContext* ctx, Int32 int32,
                                 LengthDelimited length_delimited, Required required) {
  while (true) {
    if (ctx->Done(&ptr)) {
      if (ptr != nullptr) required.AtEnd(ctx);
      return ptr;
    }
    if (*ptr == 0) {
      ctx->SetLastTag(0);
      return ptr + 1;
    }
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr || tag < 8) return nullptr;
    switch (tag & 7) {
      case 0:
        ptr = verify_internal::SkipVarint(ptr, ctx, int32.Applies(tag));
        break;
      case 1:
        ptr += 8;
        break;
      case 5:
        ptr += 4;
        break;
      case 2:
        if (VerifyFunction f = length_delimited.Find(tag, ctx); f != nullptr) {
          ptr = verify_internal::VerifySubMessage(ptr, ctx, f);
        } else {
          int size;
          ptr = ReadSize(ptr, &size);
          if (ptr != nullptr) ptr = ctx->Skip(ptr, size);
        }
        break;
      case 3:
        ptr = verify_internal::VerifyGroup(ptr, ctx, tag, length_delimited.Find(tag, ctx));
        break;
      case 4:
        ctx->SetLastTag(tag);
        return ptr;
      default:
        return nullptr;
    }
    if (ptr == nullptr) return nullptr;
    required.OnField(tag);
  }
}

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_WIRE_FORMAT_VERIFY_H_
