/*
 * Keeps a hash-keyed index of prepared Java classes and answers lookups by signature or type name
 * from it. Classes enter through JvmtiOnClassPrepare, which Initialize also calls for those
 * prepared earlier; each is put in the object map, then in the hash index, then announced. Every
 * class lookup ends in FindClassByHashCode, which hands out a local reference. JvmClassReference
 * builds on these lookups, turning the result into a global reference it keeps, and resolves field
 * ids against it.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"

#include <functional>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

JvmPrimitiveType::JvmPrimitiveType(JType type)
    : type_(type), signature_(SignatureFromJSignature(JSignature{type, {}})) {}

JvmClassReference::~JvmClassReference() {
  if (class_ != nullptr) jni()->DeleteGlobalRef(class_);
}

// The mutex is released during the lookup and taken again to store the result. The returned global
// reference still belongs to this object, so callers must not delete it, unlike the local
// references the indexer returns.
jclass JvmClassReference::FindClass() {
  {
    core::MutexLock lock(&mu_);
    if (class_ != nullptr) return class_;
  }

  jclass found = nullptr;  // a new global reference
  if (IsArrayObjectSignature(signature_)) {
    // Strips every dimension: "[[I" ends at int and needs no class check, while
    // "[[Ljava/lang/String;" ends at the String class, which must be in the index.
    JSignature element = JSignatureFromSignature(signature_);
    while (IsArrayObjectType(element)) element = GetArrayElementJSignature(element);
    // An array of a class that is not loaded counts as not loaded.
    if (element.type == JType::Object) {
      jclass element_class = indexer_->FindClassBySignature(element.object_signature);
      if (element_class == nullptr) return nullptr;
      // Only the presence of the element class matters here, so its local reference is given up at
      // once.
      jni()->DeleteLocalRef(element_class);
    }
    const std::string binary_name = BinaryNameFromJObjectSignature(signature_);
    if (jniproxy::Class() != nullptr) {
      ExceptionOr<JniLocalRef> loaded = jniproxy::Class()->forName(binary_name);
      loaded.LogException();
      if (!loaded.HasException() && loaded.GetData() != nullptr) {
        // A local reference is valid only on this thread and for a limited time; the cached class
        // needs a global one.
        found = static_cast<jclass>(jni()->NewGlobalRef(loaded.GetData().get()));
      }
    }
    if (found == nullptr) {
      LOG(ERROR) << "Failed to load array class " << binary_name;
      return nullptr;
    }
  } else {
    jclass local = indexer_->FindClassBySignature(signature_);
    if (local == nullptr) return nullptr;
    found = static_cast<jclass>(jni()->NewGlobalRef(local));
    jni()->DeleteLocalRef(local);
    if (found == nullptr) return nullptr;
  }

  core::MutexLock lock(&mu_);
  if (class_ == nullptr) {
    class_ = found;
  } else {
    jni()->DeleteGlobalRef(found);  // another thread stored its own first
  }
  // Returns the stored reference rather than `found`, which has just been deleted if another
  // thread won.
  return class_;
}

jfieldID JvmClassReference::FindField(bool is_static, const std::string& name,
                                      const std::string& signature) {
  jclass cls = FindClass();
  if (cls == nullptr) return nullptr;
  // A static int field `count` gets the key "S/count/I" and an instance one "I/count/I", so the
  // two kinds of lookup never share an entry.
  const std::string key = (is_static ? "S/" : "I/") + name + "/" + signature;
  {
    core::MutexLock lock(&mu_);
    auto cached = fields_.find(key);
    if (cached != fields_.end()) return cached->second;
  }
  // Asking for a field id can initialize the class and so run its static initializer; mu_ is not
  // held while that Java code runs.
  JNIEnv* env = jni();
  jfieldID field = is_static ? env->GetStaticFieldID(cls, name.c_str(), signature.c_str())
                             : env->GetFieldID(cls, name.c_str(), signature.c_str());
  if (!JniCheckNoException(name.c_str()) || field == nullptr) return nullptr;
  core::MutexLock lock(&mu_);
  return fields_.emplace(key, field).first->second;
}

JvmClassIndexer::JvmClassIndexer() {
  // Relies on JType::Object coming after the primitive types and void, whose values double as
  // indexes into primitives_.
  for (int type = 0; type < static_cast<int>(JType::Object); ++type) {
    primitives_[type] = std::make_shared<JvmPrimitiveType>(static_cast<JType>(type));
  }
}

uint64_t JvmClassIndexer::TypeNameHash(const std::string& type_name) {
  return std::hash<std::string>{}(type_name);
}

void JvmClassIndexer::Initialize() {
  jint count = 0;
  jclass* classes = nullptr;
  const jvmtiError err = jvmti()->GetLoadedClasses(&count, &classes);
  if (err != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetLoadedClasses failed, error: " << err;
    return;
  }
  // The JVM handed this frame a local reference per class: room for them, as JNI asks of a frame
  // that holds more than its 16.
  if (jni()->EnsureLocalCapacity(count) != JNI_OK) jni()->ExceptionClear();
  for (jint i = 0; i < count; ++i) {
    jint status = 0;
    const jvmtiError status_err = jvmti()->GetClassStatus(classes[i], &status);
    if (status_err != JVMTI_ERROR_NONE) {
      LOG(ERROR) << "GetClassStatus failed, error: " << status_err;
    } else if ((status & JVMTI_CLASS_STATUS_PREPARED) != 0) {
      // Array classes report only the array status bit, so they are skipped here. A class also
      // reported by a ClassPrepare event meanwhile is recorded once, since the object map refuses
      // the second insertion.
      JvmtiOnClassPrepare(classes[i]);
    }
    // One local reference per loaded class: kept, they would pin every class for as long as the
    // calling thread stays in native code.
    jni()->DeleteLocalRef(classes[i]);
  }
  jvmti()->Deallocate(reinterpret_cast<unsigned char*>(classes));
}

void JvmClassIndexer::JvmtiOnClassPrepare(jclass cls) {
  char* signature_chars = nullptr;
  const jvmtiError err = jvmti()->GetClassSignature(cls, &signature_chars, nullptr);
  if (err != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassSignature failed, error: " << err;
    return;
  }
  if (signature_chars == nullptr) {
    LOG(ERROR) << "Class signature not available";
    return;
  }
  const std::string signature(signature_chars);
  jvmti()->Deallocate(reinterpret_cast<unsigned char*>(signature_chars));

  IndexedClass indexed{};
  {
    core::MutexLock lock(&mu_);
    JobjectMap<JObject_WeakRef, Empty>::Entry* entry = nullptr;
    // The identity hash is taken while the class is alive, because it can't be computed from a
    // cleared reference later.
    if (!JobjectMap<JObject_WeakRef, Empty>::IdentityHashCode(cls, &indexed.identity_hash) ||
        !classes_.Insert(cls, Empty{}, &entry)) {
      return;  // recorded already, or no hash code or weak reference to be had
    }
    indexed.weak_ref = entry->first;
  }

  const std::string type_name = TypeNameFromJObjectSignature(signature);
  VLOG(1) << "Java class loaded, type name = " << type_name << ", signature: " << signature
          << ", weak global reference to jclass: " << static_cast<const void*>(indexed.weak_ref);
  {
    core::MutexLock lock(&mu_);
    // Equal keys keep their insertion order.
    hash_index_.emplace(TypeNameHash(type_name), indexed);
  }
  // Fired after the class is in the hash index and with mu_ released, so a subscriber can look the
  // class up from its callback.
  on_class_prepared_.Fire(type_name, signature);
}

void JvmClassIndexer::Cleanup() {
  // The hash index borrows the object map's weak references, so both are emptied under one lock
  // and no lookup sees an entry whose reference is gone.
  core::MutexLock lock(&mu_);
  hash_index_.clear();
  classes_.RemoveAll();
}

// The predicate runs with mu_ held, so it must not call back into methods that take that mutex.
// The caller owns the returned local reference.
jclass JvmClassIndexer::FindClassByHashCode(
    uint64_t type_name_hash, const std::function<bool(const char* signature)>& predicate) {
  JNIEnv* env = jni();
  core::MutexLock lock(&mu_);
  auto [it, end] = hash_index_.equal_range(type_name_hash);
  while (it != end) {
    // Copied, because erasing the entry below would destroy the original.
    const IndexedClass indexed = it->second;
    // Yields null once the class is unloaded; otherwise the strong reference keeps the class alive
    // while it is examined.
    jobject local = env->NewLocalRef(indexed.weak_ref);
    if (local == nullptr) {
      // Unloaded. Its cleared reference has no hash code left: the one recorded finds its entry.
      classes_.RemoveKeyReference(indexed.identity_hash, indexed.weak_ref);
      it = hash_index_.erase(it);
      continue;
    }
    // Advances before the checks below, so skipping a class on error still moves the loop on.
    ++it;
    char* signature = nullptr;
    const jvmtiError err = jvmti()->GetClassSignature(static_cast<jclass>(local), &signature,
                                                      nullptr);
    if (err != JVMTI_ERROR_NONE) {
      LOG(ERROR) << "GetClassSignature failed, error: " << err;
      env->DeleteLocalRef(local);
      continue;
    }
    const bool matches = signature != nullptr && predicate(signature);
    jvmti()->Deallocate(reinterpret_cast<unsigned char*>(signature));
    if (matches) return static_cast<jclass>(local);
    env->DeleteLocalRef(local);
  }
  return nullptr;
}

// Different names can share a hash, so the full signature is compared as well.
jclass JvmClassIndexer::FindClassBySignature(const std::string& signature) {
  return FindClassByHashCode(
      TypeNameHash(TypeNameFromJObjectSignature(signature)),
      [&signature](const char* candidate) { return signature == candidate; });
}

// When several class loaders define the same name, the earliest recorded class that is still
// loaded is returned.
jclass JvmClassIndexer::FindClassByName(const std::string& type_name) {
  return FindClassByHashCode(TypeNameHash(type_name), [&type_name](const char* candidate) {
    return TypeNameFromJObjectSignature(candidate) == type_name;
  });
}

std::shared_ptr<ClassIndexer::Type> JvmClassIndexer::GetPrimitiveType(JType type) {
  if (static_cast<int>(type) >= static_cast<int>(JType::Object)) return nullptr;
  return primitives_[static_cast<int>(type)];
}

// Callers asking for the same signature share one object, and with it the cached class and field
// ids, for as long as one of them holds it.
std::shared_ptr<ClassIndexer::Type> JvmClassIndexer::GetReference(const std::string& signature) {
  core::MutexLock lock(&mu_);
  auto cached = references_.find(signature);
  if (cached != references_.end()) {
    if (std::shared_ptr<JvmClassReference> alive = cached->second.lock()) return alive;
    // The expired entry has to go first: emplace would leave it in place and the new reference
    // would not be cached.
    references_.erase(cached);
  }
  auto reference = std::make_shared<JvmClassReference>(this, signature);
  references_.emplace(signature, reference);
  return reference;
}

size_t JvmClassIndexer::object_map_size() {
  core::MutexLock lock(&mu_);
  return classes_.size();
}

// Unloaded classes still count until a lookup for their hash meets them.
size_t JvmClassIndexer::hash_index_size() {
  core::MutexLock lock(&mu_);
  return hash_index_.size();
}

}  // namespace zuraradi::zuvo
