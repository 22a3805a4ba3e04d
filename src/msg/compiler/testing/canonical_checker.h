// A checker of the compiler's output, with a wire walker of its own: it walks the bytes of a
// FileDescriptorProto by the shape of the descriptor schema and says whether they are in canonical
// form: fields in ascending number, every varint (tags, lengths, values) in its shortest form,
// label and type on every field, and every referenced type written as ".pkg.Type".
#ifndef MSG_COMPILER_TESTING_CANONICAL_CHECKER_H_
#define MSG_COMPILER_TESTING_CANONICAL_CHECKER_H_

#include <string>
#include <string_view>

namespace msg::compiler::testing {

// Empty when `bytes` are canonical; otherwise what is wrong and where.
std::string CheckCanonicalFile(std::string_view bytes);

}  // namespace msg::compiler::testing

#endif  // MSG_COMPILER_TESTING_CANONICAL_CHECKER_H_
