// CodezMonitor: the compiled-code monitor. It answers two questions the Java side asks about the
// methods of one name:
//   - the machine-code query: the JIT-compiled code installed for each such method, with its
//     address and its map from code addresses to bytecode indexes, written as one record (the
//     message CodezMethodQueryResults of codez.proto) of a record file;
//   - the bytecode query: a text per method with its modifiers, its signature and a disassembly
//     of its bytecode (disasm_bytecode.h).
//
// A query names a method as "package.Class.method" (a nested class by its binary name,
// "package.Outer$Inner.method"); every method of that simple name declared by the class matches,
// in the class's method order. Names are asked of the JVM at query time; the monitor keeps none.
//
// Recording is off when the monitor is made and ignores compiled-method events; the first
// machine-code query that matches a method switches it on for good and asks the JVM to replay a
// load event for every method compiled at that time. From then on the monitor keeps, per method,
// the code most recently loaded for it, the code's size and a copy of its address-location map,
// until the code is unloaded. Bytecode queries never switch recording on.
//
// Thread safety: events arrive on JVM threads and queries on Java threads. `mutex_` guards the
// four maps; `enable_mutex_` makes the switch to on (and its replay) happen once; `enabled_` is
// read by the event handlers without a lock and changes once, from false to true.
//
// The JVM posts an unload after it has freed the code, so a query can meet code that is gone or
// reused: the monitor copies code bytes with a read that cannot fault. Freed code still mapped
// gives stale bytes; code no longer mapped gives an empty machine_code.
#ifndef VUREVURED_JAVA_AGENT_CODEZ_MONITOR_H_
#define VUREVURED_JAVA_AGENT_CODEZ_MONITOR_H_

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/container/flat_hash_map.h"
#include "core/synchronization/mutex.h"
#include "util/java/scoped_local_ref.h"

namespace vurevured_java_agent {

class CodezMonitor {
 public:
  explicit CodezMonitor(jvmtiEnv* jvmti);
  CodezMonitor(const CodezMonitor&) = delete;
  CodezMonitor& operator=(const CodezMonitor&) = delete;
  ~CodezMonitor();

  // From the JVMTI compiled-method callbacks, in the JVM's argument order; ignored while
  // recording is off.
  void OnCompiledMethodLoad(jmethodID method, jint code_size, const void* code_address,
                            jint map_length, const jvmtiAddrLocationMap* map);
  void OnCompiledMethodUnload(jmethodID method, const void* code_address);

  // Appends one record-file record holding the CodezMethodQueryResults of `query` to `out`.
  void DumpMachineCode(JNIEnv* env, const char* query, std::string* out);
  // Appends the bytecode text of every method `query` names, or "Error: method not found\n".
  void DumpByteCode(JNIEnv* env, const char* query, std::string* out);

  // The class `query` names (null when it is not found; the lookup's exception is cleared) and
  // its declared methods of the query's method name, in the class's order.
  void GetMethodIdsByName(JNIEnv* env, const char* query, util::java::ScopedLocalRef<jclass>* klass,
                          std::vector<jmethodID>* methods);
  // Whether `method`'s simple name is `name`; false when the name cannot be read.
  bool MethodNameEquals(jmethodID method, std::string_view name);
  // The method's signature in Java notation and "\n"; nothing when it cannot be read.
  void AppendSignature(jmethodID method, std::string* out);
  // The disassembly of the method's bytecode against the constant pool of `klass`, its declaring
  // class, then "\n"; or the error text of whichever of the two the JVM does not give.
  void AppendBytecode(jmethodID method, const util::java::ScopedLocalRef<jclass>& klass,
                      std::string* out);

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

 private:
  // Switches recording on (once) and has the JVM replay the loads of compiled code.
  void Enable();
  // The pretty-printed signature of `method`; false (logged) when it cannot be read.
  bool GetSignature(jmethodID method, std::string* signature);

  jvmtiEnv* const jvmti_;
  core::Mutex mutex_;
  core::Mutex enable_mutex_;
  core::flat_hash_map<jmethodID, const void*> method_code_;
  core::flat_hash_map<const void*, int32_t> code_sizes_;
  core::flat_hash_map<const void*, std::vector<jvmtiAddrLocationMap>> location_maps_;
  core::flat_hash_map<const void*, int32_t> location_map_lengths_;
  std::atomic<bool> enabled_{false};
};

namespace internal {

// Copies `size` bytes at `address` of this process into `out`, without faulting: false (and
// `out` empty) when any of them is not readable.
bool CopyProcessMemory(const void* address, int64_t size, std::string* out);

}  // namespace internal

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_CODEZ_MONITOR_H_
