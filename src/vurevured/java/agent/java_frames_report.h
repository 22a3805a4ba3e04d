// The Java frames of a crash report: the JVM's asynchronous stack walker runs on the reported
// thread from its signal context, and each frame is named from the JVM's own method records,
// read with the offsets of the JVM's serviceability tables. The report's path takes no lock,
// allocates nothing and calls nothing in the JVM but the walker, which is made for signal
// handlers; every record is probed before it is read.
#ifndef VUREVURED_JAVA_AGENT_JAVA_FRAMES_REPORT_H_
#define VUREVURED_JAVA_AGENT_JAVA_FRAMES_REPORT_H_

namespace vurevured_java_agent {

// Reads the record offsets once, when the JVM library's tables have been read (by the launcher);
// the report writes nothing before. Not signal-safe.
void PrepareJavaFramesReport();

// "    Java: com.example.Foo.bar(I)V +12\n" per frame of the calling thread (the innermost
// first), walked from the signal context `ucontext`; nothing when the thread has no Java frames
// or the walker refuses. Async-signal-safe.
void WriteJavaFramesReport(const void* ucontext, void (*writer)(const char* text, void* arg),
                           void* arg);

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_JAVA_FRAMES_REPORT_H_
