/*
 * Walks serialised messages and reports only whether their structure holds, passing a position
 * forward and using null for failure. The ParseContext carries the shared state: limits, depth,
 * group depth, the tag that ended a walk, and the flags for int32 values and required fields.
 * Helpers for sub-messages and groups take depth before calling a verify function and give it back
 * afterwards, then check that the walk stopped where it had to. MessageSet data has its own loop
 * because an item's message can precede the id that selects its verify function.
 * WireFormatVerifyCord is the entry for a lazy field and runs the walk in a nested context.
 */
#include "msg/internal/wire_format_verify.h"

#include <string>
#include <string_view>

#include "core/strings/cord.h"
#include "msg/internal/extension_set.h"
#include "msg/io/cord_input_stream.h"
#include "util/utf8/utf8_range.h"

namespace msg {
namespace internal {

namespace verify_internal {

// The length becomes a limit and one level of depth is taken before `function` runs. Both are
// undone even if `function` returned null, and that null is then passed on.
const char* VerifySubMessage(const char* ptr, ParseContext* ctx, VerifyFunction function) {
  ParseContext::LimitToken token;
  ptr = ctx->ReadSizeAndPushLimitAndDepth(ptr, &token);
  if (ptr == nullptr) return nullptr;
  ptr = function(ptr, ctx);
  ctx->IncrementDepth();
  // Fails unless the sub-message ended at its length.
  if (!ctx->PopLimit(std::move(token))) return nullptr;
  return ptr;
}

// The walk inside a group stops at an end-group tag and stores it in the context, where
// ConsumeEndGroup compares it with the start tag in `tag`: field 1 opens with 11 and must close
// with 12. That call comes before the null test, so it also runs after a failed walk.
const char* VerifyGroup(const char* ptr, ParseContext* ctx, uint32_t tag,
                        VerifyFunction function) {
  if (!ctx->DecrementDepth()) return nullptr;
  ctx->IncrementGroupDepth();
  ptr = function != nullptr ? function(ptr, ctx) : VerifySimple(ptr, ctx);
  ctx->DecrementGroupDepth();
  ctx->IncrementDepth();
  // The group must end on its own end-group tag.
  if (!ctx->ConsumeEndGroup(tag) || ptr == nullptr) return nullptr;
  return ptr;
}

}  // namespace verify_internal

namespace {

using verify_internal::SkipVarint;
using verify_internal::VerifyGroup;
using verify_internal::VerifySubMessage;

// One field of an extendable message, extensions verified with their registered functions.
const char* WireFormatVerifyExtendedValue(const MessageLite* extendee, uint32_t tag,
                                          const char* ptr, ParseContext* ctx) {
  // Both callers handle end-group tags before coming here, so the default case is left with wire
  // types 6 and 7, which do not exist.
  switch (tag & 7) {
    case 0:
      // The extension's type is not looked up, so each varint gets the int32 check: 2^31 written
      // in five bytes ends in 8, sets the bad-int32 flag and fails.
      return SkipVarint(ptr, ctx, true);
    case 1:
      // No bound is checked on fixed-width values here; that is left to the caller's next Done
      // call.
      return ptr + 8;
    case 5:
      return ptr + 4;
    case 2: {
      if (VerifyFunction f = FindExtensionVerifyFunction(extendee, static_cast<int>(tag >> 3), ctx);
          f != nullptr) {
        return VerifySubMessage(ptr, ctx, f);
      }
      // With no registered function the contents are skipped by length and not looked into.
      int size;
      ptr = ReadSize(ptr, &size);
      return ptr == nullptr ? nullptr : ctx->Skip(ptr, size);
    }
    case 3:
      return VerifyGroup(ptr, ctx, tag,
                         FindExtensionVerifyFunction(extendee, static_cast<int>(tag >> 3), ctx));
    default:
      return nullptr;
  }
}

// A MessageSet item's message that came before its type id, verified on its own.
bool VerifyHeldPayload(const std::string& payload, VerifyFunction function, ParseContext* ctx) {
  const char* ptr;
  // The constructor sets ptr to the start of the payload, so it must run before `function`.
  // Starting from ctx->depth() keeps the nesting limit in force across the two contexts.
  ParseContext nested(ctx->depth(), false, &ptr, std::string_view(payload));
  nested.set_descriptor_pool(ctx->descriptor_pool());
  nested.set_message_factory(ctx->message_factory());
  ptr = function(ptr, &nested);
  // A non-zero last tag means the walk stopped at an end-group tag that nothing in the payload
  // opened.
  return ptr != nullptr && nested.LastTag() == 0;
}

// Tags are number << 3 | wire type: the item is group 1 (1 << 3 | 3 = 11), its type id is varint
// field 2 (16) and its message is length-delimited field 3 (26).
constexpr uint32_t kItemStartTag = 11;
constexpr uint32_t kTypeIdTag = 16;
constexpr uint32_t kMessageTag = 26;

}  // namespace

VerifyFunction FindExtensionVerifyFunction(const MessageLite* extendee, int number,
                                           ParseContext*) {
  // No descriptor-pool lookup exists beyond the registry.
  return FindExtensionLazyEagerVerifyFn(extendee, number);
}

// Checks structure only: varints get no int32 check and length-delimited fields are skipped
// unseen, but groups are still walked. VerifyGroup falls back to it.
const char* VerifySimple(const char* ptr, ParseContext* ctx) {
  return WireFormatVerifyBody(ptr, ctx, VerifyInt32NoOp{}, VerifyLengthDelimitedNoOp{},
                              VerifyRequiredNoOp{});
}

const char* VerifySimpleAlwaysCheckInt32(const char* ptr, ParseContext* ctx) {
  return WireFormatVerifyBody(ptr, ctx, VerifyInt32Always{}, VerifyLengthDelimitedNoOp{},
                              VerifyRequiredNoOp{});
}

// Needs a pushed limit, as VerifySubMessage provides, because the string's length is taken from
// it.
const char* VerifyUtf8String(const char* ptr, ParseContext* ctx) {
  // The limit counts from buffer_end and is negative when the string ends before it: with 100
  // bytes left in the buffer and a limit of -90, size is 10.
  const int size = static_cast<int>(ctx->buffer_end() - ptr) + ctx->limit();
  std::string copy;
  std::string_view bytes;
  // The slop bytes past buffer_end are readable too, so a string ending within them is checked in
  // place; a longer one is first gathered into `copy`.
  if (size <= ctx->buffer_end() + ParseContext::kSlopBytes - ptr) {
    bytes = std::string_view(ptr, static_cast<size_t>(size));
    ptr += size;
  } else {
    ptr = ctx->ReadString(ptr, size, &copy);
    if (ptr == nullptr) return nullptr;
    bytes = copy;
  }
  return utf8_range::IsStructurallyValid(bytes) ? ptr : nullptr;
}

const char* VerifyPackedVarintInt32(const char* ptr, ParseContext* ctx) {
  while (!ctx->Done(&ptr)) {
    ptr = SkipVarint(ptr, ctx, true);
    if (ptr == nullptr) return nullptr;
  }
  // Done can also end the loop by setting ptr to null, so this may return a failure.
  return ptr;
}

const char* WireFormatVerifyMessageSet(VerifyFunction, const MessageLite* extendee,
                                       const char* ptr, ParseContext* ctx) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    // Ends the whole set. The tag is stored so that the caller can tell a proper end from a stray
    // end-group tag.
    if (tag == 0 || (tag & 7) == 4) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    // Fields outside an item are treated as ordinary extension fields.
    if (tag != kItemStartTag) {
      ptr = WireFormatVerifyExtendedValue(extendee, tag, ptr, ctx);
      if (ptr == nullptr) return nullptr;
      continue;
    }
    if (!ctx->DecrementDepth()) return nullptr;
    ctx->IncrementGroupDepth();
    // These start afresh for each item, so an id or a held message never carries over to the next
    // one.
    bool have_type_id = false;
    uint64_t type_id = 0;
    bool held = false;
    std::string payload;
    while (!ctx->Done(&ptr)) {
      ptr = ReadTag(ptr, &tag);
      if (ptr == nullptr) return nullptr;
      if (tag == kMessageTag) {
        VerifyFunction f =
            have_type_id ? FindExtensionVerifyFunction(extendee, static_cast<int>(type_id), ctx)
                         : nullptr;
        if (f != nullptr) {
          ptr = VerifySubMessage(ptr, ctx, f);
        } else {
          int size;
          ptr = ReadSize(ptr, &size);
          if (ptr == nullptr) return nullptr;
          if (have_type_id) {
            ptr = ctx->Skip(ptr, size);
          } else {
            // The id that selects the verify function has not been read yet, so the bytes are
            // copied and wait for it.
            ptr = ctx->ReadString(ptr, size, &payload);
            held = true;
          }
        }
      } else if (tag == kTypeIdTag) {
        // Only the item's first id is tested for zero, and on its low 32 bits: 2^32 is refused
        // just like 0.
        const bool first_type_id = !have_type_id;
        ptr = VarintParse(ptr, &type_id);
        if (ptr == nullptr) return nullptr;
        // No field has number 0: the parsers refuse an item that names it.
        if (first_type_id && static_cast<uint32_t>(type_id) == 0) return nullptr;
        have_type_id = true;
        if (held) {
          VerifyFunction f = FindExtensionVerifyFunction(extendee, static_cast<int>(type_id), ctx);
          if (f != nullptr && !VerifyHeldPayload(payload, f, ctx)) return nullptr;
          // Cleared so that a repeated type id does not verify the same payload again.
          held = false;
        }
      } else if (tag == 0 || (tag & 7) == 4) {
        ctx->SetLastTag(tag);
        break;
      } else {
        ptr = WireFormatVerifyExtendedValue(extendee, tag, ptr, ctx);
      }
      if (ptr == nullptr) return nullptr;
    }
    // Catches a null left by Done, which ends the loop without reaching the check inside it.
    if (ptr == nullptr) return nullptr;
    ctx->DecrementGroupDepth();
    ctx->IncrementDepth();
    // The item must end on its own end-group tag.
    if (!ctx->ConsumeEndGroup(kItemStartTag)) return nullptr;
  }
  return ptr;
}

