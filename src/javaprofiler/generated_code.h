// The JVM's generated code by address: JIT-compiled Java methods (reported by the compiled-method
// events) and the interpreter and stubs (reported by the dynamic-code events). A native stack walk
// that passes through such code finds program counters in no loaded image; the profile builders
// look them up here, so that a compiled frame is named by its Java method and an interpreter or
// stub frame by the code it is in.
//
// Process-wide. Every function is thread-safe (one mutex); none may be called from a signal
// handler. A range reported twice keeps the later report; an unload removes the range starting at
// its address.
#ifndef JAVAPROFILER_GENERATED_CODE_H_
#define JAVAPROFILER_GENERATED_CODE_H_

#include <jni.h>

#include <cstdint>
#include <string>

namespace vornel {
namespace javaprofiler {

class GeneratedCode {
 public:
  // What holds an address: a compiled method (method set), or named JVM code (name set), or
  // nothing (both empty).
  struct Owner {
    jmethodID method = nullptr;
    std::string name;
  };

  // The name the interpreter's code is reported under.
  static constexpr char kInterpreterName[] = "Interpreter";

  static void AddCompiledMethod(jmethodID method, const void* start, int64_t size);
  static void AddNamedCode(const char* name, const void* start, int64_t size);
  // Forgets the range that starts at `start`.
  static void Remove(const void* start);
  static Owner Find(const void* pc);
  // Forgets everything (tests).
  static void Clear();
};

}  // namespace javaprofiler
}  // namespace vornel

#endif  // JAVAPROFILER_GENERATED_CODE_H_
