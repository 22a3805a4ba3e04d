// The Java frames of a crash report: the JVM's asynchronous stack walker runs on the reported
// thread from its signal context, and each frame is named from the JVM's own method records,
// read with the offsets of the JVM's serviceability tables. The native frames that lie in the
// JVM's generated code are named from the crash code table (crash_code_table.h): a compiled
// method by its class, name and signature, the interpreter and the stubs by the JVM's names for
// them; code the table does not know (blobs the JVM reports no event for, such as the foreign
// linker's call and upcall stubs, and code made while the agent asked for no such events) by its
// blob in the JVM's code heaps, found through the heaps' segment maps as the JVM's own error
// report finds it: a compiled method by its method record, other code by the blob's name. So a
// report names the compiled methods whether or not their load events were on. The report's path
// takes no lock, allocates nothing and calls nothing in the JVM but the walker, which is made for
// signal handlers; every record is probed before it is read.
#ifndef VUREVURED_JAVA_AGENT_JAVA_FRAMES_REPORT_H_
#define VUREVURED_JAVA_AGENT_JAVA_FRAMES_REPORT_H_

#include <jni.h>

namespace vurevured_java_agent {

// Reads the record offsets once from the tables of the JVM library open as `jvm_library` (a
// dlopen handle); the report names no method before. False when the library lacks a table or
// field it needs (the report then writes no Java frames and names compiled code by its method
// id). Not signal-safe.
bool PrepareJavaFramesReport(void* jvm_library);

// The JVM whose threads the report walks: a thread that no JVMTI callback of the agent has seen
// (the JVM's Reference Handler and Finalizer, started while the JVM is created) is walked with
// the JNI environment this JVM answers for it, once NoteJavaFramesReportThread has run and the
// JVM has set that thread up (a thread it is still starting is not walked). Not signal-safe.
void SetJavaFramesReportVm(JavaVM* vm);

// Called on a thread the JVM has set up, with its JNI environment `env` (the agent's VM-init and
// thread-start callbacks): learns how the report tells such threads from those the JVM is still
// starting. Calls after it has learned that return at once. Not signal-safe.
void NoteJavaFramesReportThread(JNIEnv* env);

// The name of the JVM's generated code at `pc` into `out` (at most `out_size` bytes): "Java
// compiled: com.example.Foo.bar(I)V" for a compiled method, "JVM generated: Interpreter" for
// code the JVM named, "JVM generated: invoke_native_blob" for a blob of its code heaps that no
// event named (and "Java compiled: ..." for such a blob of a compiled method); false when the
// code is not the JVM's. The core library's stack dumps call
// it for frames in no file (core/debugging/internal/examine_stack.h). Async-signal-safe.
bool NameGeneratedCode(const void* pc, char* out, int out_size);

// The walker's bytecode index of a native method's frame.
inline constexpr int kNativeMethodBci = -3;

// One frame's line into `out`: "    Java: com.example.Foo.bar(I)V +12\n" for bytecode index
// `bci`, "... (native)\n" for a native method, "... (bytecode index unknown)\n" for another
// negative index (compiled code the JVM maps to no bytecode). Async-signal-safe.
void FormatJavaFrameLine(const char* klass, const char* name, const char* signature, int bci,
                         char* out, int out_size);

// "    Java: com.example.Foo.bar(I)V +12\n" per frame of the calling thread (the innermost
// first), walked from the signal context `ucontext`; nothing when the thread has no Java frames
// or the walker refuses. Past 1024 frames (64 while another thread's walk runs) a last line says
// that the frames further out were not walked. Async-signal-safe.
void WriteJavaFramesReport(const void* ucontext, void (*writer)(const char* text, void* arg),
                           void* arg);

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_JAVA_FRAMES_REPORT_H_
