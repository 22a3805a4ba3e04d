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

#include "msg/internal/parse_context.h"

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

// Parses one field of any wire type with `helper`.
const char* FieldParser(uint64_t tag, UnknownFieldLiteParserHelper& helper, const char* ptr,
                        ParseContext* ctx);

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_FIELD_PARSERS_H_
