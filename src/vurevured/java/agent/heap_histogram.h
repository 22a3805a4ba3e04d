// The heap histogram: for every class loaded in the JVM, how many of its instances are on the heap
// after a full collection and how many bytes they take, as text:
//   BEGIN HISTOGRAM
//   ClassCount=<classes>
//   Classname:count:size
//   <signature> : <count> : <bytes>        one line per loaded class, in the JVM's order
//   END HISTOGRAM
//
// Each loaded class is tagged (JVMTI object tags) with the address of its own counter record, so
// one walk over the heap adds every object to its class's record without a lookup. The tags are
// process-wide state of the agent's JVMTI environment: nothing else in the agent may tag classes
// while a histogram exists, and the histogram untags every class it tagged before its counters go.
#ifndef VUREVURED_JAVA_AGENT_HEAP_HISTOGRAM_H_
#define VUREVURED_JAVA_AGENT_HEAP_HISTOGRAM_H_

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/synchronization/mutex.h"

namespace vurevured_java_agent {

// "JVMTI error in <function> : <error name, or unknown>(<error number>)".
std::string DescribeJvmtiError(jvmtiEnv* jvmti, const char* function, jvmtiError error);

// Forces a full collection, then, holding `mu`, tags the classes, walks the heap and formats the
// histogram into *out; on failure *out holds the error text ("ERROR RUNNING FULL GC" when the
// collection failed, which never takes `mu`).
void ProduceObjectHistogram(jvmtiEnv* jvmti, core::Mutex* mu, std::string* out);

class HeapHistogram {
 public:
  // Tags every loaded class with its counter record; null with an error text in *out on failure
  // (the classes tagged by then are untagged again).
  static std::unique_ptr<HeapHistogram> Create(jvmtiEnv* jvmti, std::string* out);
  HeapHistogram(const HeapHistogram&) = delete;
  HeapHistogram& operator=(const HeapHistogram&) = delete;
  // Untags the classes (failures logged) and releases the class list.
  ~HeapHistogram();

  // Counts every object of a tagged class; false with an error text in *out on failure.
  bool PopulateHistogram(std::string* out);
  // The histogram text.
  std::string FormatToString();

  // The heap walk's callback: the class tag is the address of the class's counter record.
  static jint JNICALL PerObjectCallback(jlong class_tag, jlong size, jlong* tag_ptr, jint length,
                                        void* user_data);

 private:
  struct ClassCounts {
    int64_t count = 0;
    int64_t size = 0;
  };

  HeapHistogram(jvmtiEnv* jvmti, jint class_count, jclass* classes);
  // Sets the tag of the first `n` classes to 0, logging failures.
  void Untag(jint n);
  // Releases the class list (a failure is fatal).
  void DeallocateClasses();

  jvmtiEnv* jvmti_;
  jint class_count_;
  jclass* classes_;                         // JVMTI memory
  std::unique_ptr<ClassCounts[]> counts_;   // counts_[i] belongs to classes_[i]
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_HEAP_HISTOGRAM_H_
