/*
 * Keeps a process-wide map from start address to code range, so that a program counter can be
 * resolved to the code holding it. Both Add functions build an owner and hand it to Insert, which
 * first clears what the new range overlaps; Find relies on that and examines a single candidate.
 */
#include "javaprofiler/generated_code.h"

#include <map>

#include "core/synchronization/mutex.h"

namespace vornel {
namespace javaprofiler {

namespace {

struct Range {
  uintptr_t end;  // exclusive
  GeneratedCode::Owner owner;
};

struct Ranges {
  core::Mutex mutex;
  std::map<uintptr_t, Range> by_start;  // guarded by mutex; ranges do not overlap
};

Ranges& TheRanges() {
  // Never deleted, so an event arriving during process exit still finds a live mutex and map.
  static Ranges* const ranges = new Ranges();
  return *ranges;
}

void Insert(const void* start, int64_t size, GeneratedCode::Owner owner) {
  if (start == nullptr || size <= 0) return;
  const auto begin = reinterpret_cast<uintptr_t>(start);
  const uintptr_t end = begin + static_cast<uintptr_t>(size);
  Ranges& ranges = TheRanges();
  core::MutexLock lock(&ranges.mutex);
  // Code reported now replaces whatever was reported before in its bytes: the JVM reuses freed
  // code space, and an unload may have gone unreported.
  auto it = ranges.by_start.lower_bound(begin);
  if (it != ranges.by_start.begin()) {
    auto before = std::prev(it);
    // With [100, 200) stored and [150, 250) reported, the older range ends past 150, so the loop
    // erases it whole, bytes 100 to 149 included.
    if (before->second.end > begin) it = before;
  }
  while (it != ranges.by_start.end() && it->first < end) it = ranges.by_start.erase(it);
  ranges.by_start[begin] = Range{end, std::move(owner)};
}

}  // namespace

void GeneratedCode::AddCompiledMethod(jmethodID method, const void* start, int64_t size) {
  Owner owner;
  owner.method = method;
  Insert(start, size, std::move(owner));
}

void GeneratedCode::AddNamedCode(const char* name, const void* start, int64_t size) {
  Owner owner;
  // A null or empty name gets a fallback, because an owner with both fields empty means a miss in
  // Find.
  owner.name = name != nullptr && name[0] != '\0' ? name : "generated code";
  Insert(start, size, std::move(owner));
}

void GeneratedCode::Remove(const void* start) {
  Ranges& ranges = TheRanges();
  core::MutexLock lock(&ranges.mutex);
  ranges.by_start.erase(reinterpret_cast<uintptr_t>(start));
}

GeneratedCode::Owner GeneratedCode::Find(const void* pc) {
  const auto address = reinterpret_cast<uintptr_t>(pc);
  Ranges& ranges = TheRanges();
  core::MutexLock lock(&ranges.mutex);
  auto it = ranges.by_start.upper_bound(address);
  if (it == ranges.by_start.begin()) return {};
  // upper_bound gave the first start above the address, so one step back is the only possible
  // holder: in [100, 200), 199 matches and 200 does not.
  --it;
  if (address >= it->second.end) return {};
  return it->second.owner;
}

void GeneratedCode::Clear() {
  Ranges& ranges = TheRanges();
  core::MutexLock lock(&ranges.mutex);
  ranges.by_start.clear();
}

}  // namespace javaprofiler
}  // namespace vornel
