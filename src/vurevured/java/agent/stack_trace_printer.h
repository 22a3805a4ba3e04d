// StackTracePrinter: the texts of the stack trace elements (declaring class, method, file, line)
// of Java frames, native frames (an address in the method id field) and the fake garbage-collection
// frame, cached per method so that a method seen many times is described once. One printer serves
// one conversion of traces on one thread.
#ifndef VUREVURED_JAVA_AGENT_STACK_TRACE_PRINTER_H_
#define VUREVURED_JAVA_AGENT_STACK_TRACE_PRINTER_H_

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/container/flat_hash_map.h"
#include "core/container/node_hash_map.h"
#include "util/java/scoped_local_ref.h"
#include "vurevured/java/agent/address_query_cache.h"
#include "vurevured/java/agent/elf_memory_map.h"

namespace vurevured_java_agent {

class StackTracePrinter {
 public:
  struct Location {
    int32_t line;
    uint32_t id;
  };

  struct MethodInfo {
    std::string method_name;
    std::string signature;
    std::string class_name;
    std::string file_name;
    core::flat_hash_map<int64_t, Location> locations;
    uint32_t* id_counter;

    // Copies the texts; `signature` may be null.
    void GetMethodDetails(std::string* method, std::string* signature_out, std::string* klass,
                          std::string* file) const;
    // The location of the frame's bytecode index, made on first use.
    Location GetLocation(jvmtiEnv* jvmti, const jvmtiFrameInfo& frame);
  };

  StackTracePrinter() = default;
  StackTracePrinter(const StackTracePrinter&) = delete;
  StackTracePrinter& operator=(const StackTracePrinter&) = delete;

  // The texts of a Java frame or the fake GC frame. Always true.
  bool GetStackTraceElements(const jvmtiFrameInfo& frame, jvmtiEnv* jvmti, JNIEnv* jni,
                             jobject klass, std::string* method_name, std::string* class_name,
                             std::string* signature, std::string* file_name, int32_t* line,
                             uint32_t* id = nullptr);
  // The Java strings of a native frame (declaring class = the library text, method = the
  // function, file) and its line: the resolved line the first time, -2 afterwards. False when a
  // string could not be made (a Java exception is then pending).
  bool ResolveNativeMethodDetails(jmethodID address, JNIEnv* jni, ElfMemoryMap* map,
                                  util::java::ScopedLocalRef<jstring>* class_name,
                                  util::java::ScopedLocalRef<jstring>* method_name,
                                  util::java::ScopedLocalRef<jstring>* file_name, int32_t* line);

 private:
  void ResolveJavaMethodInfo(const jvmtiFrameInfo& frame, jvmtiEnv* jvmti, JNIEnv* jni,
                             jobject klass, std::string* method_name, std::string* class_name,
                             std::string* signature, std::string* file_name, int32_t* line,
                             uint32_t* id);
  void ResolveFakeGCMethodInfo(std::string* method_name, int32_t* line, uint32_t* id);

  // Descriptions stay where they are while later methods are added.
  core::node_hash_map<jmethodID, MethodInfo> java_methods;
  core::node_hash_map<jmethodID, MethodInfo> native_methods;
  uint32_t next_location_id = 3;
  AddressQueryCache address_cache;
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_STACK_TRACE_PRINTER_H_
