// Free parsing routines shared by the message parsers: the packed readers, which append one
// length-delimited run of packed scalars to a RepeatedField; the unknown-field parser, which
// copies a field the message does not know into the unknown-field string in wire format (or
// skips it when no string is given); and the plain string read.
//
// All take the position just after the field's tag (at the length for length-delimited
// fields) and return the position after the field, or null on error; values appended before an
// error stay in the field. One parse on one thread.
#ifndef MSG_INTERNAL_FIELD_PARSERS_H_
#define MSG_INTERNAL_FIELD_PARSERS_H_

#include <cstdint>
#include <string>

#include "core/log/log.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/varint_parse.h"

namespace msg {
namespace internal {

// Reads a length-prefixed string at `ptr` into `s`.
const char* InlineGreedyStringParser(std::string* s, const char* ptr, ParseContext* ctx);

// Packed runs; `field` is the RepeatedField of the type in the comment.
const char* PackedInt32Parser(void* field, const char* ptr, ParseContext* ctx);   // int
const char* PackedUInt32Parser(void* field, const char* ptr, ParseContext* ctx);  // unsigned
const char* PackedInt64Parser(void* field, const char* ptr, ParseContext* ctx);   // long
const char* PackedUInt64Parser(void* field, const char* ptr, ParseContext* ctx);  // unsigned long
const char* PackedSInt32Parser(void* field, const char* ptr, ParseContext* ctx);  // int
const char* PackedSInt64Parser(void* field, const char* ptr, ParseContext* ctx);  // long
const char* PackedEnumParser(void* field, const char* ptr, ParseContext* ctx);    // int
const char* PackedBoolParser(void* field, const char* ptr, ParseContext* ctx);    // bool
const char* PackedFixed32Parser(void* field, const char* ptr, ParseContext* ctx);   // unsigned
const char* PackedSFixed32Parser(void* field, const char* ptr, ParseContext* ctx);  // int
const char* PackedFixed64Parser(void* field, const char* ptr, ParseContext* ctx);   // unsigned long
const char* PackedSFixed64Parser(void* field, const char* ptr, ParseContext* ctx);  // long
const char* PackedFloatParser(void* field, const char* ptr, ParseContext* ctx);     // float
const char* PackedDoubleParser(void* field, const char* ptr, ParseContext* ctx);    // double

// Copies the unknown field of `tag` into `unknown` (null: skips it).
const char* UnknownFieldParse(uint32_t tag, std::string* unknown, const char* ptr,
                              ParseContext* ctx);

// The unknown-field copier behind UnknownFieldParse.
class UnknownFieldLiteParserHelper {
 public:
  explicit UnknownFieldLiteParserHelper(std::string* unknown) : unknown_(unknown) {}

  void AddVarint(uint32_t number, uint64_t value);
  void AddFixed64(uint32_t number, const char* bytes);
  void AddFixed32(uint32_t number, const char* bytes);
  const char* ParseLengthDelimited(uint32_t number, const char* ptr, ParseContext* ctx);
  const char* ParseGroup(uint32_t number, const char* ptr, ParseContext* ctx);

 private:
  std::string* unknown_;
};

// Parses one field of any wire type with `helper`, which stores what it reads (AddVarint,
// AddFixed64, AddFixed32 with the little-endian bytes) or parses it (ParseLengthDelimited and
// ParseGroup at the position after the tag). Field number 0 and wire types 6 and 7 fail; an
// end-group tag never comes here (every caller stops on it).
template <typename Helper>
const char* FieldParser(uint64_t tag, Helper& helper, const char* ptr, ParseContext* ctx) {
  const uint32_t number = static_cast<uint32_t>(tag >> 3);
  if (number == 0) return nullptr;
  switch (tag & 7) {
    case 0: {
      uint64_t value;
      ptr = VarintParse(ptr, &value);
      if (ptr == nullptr) return nullptr;
      helper.AddVarint(number, value);
      return ptr;
    }
    case 1:
      helper.AddFixed64(number, ptr);
      return ptr + 8;
    case 2:
      return helper.ParseLengthDelimited(number, ptr, ctx);
    case 3:
      return helper.ParseGroup(number, ptr, ctx);
    case 5:
      helper.AddFixed32(number, ptr);
      return ptr + 4;
    case 4:
      LOG(FATAL) << "Can't happen";
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_FIELD_PARSERS_H_
