// What the compiler's translation units share: the per-file state and the lookup record.
#ifndef MSG_COMPILER_COMPILER_INTERNAL_H_
#define MSG_COMPILER_COMPILER_INTERNAL_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "msg/compiler/compiler.h"

namespace msg::compiler {

struct Compiler::FileState {
  std::string text;
  std::unique_ptr<FileModel> model;
  bool ok = false;    // compiled without errors, imports included
  std::vector<FileState*> imports;
  // The file itself, its imports and, transitively, their public imports: whose symbols it sees.
  std::set<const FileModel*> visible;
  // The options of each element, keyed by the element's statement list.
  std::map<const std::vector<OptionStatement>*, std::unique_ptr<ElementOptions>> options;
};

// What the last failed lookup learned, for the error text.
struct Compiler::Lookup {
  const FileModel* undeclared_file = nullptr;
  std::string undeclared_name;
  std::string misresolved;
};

// `s` between double quotes, as error texts name things.
std::string Quote(std::string_view s);

// The value of a number as written (integer, float, or with `allow_words` also inf, infinity and
// nan), as a double; false when it is no number. Magnitudes past the largest double are infinite.
bool NumberValue(const TextValue& v, bool allow_words, double* out);

// A double narrowed to float without undefined behaviour at the edges of the float range: up to
// half a unit past the largest float gives the largest float, beyond that infinity.
float NarrowToFloat(double d);

}  // namespace msg::compiler

#endif  // MSG_COMPILER_COMPILER_INTERNAL_H_
