// ClassFilesCache: the parsed class files that safe method calls interpret, keyed by the Java
// class, shared by every safe method caller of the process and bounded by a limit in bytes. A
// class file in use is pinned by the handles given out for it; one nobody holds is idle, and once
// the raw bytes of all cached class files exceed the limit, idle ones are evicted, the one
// released longest ago first. Eviction happens only after an insertion, so the cache may stay above
// its limit while entries are held.
//
// Any thread may call any operation. One mutex guards the map, the idle list, the total size and
// every entry's use count; class files are read from the Java side and parsed outside it, so two
// threads may parse one class at once: the first to insert wins and the other's copy goes. A
// ClassFile is used without the lock while a handle pins it (it is read-only, and its constant
// pool resolves safely under concurrency). Handles must not outlive the cache; every operation and
// the destructor call JNI on a thread attached to the JVM.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILES_CACHE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILES_CACHE_H_

#include <jni.h>

#include <cstdint>
#include <list>
#include <memory>

#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/class_file.h"
#include "zuraradi/zuvo/debuglets/java/jobject_map.h"

namespace zuraradi::zuvo {

class ClassIndexer;

class ClassFilesCache {
 public:
  struct Item {
    jobject cls = nullptr;  // the map's own global reference to the class
    std::unique_ptr<ClassFile> class_file;
    int32_t ref_count = 0;
    std::list<jobject>::iterator idle_pos;  // valid while ref_count is 0
  };

  // Pins one cached class file while it lives.
  class Handle {
   public:
    Handle(ClassFilesCache* cache, Item* item) : cache_(cache), item_(item) {}
    ~Handle() { cache_->Unref(item_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    ClassFile* class_file() const { return item_->class_file.get(); }

   private:
    ClassFilesCache* const cache_;
    Item* const item_;
  };

  // `class_indexer` is not owned and outlives the cache.
  ClassFilesCache(ClassIndexer* class_indexer, int32_t max_size)
      : class_indexer_(class_indexer), max_size_(max_size) {}
  ClassFilesCache(const ClassFilesCache&) = delete;
  ClassFilesCache& operator=(const ClassFilesCache&) = delete;

  // The cached class file of `cls`, or null; never loads.
  std::unique_ptr<Handle> Get(jobject cls);
  // The cached class file of `cls`, read and parsed first when it is not cached; null when that
  // fails. `*loaded` tells whether this call read and parsed the class file.
  std::unique_ptr<Handle> GetOrLoad(jobject cls, bool* loaded);
  // Releases one handle of `item`.
  void Unref(Item* item);

  int32_t max_size() const { return max_size_; }
  ClassIndexer* class_indexer() const { return class_indexer_; }

 private:
  std::unique_ptr<Handle> Reference(Item* item);  // mu_ held
  void GarbageCollect();                          // mu_ held

  ClassIndexer* const class_indexer_;
  const int32_t max_size_;
  core::Mutex mu_;
  JobjectMap<JObject_GlobalRef, Item> map_;
  std::list<jobject> idle_items_;  // keys of the idle entries, least recently released first
  int64_t total_size_ = 0;         // bytes of all cached class files
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILES_CACHE_H_
