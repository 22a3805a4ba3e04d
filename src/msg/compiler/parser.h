// The schema parser: one file's text to a FileModel (model.h). It checks the grammar only;
// names, numbers and options are checked when the compiler links the model (compiler.h).
//
// Nesting is bounded without deep recursion: a message more than kMaxMessageLevel levels deep and
// an aggregate value more than kMaxAggregateLevel braces deep are reported and their bodies
// skipped by counting braces, and an option name has at most kMaxAggregateLevel parts, so hostile
// input cannot exhaust the stack.
#ifndef MSG_COMPILER_PARSER_H_
#define MSG_COMPILER_PARSER_H_

#include <memory>
#include <string>
#include <string_view>

#include "msg/compiler/model.h"
#include "msg/compiler/tokenizer.h"

namespace msg::compiler {

// A top-level message is level 1; one at this level is refused.
inline constexpr int kMaxMessageLevel = 32;
inline constexpr int kMaxAggregateLevel = 100;

// Parses `text` as the file `name`. Every error goes to `error`; the model holds what could be
// read. The caller treats the file as bad when anything was reported.
std::unique_ptr<FileModel> ParseSchema(std::string_view name, std::string_view text,
                                       const Tokenizer::ErrorFn& error);

// "foo_bar" -> "FooBar": underscores dropped, the byte after a run of them upper-cased, and the
// first byte upper-cased unless `lower_first`, in which case it is lower-cased.
std::string ToCamelCase(std::string_view name, bool lower_first);

}  // namespace msg::compiler

#endif  // MSG_COMPILER_PARSER_H_
