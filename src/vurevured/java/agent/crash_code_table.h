// The JVM's generated code by address, for crash reports: the ranges of JIT-compiled methods
// (from the compiled-method events) and of the interpreter and the stubs (from the dynamic-code
// events), kept so that a signal handler can say which code a program counter lies in.
//
// Process-wide. Adding and removing are thread-safe (one mutex) and allocate; they must not run in
// a signal handler. Find takes no lock, allocates nothing and is async-signal-safe: the entries
// live in slots that are never freed, each guarded by a sequence count that a reader checks
// around its copy, so a reader that races a writer skips the entry or reads it whole. Code
// reported again in bytes that earlier code held replaces that code (the JVM reuses freed code
// space, and an unload may go unreported).
#ifndef VUREVURED_JAVA_AGENT_CRASH_CODE_TABLE_H_
#define VUREVURED_JAVA_AGENT_CRASH_CODE_TABLE_H_

#include <jni.h>

#include <cstddef>
#include <cstdint>

namespace vurevured_java_agent {
namespace crash_code_table {

// What holds an address: a compiled method (`method` set) or code the JVM named (`name`
// non-empty).
struct Owner {
  static constexpr size_t kNameBytes = 48;  // a longer name is cut
  jmethodID method = nullptr;
  char name[kNameBytes] = {};
};

void AddCompiledMethod(jmethodID method, const void* start, int64_t size);
void AddNamedCode(const char* name, const void* start, int64_t size);
// Forgets the range that starts at `start`.
void Remove(const void* start);
// The owner of the code at `pc`; false when the table knows none. Async-signal-safe.
bool Find(const void* pc, Owner* owner);

}  // namespace crash_code_table
}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_CRASH_CODE_TABLE_H_
