// JobjectMap: a hash map keyed by the identity of Java objects. Objects are bucketed by their
// JVMTI identity hash code and told apart within a bucket by JNI IsSameObject. The key policy says
// what reference the map keeps of each key object:
//   JObject_NoRef      the reference given, unchanged (the caller keeps the object alive);
//   JObject_GlobalRef  a JNI global reference of its own (the map keeps the object alive);
//   JObject_WeakRef    a JNI weak global reference of its own (the object may go).
// Entries within a bucket stay in insertion order. The release hook, when set, sees every entry
// that RemoveAll drops, before its key reference is deleted.
//
// Not synchronised: the owner serialises use. Every operation calls JNI (and most JVMTI) on the
// calling thread, which must be attached to the JVM.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JOBJECT_MAP_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JOBJECT_MAP_H_

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

struct JObject_NoRef {
  static jobject NewRef(jobject object) { return object; }
  static void DeleteRef(jobject) {}
};

struct JObject_GlobalRef {
  static jobject NewRef(jobject object) { return jni()->NewGlobalRef(object); }
  static void DeleteRef(jobject ref) { jni()->DeleteGlobalRef(ref); }
};

struct JObject_WeakRef {
  static jobject NewRef(jobject object) { return jni()->NewWeakGlobalRef(object); }
  static void DeleteRef(jobject ref) { jni()->DeleteWeakGlobalRef(static_cast<jweak>(ref)); }
};

template <typename KeyPolicy, typename Value>
class JobjectMap {
 public:
  // The key as the policy keeps it, and the value.
  using Entry = std::pair<jobject, Value>;
  using ReleaseHook = std::function<void(jobject key, Value* value)>;

  JobjectMap() { buckets_.max_load_factor(1.0); }
  JobjectMap(const JobjectMap&) = delete;
  JobjectMap& operator=(const JobjectMap&) = delete;
  ~JobjectMap() { RemoveAll(); }

  void set_release_hook(ReleaseHook hook) { release_hook_ = std::move(hook); }

  // The identity hash code of `object`; false when JVMTI cannot tell it.
  static bool IdentityHashCode(jobject object, jint* hash_code) {
    return jvmti()->GetObjectHashCode(object, hash_code) == JVMTI_ERROR_NONE;
  }

  // Adds (object, value); true when a new entry was made, `value` then moved into it. `*entry`
  // receives the new entry, or the one already there for the object (false returned), or null
  // when the object's hash code or key reference cannot be had. On a false return `value` is left
  // as it was, so the caller still owns what it offered.
  bool Insert(jobject object, Value&& value, Entry** entry) {
    *entry = nullptr;
    jint hash_code = 0;
    if (!IdentityHashCode(object, &hash_code)) return false;
    std::list<Entry>& bucket = buckets_[hash_code];
    for (Entry& existing : bucket) {
      if (jni()->IsSameObject(existing.first, object)) {
        *entry = &existing;
        return false;
      }
    }
    jobject key = KeyPolicy::NewRef(object);
    if (key == nullptr) {
      if (bucket.empty()) buckets_.erase(hash_code);
      return false;
    }
    bucket.emplace_back(key, std::move(value));
    *entry = &bucket.back();
    return true;
  }

  // The value of `object`, or null.
  Value* Find(jobject object) {
    jint hash_code = 0;
    if (!IdentityHashCode(object, &hash_code)) return nullptr;
    auto bucket = buckets_.find(hash_code);
    if (bucket == buckets_.end()) return nullptr;
    for (Entry& existing : bucket->second) {
      if (jni()->IsSameObject(existing.first, object)) return &existing.second;
    }
    return nullptr;
  }

  // Removes the entry of `object`; false when there is none.
  bool Remove(jobject object) {
    jint hash_code = 0;
    if (!IdentityHashCode(object, &hash_code)) return false;
    return RemoveIf(hash_code, [object](jobject key) { return jni()->IsSameObject(key, object); });
  }

  // Removes the entry whose key reference is `key` itself (as Insert made it) among the objects of
  // identity hash code `hash_code`. Unlike Remove it needs no live object: it is how an entry
  // whose weak key has been cleared is dropped.
  bool RemoveKeyReference(jint hash_code, jobject key) {
    return RemoveIf(hash_code, [key](jobject stored) { return stored == key; });
  }

  // Removes every entry, passing each to the release hook first.
  void RemoveAll() {
    for (auto& [hash_code, bucket] : buckets_) {
      for (Entry& entry : bucket) {
        if (release_hook_) release_hook_(entry.first, &entry.second);
        KeyPolicy::DeleteRef(entry.first);
      }
    }
    buckets_.clear();
  }

  // The number of entries.
  size_t size() const {
    size_t count = 0;
    for (const auto& [hash_code, bucket] : buckets_) count += bucket.size();
    return count;
  }

 private:
  template <typename Matches>
  bool RemoveIf(jint hash_code, Matches matches) {
    auto bucket = buckets_.find(hash_code);
    if (bucket == buckets_.end()) return false;
    for (auto it = bucket->second.begin(); it != bucket->second.end(); ++it) {
      if (!matches(it->first)) continue;
      KeyPolicy::DeleteRef(it->first);
      bucket->second.erase(it);
      if (bucket->second.empty()) buckets_.erase(bucket);
      return true;
    }
    return false;
  }

  ReleaseHook release_hook_;
  std::unordered_map<jint, std::list<Entry>> buckets_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JOBJECT_MAP_H_
