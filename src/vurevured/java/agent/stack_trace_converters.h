// Conversion of recorded traces into Java arrays of java/lang/StackTraceElement, with the texts a
// StackTracePrinter gives. JNI failures are thrown as java/lang/InternalError and give null.
#ifndef VUREVURED_JAVA_AGENT_STACK_TRACE_CONVERTERS_H_
#define VUREVURED_JAVA_AGENT_STACK_TRACE_CONVERTERS_H_

#include <jni.h>
#include <jvmti.h>

#include <vector>

#include "vurevured/java/agent/elf_memory_map.h"
#include "vurevured/java/agent/stack_trace.h"
#include "vurevured/java/agent/stack_trace_printer.h"

namespace vurevured_java_agent {
namespace stack_converters {

// A local reference to the array, or null (an exception is then pending).
jobjectArray TraceToStackTraceElements(JNIEnv* env, jvmtiEnv* jvmti, JStackTrace* trace);
jobjectArray TraceToStackTraceElements(JNIEnv* env, jvmtiEnv* jvmti, StackTracePrinter* printer,
                                       ElfMemoryMap* map, const std::vector<FrameInfo>* frames);

}  // namespace stack_converters
}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_STACK_TRACE_CONVERTERS_H_
