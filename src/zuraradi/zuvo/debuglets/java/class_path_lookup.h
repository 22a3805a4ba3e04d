// ClassPathLookup: the class-path services that only the application's Java side can give the
// debugger: resolving a breakpoint's source location to a method and a line with code, finding
// classes by name, a digest of the application's code, and reading resources of the class path.
// Implemented by JvmInternals. Implementations may be called from any thread attached to the JVM.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_PATH_LOOKUP_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_PATH_LOOKUP_H_

#include <set>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"

namespace zuraradi::zuvo {

// Where a breakpoint's source line lands. Resolved exactly when `error_message.format` is empty;
// otherwise `error_message` says why not, for the user.
struct ResolvedSourceLocation {
  FormatMessageModel error_message;
  std::string class_signature;  // JNI form, "Lcom/example/Foo;"
  std::string method_name;
  std::string method_descriptor;  // JNI form, "(I)V"
  int adjusted_line_number = -1;  // the requested line moved to one with code
};

class ClassPathLookup {
 public:
  virtual ~ClassPathLookup() = default;

  // Resolves line `line_number` of the source file `source_path` into `location`.
  virtual void ResolveSourceLocation(const std::string& source_path, int line_number,
                                     ResolvedSourceLocation* location) = 0;
  // The JNI signatures of the application's classes of that name; empty on failure.
  virtual std::vector<std::string> FindClassesByName(const std::string& class_name) = 0;
  // A text that changes when the application's code or `text` does; empty on failure.
  virtual std::string ComputeDebuggeeUniquifier(const std::string& text) = 0;
  // The texts of every resource of `resource_path` on the class path, identical texts once.
  virtual std::set<std::string> ReadApplicationResource(const std::string& resource_path) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_PATH_LOOKUP_H_
