// JvmClassMetadataReader: the class-metadata reader over JVMTI. Entries are keyed by class
// identity through weak references; the static-field readers of an entry hold the class, so an
// entry lives as long as the reader.
//
// Thread safety: one mutex guards the cache and is held while an entry is built (JNI and JVMTI
// calls only, no Java code runs).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_CLASS_METADATA_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_CLASS_METADATA_READER_H_

#include <jni.h>

#include <memory>

#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jobject_map.h"

namespace zuraradi::zuvo {

class JvmClassMetadataReader : public ClassMetadataReader {
 public:
  JvmClassMetadataReader() = default;
  JvmClassMetadataReader(const JvmClassMetadataReader&) = delete;
  JvmClassMetadataReader& operator=(const JvmClassMetadataReader&) = delete;

  const Entry& GetClassMetadata(jclass cls) override;

 private:
  core::Mutex mu_;
  JobjectMap<JObject_WeakRef, std::unique_ptr<Entry>> entries_;  // guarded by mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_CLASS_METADATA_READER_H_
