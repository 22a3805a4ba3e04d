// The perf map: "/tmp/perf-PID.map", the text file in which the perf tool looks up the names of
// JIT-compiled code, one line per compiled method, "START SIZE CLASS.METHOD" (hexadecimal start
// and size; the class name with every "/" and "$" written "."). Written when the option perf_map
// is on, from the JVM's compiler threads, one write and a flush per line.
//
// The name is fixed (perf looks for it), so a file planted at that path must not be written
// through: it is opened without following a symbolic link nor waiting on a FIFO and used only
// when it is a regular file owned by the effective user.
#ifndef VUREVURED_JAVA_AGENT_PERF_MAP_H_
#define VUREVURED_JAVA_AGENT_PERF_MAP_H_

#include <jvmti.h>

#include <cstdio>
#include <string>

namespace vurevured_java_agent {

// Opens the process's perf map once (later calls do nothing); a failure is silent and leaves
// entries unwritten.
void OpenPerfMapFile();

// Appends the line of one compiled method; nothing before the file was opened. JVMTI and JNI
// failures are logged at INFO and write nothing.
void AddPerfMapFileEntry(jvmtiEnv* jvmti, jmethodID method, jint code_size,
                         const void* code_address);

namespace internal {

// Opens `path` for writing as the perf map is opened (truncated, 0644 when made, no symbolic
// link, a regular file of the effective user), or null.
FILE* OpenPerfMapAt(const char* path);
// Writes the line of `method` to `file` and flushes it.
void WritePerfMapEntry(FILE* file, jvmtiEnv* jvmti, jmethodID method, jint code_size,
                       const void* code_address);
// Appends `line` to `file` whole or not at all (a write that fails part way, on a full disk, is
// cut off again), flushed; the process's first failure is logged at ERROR with the file's path.
void AppendPerfMapLine(FILE* file, const std::string& line);

}  // namespace internal

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_PERF_MAP_H_