int WireFormatVerifyCord(const core::Cord& bytes, ParseContext* ctx) {
  // Must not be null, since it is called unchecked. It is read up front because `run` clears it in
  // the context.
  const VerifyFunction verify = ctx->verify_function();
  const auto run = [&](const char* ptr, ParseContext* nested) {
    nested->set_descriptor_pool(ctx->descriptor_pool());
    nested->set_message_factory(ctx->message_factory());
    nested->set_check_required(ctx->check_required());
    nested->set_lazy_mode(ctx->lazy_mode());
    nested->set_verify_function(ctx->lazy_mode() == 0 ? verify : nullptr);
    ptr = verify(ptr, nested);
    ctx->set_verify_function(nullptr);
    // Flags are copied back even when the walk failed. The context learns of missing required
    // fields only if it asked for that check, while bit 8 of the result is set either way.
    if (nested->check_required() && nested->missing_required()) ctx->set_missing_required();
    if (nested->bad_int32()) ctx->set_bad_int32();
    int result = 0;
    // An end-group tag is at least 4, so a walk stopped by a stray one does not count as success.
    // Success with missing required fields gives 0x101.
    if (ptr != nullptr && nested->LastTag() <= 1) result |= 1;
    if (nested->missing_required()) result |= 0x100;
    return result;
  };
  std::string_view flat;
  const char* ptr;
  // A cord held in one piece is walked in place; otherwise its chunks are fed through a stream,
  // which must outlive the nested context.
  if (bytes.TryFlat(&flat)) {
    ParseContext nested(ctx->depth(), false, &ptr, flat);
    return run(ptr, &nested);
  }
  io::CordInputStream input(&bytes);
  ParseContext nested(ctx->depth(), false, &ptr, static_cast<io::ZeroCopyInputStream*>(&input));
  return run(ptr, &nested);
}

