// What the compiler's translation units share: the per-file state and the lookup record.
#ifndef MSG_COMPILER_COMPILER_INTERNAL_H_
#define MSG_COMPILER_COMPILER_INTERNAL_H_

#include <map>
#include <memory>
#include <set>
#include <string>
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

}  // namespace msg::compiler

#endif  // MSG_COMPILER_COMPILER_INTERNAL_H_
