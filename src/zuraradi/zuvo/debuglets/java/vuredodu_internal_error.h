// Internal errors of the bytecode interpreter that runs methods for the debugger: a violation of
// what well-formed bytecode promises (a bad local index, a stack slot of the wrong type, an
// overflow) is not an exception of the interpreted Java code but a failure of the interpreter
// itself. Such errors are built by BuildVureDoduInternalError and handed to the interpreter that
// owns the frame through VureDoduInternalErrorProvider.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_INTERNAL_ERROR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_INTERNAL_ERROR_H_

#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/method_call_result.h"

namespace zuraradi::zuvo::vuredodu {

// The source line of a check that failed, taken at the caller when used as a default argument
// (`VureDoduSourceSite site = VureDoduSourceSite::Current()`). The compiler's builtins instead of
// the standard library's location type, which not every compiler we build with supports.
class VureDoduSourceSite {
 public:
  static constexpr VureDoduSourceSite Current(const char* file = __builtin_FILE(),
                                              int line = __builtin_LINE()) {
    return VureDoduSourceSite(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr int line() const { return line_; }

 private:
  constexpr VureDoduSourceSite(const char* file, int line) : file_(file), line_(line) {}
  const char* file_;
  int line_;
};

// What the frame containers need of the interpreter that owns them. Used only on the thread that
// runs the interpreter.
class VureDoduInternalErrorProvider {
 public:
  virtual ~VureDoduInternalErrorProvider() = default;
  // The dotted class name and the name of the running method ("com.x.Foo.bar").
  virtual std::string method_name() const = 0;
  // The interpreter's call stack as text, innermost frame first.
  virtual std::string FormatCallStack() const = 0;
  // Records a result of the invocation; an error already recorded is never replaced.
  virtual void SetResult(MethodCallResult result) = 0;
};

// An Error result whose message reads "Internal error executing <method> at <file>:<line>:
// <format>, call stack:\n<stack>", with `parameters` as $0.. of `format`. Only the base name of
// `file` is kept; `file` and `line` name the check that failed and are diagnostics only.
MethodCallResult BuildVureDoduInternalError(const VureDoduInternalErrorProvider* provider,
                                            const std::string& file, int line,
                                            const std::string& format,
                                            std::vector<std::string> parameters);

// BuildVureDoduInternalError at the caller's source line, passed to the provider's SetResult.
void ReportVureDoduInternalError(
    VureDoduInternalErrorProvider* provider, const std::string& format,
    std::vector<std::string> parameters = {},
    VureDoduSourceSite site = VureDoduSourceSite::Current());

}  // namespace zuraradi::zuvo::vuredodu

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_INTERNAL_ERROR_H_
