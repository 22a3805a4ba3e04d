// The parse-table generator's view of a message of msgc's model: the plain per-field facts
// (msg/tablegen/tail_call_table_info.h) filled from the linked model and its interpreted options.
// Has-bits are numbered in declaration order over the fields that have one, inlined strings from 1
// in declaration order. Generated code runs the generator with code generation on and direct
// sub-tables.
//
// The `inlined` and `split` options hold only where the parser can keep such a field: a string is
// inlined only when it is singular and outside a real oneof (a oneof member or a repeated string
// is held as an ordinary string). The split part is copied byte for byte from the default
// instance's, and the parser reaches only singular fields through it, so it holds singular
// scalars, enums, plain strings, Cords and eagerly parsed sub-messages outside real oneofs; any
// other field marked split (repeated, map, inlined, string-piece, lazy, oneof member) stays in
// the message itself.
#ifndef MSG_COMPILER_TABLE_FACTS_H_
#define MSG_COMPILER_TABLE_FACTS_H_

#include <vector>

#include "msg/compiler/compiler.h"
#include "msg/tablegen/tail_call_table_info.h"

namespace msg::compiler {

struct MessageTableFacts {
  internal::TcMessageFacts facts;
  // The model's field behind each entry of facts.fields.
  std::vector<const FieldModel*> fields;
};

// `message` must belong to a file that `compiler` compiled without errors.
MessageTableFacts GetMessageTableFacts(const Compiler& compiler, const MessageModel& message);

}  // namespace msg::compiler

#endif  // MSG_COMPILER_TABLE_FACTS_H_
