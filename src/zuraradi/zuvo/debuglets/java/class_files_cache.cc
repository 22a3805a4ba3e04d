/*
 * Shares parsed class files between callers by reference count and evicts unused ones. An item is
 * either pinned, with a positive count and no node in the idle list, or idle, with its key queued
 * there. Lookups go through Reference, which unqueues an idle item; a handle's destructor calls
 * Unref, which queues it again at the back. Only an insertion runs GarbageCollect, which consumes
 * the queue from the front.
 */
#include "zuraradi/zuvo/debuglets/java/class_files_cache.h"

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {

std::unique_ptr<ClassFilesCache::Handle> ClassFilesCache::Reference(Item* item) {
  if (item->ref_count == 0) {
    idle_items_.erase(item->idle_pos);
    item->idle_pos = idle_items_.end();
  }
  ++item->ref_count;
  return std::make_unique<Handle>(this, item);
}

std::unique_ptr<ClassFilesCache::Handle> ClassFilesCache::Get(jobject cls) {
  core::MutexLock lock(&mu_);
  Item* item = map_.Find(cls);
  if (item == nullptr) return nullptr;
  return Reference(item);
}

std::unique_ptr<ClassFilesCache::Handle> ClassFilesCache::GetOrLoad(jobject cls, bool* loaded) {
  *loaded = false;
  {
    // The lock ends with this block, so the slow load below holds up no other thread.
    core::MutexLock lock(&mu_);
    Item* item = map_.Find(cls);
    if (item != nullptr) return Reference(item);
  }

  std::unique_ptr<ClassFile> class_file = ClassFile::Load(class_indexer_, static_cast<jclass>(cls));
  if (class_file == nullptr) {
    LOG(WARNING) << "Failed to load Java class " << GetClassSignature(cls);
    return nullptr;
  }
  LOG(INFO) << "Java class file loaded: " << GetClassSignature(cls);
  *loaded = true;

  core::MutexLock lock(&mu_);
  Item* cached = map_.Find(cls);
  // The local copy is dropped, yet `*loaded` stays true because this call did parse.
  if (cached != nullptr) return Reference(cached);  // another thread was first

  const int64_t size = static_cast<int64_t>(class_file->data().size());
  Item fresh;
  fresh.class_file = std::move(class_file);
  // Counted before GarbageCollect runs, so the new item is not idle and survives even a limit of
  // 0.
  fresh.ref_count = 1;
  fresh.idle_pos = idle_items_.end();
  JobjectMap<JObject_GlobalRef, Item>::Entry* entry = nullptr;
  if (!map_.Insert(cls, std::move(fresh), &entry) || entry == nullptr) {
    LOG(ERROR) << "Class could not be inserted into cache.";
    return nullptr;
  }
  Item* item = &entry->second;
  item->cls = entry->first;
  total_size_ += size;
  GarbageCollect();
  return std::make_unique<Handle>(this, item);
}

void ClassFilesCache::Unref(Item* item) {
  core::MutexLock lock(&mu_);
  if (--item->ref_count == 0) {
    item->idle_pos = idle_items_.insert(idle_items_.end(), item->cls);
  }
}

void ClassFilesCache::GarbageCollect() {
  while (total_size_ > max_size_ && !idle_items_.empty()) {
    jobject key = idle_items_.front();
    Item* item = map_.Find(key);
    idle_items_.pop_front();
    if (item == nullptr) continue;
    LOG(INFO) << "Java class file " << GetClassSignature(key) << " removed from cache";
    // Read before Remove, which takes the item out of the map.
    total_size_ -= static_cast<int64_t>(item->class_file->data().size());
    map_.Remove(key);
  }
}

}  // namespace zuraradi::zuvo