// Emits the listed policy combinations in this unit. A policy type with a comma in its own
// template arguments would be split into two macro arguments.
#define VORNEL_VERIFY_INSTANCE(Int32, LengthDelimited, Required)                     \
  template const char* WireFormatVerifyBody<Int32, LengthDelimited, Required>(      \
      const char*, ParseContext*, Int32, LengthDelimited, Required)

VORNEL_VERIFY_INSTANCE(VerifyInt32NoOp, VerifyLengthDelimitedNoOp, VerifyRequiredNoOp);
VORNEL_VERIFY_INSTANCE(VerifyInt32Always, VerifyLengthDelimitedNoOp, VerifyRequiredNoOp);
VORNEL_VERIFY_INSTANCE(VerifyInt32Bitmask, VerifyLengthDelimitedNoOp, VerifyRequiredNoOp);
VORNEL_VERIFY_INSTANCE(VerifyInt32NoOp, VerifyLengthDelimitedOneTag, VerifyRequiredNoOp);
VORNEL_VERIFY_INSTANCE(VerifyInt32Always, VerifyLengthDelimitedOneTag, VerifyRequiredNoOp);
VORNEL_VERIFY_INSTANCE(VerifyInt32Bitmask, VerifyLengthDelimitedOneTag, VerifyRequiredNoOp);
VORNEL_VERIFY_INSTANCE(VerifyInt32NoOp, VerifyLengthDelimitedSubMessage, VerifyRequiredNoOp);
VORNEL_VERIFY_INSTANCE(VerifyInt32Always, VerifyLengthDelimitedSubMessage, VerifyRequiredNoOp);
// <true> searches the listed tags before the extension ranges, <false> uses the ranges alone.
VORNEL_VERIFY_INSTANCE(VerifyInt32NoOp, VerifyLengthDelimitedExtension<true>, VerifyRequiredNoOp);
VORNEL_VERIFY_INSTANCE(VerifyInt32NoOp, VerifyLengthDelimitedExtension<false>, VerifyRequiredNoOp);
VORNEL_VERIFY_INSTANCE(VerifyInt32NoOp, VerifyLengthDelimitedNoOp, VerifyRequiredFilteredLookup);
VORNEL_VERIFY_INSTANCE(VerifyInt32Always, VerifyLengthDelimitedNoOp, VerifyRequiredFilteredLookup);
VORNEL_VERIFY_INSTANCE(VerifyInt32Bitmask, VerifyLengthDelimitedNoOp, VerifyRequiredFilteredLookup);
VORNEL_VERIFY_INSTANCE(VerifyInt32NoOp, VerifyLengthDelimitedOneTag, VerifyRequiredFilteredLookup);
VORNEL_VERIFY_INSTANCE(VerifyInt32Bitmask, VerifyLengthDelimitedOneTag, VerifyRequiredFilteredLookup);
VORNEL_VERIFY_INSTANCE(VerifyInt32NoOp, VerifyLengthDelimitedSubMessage, VerifyRequiredFilteredLookup);

#undef VORNEL_VERIFY_INSTANCE

}  // namespace internal
}  // namespace msg
