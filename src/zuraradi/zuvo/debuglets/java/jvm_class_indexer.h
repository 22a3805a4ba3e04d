// JvmClassIndexer: the class indexer over the JVM. It records the classes the JVM reports as
// prepared (those prepared before the debugger started, through Initialize, and each ClassPrepare
// event after) and never loads classes itself, except array classes asked for through a class
// reference. Classes are held through weak global references, so the index never keeps a class
// from being unloaded; a lookup that meets an unloaded class drops it.
//
// Data: the object map is the identity set of the recorded classes (one weak reference each); the
// hash index maps the hash of each class's type name to the same weak reference, with the class's
// identity hash code, through which its object-map entry is found again once the reference has
// been cleared. A class is announced to the subscribers when it is first recorded, never again.
//
// Threads: events arrive on whatever thread prepares a class; lookups come from any thread. The
// indexer mutex guards the object map, the hash index and the reference cache and is held across
// their JNI and JVMTI calls, never while logging a recorded class or notifying subscribers. Each
// class reference has its own mutex, held only to read or store its caches: two threads may look
// up one class or field at once, and the first to store wins. The primitive types never change.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_CLASS_INDEXER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_CLASS_INDEXER_H_

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jobject_map.h"
#include "zuraradi/zuvo/debuglets/java/observable.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

// A primitive type or void: never a class, never a field.
class JvmPrimitiveType : public ClassIndexer::Type {
 public:
  explicit JvmPrimitiveType(JType type);

  JType GetType() const override { return type_; }
  const std::string& GetSignature() const override { return signature_; }
  jclass FindClass() override { return nullptr; }
  jfieldID FindField(bool, const std::string&, const std::string&) override { return nullptr; }

 private:
  const JType type_;
  const std::string signature_;
};

// A class or array type with its class and field ids cached once found. The class is a global
// reference owned by this object, so the JVM and thread must still take JNI calls when it goes.
class JvmClassReference : public ClassIndexer::Type {
 public:
  // `indexer` is not owned and outlives the reference.
  JvmClassReference(ClassIndexer* indexer, std::string signature)
      : indexer_(indexer), signature_(std::move(signature)) {}
  JvmClassReference(const JvmClassReference&) = delete;
  JvmClassReference& operator=(const JvmClassReference&) = delete;
  ~JvmClassReference() override;

  JType GetType() const override { return JType::Object; }
  const std::string& GetSignature() const override { return signature_; }
  // The class once the indexer has it prepared; an array class is loaded through Class.forName
  // once its element class (if any) is prepared. Null lookups are not cached.
  jclass FindClass() override;
  // Failed lookups are not cached either.
  jfieldID FindField(bool is_static, const std::string& name,
                     const std::string& signature) override;

 private:
  ClassIndexer* const indexer_;
  const std::string signature_;
  core::Mutex mu_;
  jclass class_ = nullptr;                   // guarded by mu_: global reference, or null
  std::map<std::string, jfieldID> fields_;   // guarded by mu_: by "S/name/sig" or "I/name/sig"
};

class JvmClassIndexer : public ClassIndexer {
 public:
  // The value type of the object map: the map is a set.
  struct Empty {};

  JvmClassIndexer();
  JvmClassIndexer(const JvmClassIndexer&) = delete;
  JvmClassIndexer& operator=(const JvmClassIndexer&) = delete;
  ~JvmClassIndexer() override = default;

  // Records every class that is prepared already (announcing each).
  void Initialize();
  // Records a class that has just been prepared, announcing it unless it is recorded already.
  void JvmtiOnClassPrepare(jclass cls);
  // Forgets every recorded class. Subscribers, primitive types and class references stay.
  void Cleanup();

  OnClassPreparedEventHandle SubscribeOnClassPreparedEvents(OnClassPreparedEvent fn) override {
    return on_class_prepared_.Subscribe(std::move(fn));
  }
  void UnsubscribeOnClassPreparedEvents(OnClassPreparedEventHandle handle) override {
    on_class_prepared_.Unsubscribe(std::move(handle));
  }
  jclass FindClassBySignature(const std::string& signature) override;
  jclass FindClassByName(const std::string& type_name) override;
  std::shared_ptr<Type> GetPrimitiveType(JType type) override;
  std::shared_ptr<Type> GetReference(const std::string& signature) override;

  // The first recorded class whose type-name hash is `type_name_hash` and whose JNI signature
  // satisfies `predicate`, as a new local reference, or null. Unloaded classes met on the way are
  // dropped.
  jclass FindClassByHashCode(uint64_t type_name_hash,
                             const std::function<bool(const char* signature)>& predicate);

  // The hash of a type name in the hash index.
  static uint64_t TypeNameHash(const std::string& type_name);

  // How many classes the object map and the hash index hold.
  size_t object_map_size();
  size_t hash_index_size();

 private:
  struct IndexedClass {
    jobject weak_ref;     // the object map's key reference of the class
    jint identity_hash;   // the class's identity hash code: finds that entry when weak_ref clears
  };

  core::Mutex mu_;  // the indexer mutex
  JobjectMap<JObject_WeakRef, Empty> classes_;                // guarded by mu_
  std::multimap<uint64_t, IndexedClass> hash_index_;          // guarded by mu_
  Observable on_class_prepared_;
  std::shared_ptr<JvmPrimitiveType> primitives_[static_cast<int>(JType::Object)];
  std::map<std::string, std::weak_ptr<JvmClassReference>> references_;  // guarded by mu_
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_CLASS_INDEXER_H_
