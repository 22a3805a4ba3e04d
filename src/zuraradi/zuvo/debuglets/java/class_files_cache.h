// ClassFilesCache: the class files that safe method calls interpret, shared by every safe method
// caller of the process and bounded by a size limit in bytes. So far it holds its limit only: no
// caller interprets method bodies yet, so nothing is cached.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILES_CACHE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILES_CACHE_H_

#include <cstdint>

namespace zuraradi::zuvo {

class ClassIndexer;

class ClassFilesCache {
 public:
  // `class_indexer` is not owned and outlives the cache.
  ClassFilesCache(ClassIndexer* class_indexer, int32_t max_size)
      : class_indexer_(class_indexer), max_size_(max_size) {}
  ClassFilesCache(const ClassFilesCache&) = delete;
  ClassFilesCache& operator=(const ClassFilesCache&) = delete;

  int32_t max_size() const { return max_size_; }
  ClassIndexer* class_indexer() const { return class_indexer_; }

 private:
  ClassIndexer* const class_indexer_;
  const int32_t max_size_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILES_CACHE_H_
