// What the request-tags library tells lower layers about the program it is linked into, and the
// reference-counted tag entry that request contexts point at.
//
// TagEntry's count is atomic; the entry deletes itself when the last reference goes.
#ifndef STATS_NORVIK_LINKAGE_H_
#define STATS_NORVIK_LINKAGE_H_

#include <atomic>
#include <cstdint>

// Whether the process embeds the request-tags library from another language's runtime. No such
// runtime is linked into this system, so all but NorvikPythonLinkage answer 0 outright.
extern "C" {
int NorvikJniLinkage();
int PythonLauncherLinkage();
int NorvikGoLinkage();
// True when PythonLauncherLinkage is, otherwise whether the running executable's path (at most
// 4096 bytes of it) contains "python"; false when that path cannot be read.
bool NorvikPythonLinkage();
}

namespace norvik {

// A tag entry: a 64-bit reference count right after the vtable. A new entry holds one reference.
class TagEntry {
 public:
  TagEntry() = default;
  TagEntry(const TagEntry&) = delete;
  TagEntry& operator=(const TagEntry&) = delete;

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one deletes the entry.
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int64_t refs() const { return refs_.load(std::memory_order_relaxed); }

 protected:
  virtual ~TagEntry() = default;

 private:
  std::atomic<int64_t> refs_{1};
};

}  // namespace norvik

#endif  // STATS_NORVIK_LINKAGE_H_
