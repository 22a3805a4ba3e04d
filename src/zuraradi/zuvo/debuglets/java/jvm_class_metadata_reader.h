// JvmClassMetadataReader: the class-metadata reader over JVMTI and JNI. Entries are built once per
// class, filtered through the data-visibility policy, and kept in a cache keyed by weak references
// to the class objects; an entry is never changed or moved once stored and lives as long as the
// reader. A class that the JVM unloads leaves its entry behind (its weak key matches no live
// class any more).
//
// Thread safety: one mutex guards the cache, held only for lookups and insertion; entries are
// built outside it, so two threads may build the same class at once, and the first insertion
// wins (both callers get that entry). When the cache cannot take an entry (the class's identity
// hash or a weak reference to it cannot be had), the entry just built is kept in a list of
// uncached entries owned by the reader and returned, so the caller still sees the class's fields.
//
// Construction and destruction need a JNI environment on the calling thread.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_CLASS_METADATA_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_CLASS_METADATA_READER_H_

#include <jni.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"
#include "zuraradi/zuvo/debuglets/java/jobject_map.h"

namespace zuraradi::zuvo {

class JvmClassMetadataReader : public ClassMetadataReader {
 public:
  // `data_visibility_policy` is not owned and outlives the reader; null shows everything.
  explicit JvmClassMetadataReader(DataVisibilityPolicy* data_visibility_policy = nullptr);
  JvmClassMetadataReader(const JvmClassMetadataReader&) = delete;
  JvmClassMetadataReader& operator=(const JvmClassMetadataReader&) = delete;

  const Entry& GetClassMetadata(jclass cls) override;

 private:
  // (name, signature) of a static method, (name, parameters) of any other.
  using MethodKeys = std::set<std::pair<std::string, std::string>>;

  void LoadClassMetadata(jclass cls, Entry* entry);
  void LoadSingleClassMetadata(jclass cls, MethodKeys* method_keys, Entry* entry);
  void LoadImplementedInterfacesMetadata(jclass cls, MethodKeys* method_keys, Entry* entry);
  static void LoadFieldInfo(jclass cls, jfieldID field,
                            const DataVisibilityPolicy::Class* policy_class, Entry* entry);
  static Method LoadMethodInfo(const JSignature& class_signature, jmethodID method,
                               const DataVisibilityPolicy::Class* policy_class);

  DataVisibilityPolicy* const data_visibility_policy_;
  core::Mutex mu_;
  JobjectMap<JObject_WeakRef, std::unique_ptr<Entry>> cache_;  // guarded by mu_
  std::vector<std::unique_ptr<Entry>> uncached_;               // guarded by mu_
};

// A field name as captures show it: the synthetic "val$x" through which an inner class holds a
// captured variable reads as "x"; other names stay.
std::string ProcessFieldName(std::string name);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_CLASS_METADATA_READER_H_
