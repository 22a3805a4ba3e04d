/*
 * Turns the bytes after a field's tag into repeated values, a string, or a copy of an unknown
 * field. The packed entry points fix an element type and, for varints, a conversion, then hand
 * over to a shared template that appends to the field through the context. Unknown fields pass
 * from UnknownFieldParse through FieldParser to the helper, which rebuilds the tag and any length
 * and appends the payload. A group's inner fields go back through FieldParser, so nesting is
 * recursion limited by the context's depth count.
 */
#include "msg/internal/field_parsers.h"

#include <cstring>

#include "core/log/check.h"

namespace msg {
namespace internal {

const char* InlineGreedyStringParser(std::string* s, const char* ptr, ParseContext* ctx) {
  int size;
  ptr = ReadSize(ptr, &size);
  if (ptr == nullptr) return nullptr;
  return ctx->ReadString(ptr, size, s);
}

namespace {

// The cast from void* is unchecked, so T must be the exact element type of the field behind it.
// ReadPackedVarint takes the position at the length itself, which is why no ReadSize comes first.
template <typename T, typename Convert>
const char* PackedVarint(void* field, const char* ptr, ParseContext* ctx, Convert convert) {
  auto* out = static_cast<RepeatedField<T>*>(field);
  return ctx->ReadPackedVarint(ptr, [out, convert](uint64_t v) { out->Add(convert(v)); });
}

template <typename T>
const char* PackedFixed(void* field, const char* ptr, ParseContext* ctx) {
  int size;
  ptr = ReadSize(ptr, &size);
  return ctx->ReadPackedFixed(ptr, size, static_cast<RepeatedField<T>*>(field));
}

// Drops the high half before the sign is reinterpreted: -1 sent as a ten-byte varint of all ones
// comes back as -1, and 2^32 + 5 becomes 5.
int32_t Low32Signed(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

}  // namespace

const char* PackedInt32Parser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedVarint<int>(field, ptr, ctx, Low32Signed);
}
const char* PackedUInt32Parser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedVarint<unsigned>(field, ptr, ctx, [](uint64_t v) { return uint32_t(v); });
}
const char* PackedInt64Parser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedVarint<long>(field, ptr, ctx, [](uint64_t v) { return static_cast<long>(v); });
}
const char* PackedUInt64Parser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedVarint<unsigned long>(field, ptr, ctx, [](uint64_t v) { return v; });
}
const char* PackedSInt32Parser(void* field, const char* ptr, ParseContext* ctx) {
  // Cuts to 32 bits before the zigzag step, so high bits cannot reach the result; 3 decodes to -2
  // and 4 to 2.
  return PackedVarint<int>(field, ptr, ctx, [](uint64_t v) {
    return static_cast<int32_t>(ZigZagDecode32(static_cast<uint32_t>(v)));
  });
}
const char* PackedSInt64Parser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedVarint<long>(field, ptr, ctx,
                            [](uint64_t v) { return static_cast<long>(ZigZagDecode64(v)); });
}
const char* PackedEnumParser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedVarint<int>(field, ptr, ctx, Low32Signed);
}
const char* PackedBoolParser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedVarint<bool>(field, ptr, ctx, [](uint64_t v) { return v != 0; });
}
const char* PackedFixed32Parser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedFixed<unsigned>(field, ptr, ctx);
}
const char* PackedSFixed32Parser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedFixed<int>(field, ptr, ctx);
}
const char* PackedFixed64Parser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedFixed<unsigned long>(field, ptr, ctx);
}
const char* PackedSFixed64Parser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedFixed<long>(field, ptr, ctx);
}
const char* PackedFloatParser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedFixed<float>(field, ptr, ctx);
}
const char* PackedDoubleParser(void* field, const char* ptr, ParseContext* ctx) {
  return PackedFixed<double>(field, ptr, ctx);
}

// ---------------------------------------------------------------------------------------------
// Unknown fields

void UnknownFieldLiteParserHelper::AddVarint(uint32_t number, uint64_t value) {
  if (unknown_ == nullptr) return;
  WriteVarint(number, value, unknown_);
}

void UnknownFieldLiteParserHelper::AddFixed64(uint32_t number, const char* bytes) {
  if (unknown_ == nullptr) return;
  // The low three bits hold the wire type: field 1 gives (1 << 3) | 1 = 9. Widening before the
  // shift keeps the top bits of a large number.
  AppendVarint((uint64_t{number} << 3) | 1, unknown_);
  unknown_->append(bytes, 8);
}

void UnknownFieldLiteParserHelper::AddFixed32(uint32_t number, const char* bytes) {
  if (unknown_ == nullptr) return;
  AppendVarint((uint64_t{number} << 3) | 5, unknown_);
  unknown_->append(bytes, 4);
}

const char* UnknownFieldLiteParserHelper::ParseLengthDelimited(uint32_t number, const char* ptr,
                                                               ParseContext* ctx) {
  int size;
  ptr = ReadSize(ptr, &size);
  if (ptr == nullptr) return nullptr;
  if (unknown_ == nullptr) return ctx->Skip(ptr, size);
  AppendVarint((uint64_t{number} << 3) | 2, unknown_);
  AppendVarint(static_cast<uint64_t>(size), unknown_);
  return ctx->AppendString(ptr, size, unknown_);
}

const char* UnknownFieldLiteParserHelper::ParseGroup(uint32_t number, const char* ptr,
                                                     ParseContext* ctx) {
  const uint32_t start_tag = (number << 3) | 3;
  if (unknown_ != nullptr) AppendVarint(start_tag, unknown_);
  if (!ctx->DecrementDepth()) return nullptr;
  ctx->IncrementGroupDepth();
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) break;
    // An end-group tag has to stop the loop here, because FieldParser treats wire type 4 as fatal.
    // The tag is recorded whichever field it closes; ConsumeEndGroup judges it below.
    if (tag == 0 || (tag & 7) == 4) {
      ctx->SetLastTag(tag);
      break;
    }
    ptr = FieldParser(tag, *this, ptr, ctx);
    if (ptr == nullptr) break;
  }
  // Errors inside the loop break rather than return, so both counters are restored on each path
  // that got past the depth check.
  ctx->IncrementDepth();
  ctx->DecrementGroupDepth();
  // Field 7 opens with 59 and must close with 60; another field's end tag, or input that ends
  // first, fails the group.
  if (!ctx->ConsumeEndGroup(start_tag) || ptr == nullptr) return nullptr;
  if (unknown_ != nullptr) AppendVarint((number << 3) | 4, unknown_);
  return ptr;
}

const char* UnknownFieldParse(uint32_t tag, std::string* unknown, const char* ptr,
                              ParseContext* ctx) {
  UnknownFieldLiteParserHelper helper(unknown);
  return FieldParser(tag, helper, ptr, ctx);
}

}  // namespace internal
}  // namespace msg
