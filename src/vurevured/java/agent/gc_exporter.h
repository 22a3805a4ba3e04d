// GcExporter: the JVM's garbage-collection history, read through the JVM library's export
// functions, as Java objects of the monitoring runtime: a GarbageCollectionHistory holding an array
// of DetailedGarbageCollectionEvent, or a bare event array for the most recent collections. The
// flight-recorder GC buffer is handed on unchanged.
//
// The JVM gives its data as a long array. H, the header length, is 11 in format 1 and 13 in
// format 2. Full details start with a history block of H longs; event records follow back to back
// (last occurrences have records only). A record at index r holds fixed longs 0 to H - 2 (long 1
// equal to 0 marks a skipped record; long 9, as a signed 32-bit count n, counts value pairs), then
// n pairs from long H - 1; it occupies H + 2n longs. A long 0 of -2000 ends the records. Of an
// array of L longs at most L / H - 1 records are examined.
//
// Arrays that break this layout (shorter than the history block, a negative n, a record running
// past the end) end the records where the fault is: nothing outside the array is read.
//
// An exporter lives on the stack of one native call. The JVM functions are looked up on first use
// and kept process-wide; while none is found every call looks again. JNI failures throw
// java.lang.InternalError into the calling thread (or let the JVM's own exception propagate) and
// the operation returns null.
#ifndef VUREVURED_JAVA_AGENT_GC_EXPORTER_H_
#define VUREVURED_JAVA_AGENT_GC_EXPORTER_H_

#include <jni.h>

#include <cstdint>

namespace util::java {
class JniHelper;
}  // namespace util::java

namespace vurevured_java_agent {

class GcExporter {
 public:
  // Header lengths of the two data formats.
  static constexpr jsize kFormat1HeaderLongs = 11;
  static constexpr jsize kFormat2HeaderLongs = 13;

  explicit GcExporter(JNIEnv* jni) : jni_(jni) {}

  // The history, or null (no JVM function, or a failure). `cycle` goes to the JVM unchanged.
  jobject GetFullDetails(jint cycle);
  // A GarbageCollectionHistory made with its no-argument constructor, or null.
  jobject GetEmptyDetails();
  // The most recent collections as an event array (empty without the JVM function), or null.
  jobjectArray GetLastOccurrences();
  // The JVM's flight-recorder GC buffer as it gave it, or null without the function.
  jobject GetJfrEventBuffer();

 private:
  jobject VmArrayToGcInfo(util::java::JniHelper* helper, jlongArray array, int32_t format);
  // The event array of the records from `start` among `length` longs, or null after a failure.
  jobjectArray GcInfoToStatObjects(util::java::JniHelper* helper, const jlong* longs,
                                   jsize length, jsize start, int32_t format);
  // Copies a long array into `*out`; false after a failure.
  bool CopyArray(util::java::JniHelper* helper, jlongArray array, jlong** out, jsize* length);

  JNIEnv* jni_;
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_GC_EXPORTER_H_
