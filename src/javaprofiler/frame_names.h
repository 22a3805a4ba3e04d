// Human-readable Java frames: the class, method, parameter types, source file and line of a frame
// from the JVM through JVMTI; Java type descriptors in Java source notation; and names of
// generated classes (lambda and proxy classes, generated reflection accessors) simplified so that
// their frames collapse into one function in a profile.
//
// No function here fails toward its caller: JVMTI failures give the placeholders "UnknownFile",
// "UnknownClass", "UnknownMethod", "UnknownMethodID", an empty signature and line -1 (0 without
// a JVMTI environment at all); malformed descriptors give bracketed error texts inside the result.
// The functions may run on any thread that may use the environments given.
#ifndef JAVAPROFILER_FRAME_NAMES_H_
#define JAVAPROFILER_FRAME_NAMES_H_

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/container/flat_hash_map.h"
#include "javaprofiler/call_trace.h"

namespace vornel {
namespace javaprofiler {

// One Java method as a profile builder names it.
class MethodInfo {
 public:
  MethodInfo(std::string method_name, std::string class_name, std::string file_name,
             int32_t start_line)
      : method_name_(std::move(method_name)),
        class_name_(std::move(class_name)),
        file_name_(std::move(file_name)),
        start_line_(start_line) {}

  // Class name, ".", method name and parameter list: com.example.Foo.bar(int, java.lang.String).
  const std::string& method_name() const { return method_name_; }
  const std::string& class_name() const { return class_name_; }  // dotted
  const std::string& file_name() const { return file_name_; }
  // The line of bytecode index 0; -1 when there is none, 0 without a JVMTI environment.
  int32_t start_line() const { return start_line_; }

  // The id of the profile location made for bytecode index `bci`, 0 when there is none yet.
  int64_t Location(int bci) const {
    auto it = locations_.find(bci);
    return it == locations_.end() ? 0 : it->second;
  }
  void AddLocation(int bci, int64_t location_id) { locations_[bci] = location_id; }

 private:
  std::string method_name_;
  std::string class_name_;
  std::string file_name_;
  int32_t start_line_;
  core::flat_hash_map<int32_t, int64_t> locations_;
};

// The source line of bytecode index `bci` of `method`; -1 when there is none (a negative index,
// no line table, or an index before the table's first start).
int32_t GetLineNumber(jvmtiEnv* jvmti, jmethodID method, int64_t bci);

// The file, dotted class name, method name, JVMTI signature and (when `line` is not null) the
// line of `frame`. The first form finds the declaring class itself and releases its reference
// through `jni`. False only without a JVMTI environment.
bool GetStackFrameElements(JNIEnv* jni, jvmtiEnv* jvmti, const JVMPI_CallFrame& frame,
                           std::string* file_name, std::string* class_name,
                           std::string* method_name, std::string* signature, int* line);
bool GetStackFrameElements(jvmtiEnv* jvmti, const JVMPI_CallFrame& frame, jclass declaring_class,
                           std::string* file_name, std::string* class_name,
                           std::string* method_name, std::string* signature, int* line);

// The most methods whose names are kept (about 150 bytes each, and their line tables).
inline constexpr size_t kMaxKeptMethods = size_t{1} << 18;

// Keeps the names and line tables of the methods of `klass`, whose class loader may drop it
// before a profile names its frames: once the class is unloaded, its method ids are invalid and
// the functions above answer from what was kept. The number of methods newly kept; past
// kMaxKeptMethods, those kept first are forgotten to make room.
size_t KeepMethodNames(jvmtiEnv* jvmti, jclass klass);

// The method name, signature and (when `line` is not null) line of `frame`.
void FillMethodSignatureAndLine(jvmtiEnv* jvmti, const JVMPI_CallFrame& frame,
                                std::string* method_name, std::string* signature, int* line);

// Removes what varies between generated classes of one origin: a lower-case hex run after "$$"
// that no letter, "_", "(" or single "$" follows (a hash, not a word such as "$$anonfun" or the
// "$$add" of "Acc$$add(int)"),
// the "<digits>.<digits>" after the first "$$Lambda$", and the numbers of generated reflection
// accessors.
void SimplifyFunctionName(std::string* name);

// Every "/" becomes ".".
void FixPath(std::string* path);

// A type descriptor in Java notation: "(ILjava/lang/String;[J)V" gives
// "void (int, java.lang.String, long[])".
void PrettyPrintSignature(std::string* signature);

// A method descriptor's parameter list in Java notation: "(ILjava/lang/String;)V" gives
// "(int, java.lang.String)". Null, empty, or not "("-led: left alone.
void FixMethodParameters(std::string* signature);

// One type descriptor at `*position` of `text` (`length` bytes); advances the position past it.
// A method type nested in more than 32 others reads as one bad character ("<error: nested too
// deep>"), so that malformed text cannot exhaust the stack.
std::string ParseFieldType(const char* text, int length, int* position);

// The parameter list that starts with the "(" at `*position`; advances the position past it.
std::string ParseMethodTypeSignatureInternal(const char* text, int length, int* position);

}  // namespace javaprofiler
}  // namespace vornel

#endif  // JAVAPROFILER_FRAME_NAMES_H_
