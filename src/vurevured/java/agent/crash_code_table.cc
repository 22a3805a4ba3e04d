#include "vurevured/java/agent/crash_code_table.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "core/synchronization/mutex.h"

namespace vurevured_java_agent {
namespace crash_code_table {
namespace {

constexpr size_t kNameWords = Owner::kNameBytes / sizeof(uint64_t);
static_assert(Owner::kNameBytes % sizeof(uint64_t) == 0);
// Slots come in blocks of 20 KiB, allocated and cleared as the table fills: a small program's JVM
// reports a few hundred ranges, and a first block of thousands of slots would be written through
// (a third of a megabyte resident) at its start for nothing.
constexpr uint32_t kBlockSlots = 256;
constexpr uint32_t kMaxBlocks = 1024;  // 262144 ranges; later ones stay unnamed
// How often a reader looks again at a slot that a writer held; a writer stopped for good (the
// crashed thread itself) must not stop the reader.
constexpr int kReadAttempts = 3;

// One range. A free slot has start 0. `seq` is odd while the slot is written.
struct Slot {
  std::atomic<uint32_t> seq{0};
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};  // exclusive
  std::atomic<uintptr_t> method{0};
  std::atomic<uint64_t> name[kNameWords] = {};
};

struct Table {
  // Read by Find without the mutex.
  std::atomic<Slot*> blocks[kMaxBlocks] = {};
  std::atomic<uint32_t> used{0};  // slots below this index may hold ranges

  core::Mutex mutex;
  std::map<uintptr_t, uint32_t> slot_by_start;  // guarded by mutex; ranges do not overlap
  std::vector<uint32_t> free_slots;             // guarded by mutex
};

Table& TheTable() {
  static Table* const table = new Table();
  return *table;
}

Slot& SlotAt(Table& table, uint32_t index) {
  return table.blocks[index / kBlockSlots].load(std::memory_order_acquire)[index % kBlockSlots];
}

// Writes a slot's fields between the two steps of its sequence count.
void WriteSlot(Slot& slot, uintptr_t start, uintptr_t end, uintptr_t method, const char* name) {
  uint64_t words[kNameWords] = {};
  if (name != nullptr) {
    const size_t length = strnlen(name, Owner::kNameBytes - 1);
    memcpy(words, name, length);
  }
  const uint32_t seq = slot.seq.load(std::memory_order_relaxed);
  slot.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.start.store(start, std::memory_order_relaxed);
  slot.end.store(end, std::memory_order_relaxed);
  slot.method.store(method, std::memory_order_relaxed);
  for (size_t i = 0; i < kNameWords; ++i) slot.name[i].store(words[i], std::memory_order_relaxed);
  slot.seq.store(seq + 2, std::memory_order_release);
}

// A slot for a new range, or false when the table is full.
bool TakeSlot(Table& table, uint32_t* index) {
  if (!table.free_slots.empty()) {
    *index = table.free_slots.back();
    table.free_slots.pop_back();
    return true;
  }
  const uint32_t next = table.used.load(std::memory_order_relaxed);
  const uint32_t block = next / kBlockSlots;
  if (block >= kMaxBlocks) return false;
  if (table.blocks[block].load(std::memory_order_relaxed) == nullptr) {
    table.blocks[block].store(new Slot[kBlockSlots], std::memory_order_release);
  }
  *index = next;
  return true;
}

void Insert(const void* start, int64_t size, jmethodID method, const char* name) {
  if (start == nullptr || size <= 0) return;
  const auto begin = reinterpret_cast<uintptr_t>(start);
  const uintptr_t end = begin + static_cast<uintptr_t>(size);
  Table& table = TheTable();
  core::MutexLock lock(&table.mutex);
  auto it = table.slot_by_start.lower_bound(begin);
  if (it != table.slot_by_start.begin()) {
    auto before = std::prev(it);
    if (SlotAt(table, before->second).end.load(std::memory_order_relaxed) > begin) it = before;
  }
  while (it != table.slot_by_start.end() && it->first < end) {
    WriteSlot(SlotAt(table, it->second), 0, 0, 0, nullptr);
    table.free_slots.push_back(it->second);
    it = table.slot_by_start.erase(it);
  }
  uint32_t index = 0;
  if (!TakeSlot(table, &index)) return;
  WriteSlot(SlotAt(table, index), begin, end, reinterpret_cast<uintptr_t>(method), name);
  if (index >= table.used.load(std::memory_order_relaxed)) {
    table.used.store(index + 1, std::memory_order_release);
  }
  table.slot_by_start[begin] = index;
}

}  // namespace

void AddCompiledMethod(jmethodID method, const void* start, int64_t size) {
  if (method == nullptr) return;
  Insert(start, size, method, nullptr);
}

void AddNamedCode(const char* name, const void* start, int64_t size) {
  Insert(start, size, nullptr, name != nullptr && name[0] != '\0' ? name : "generated code");
}

void Remove(const void* start) {
  Table& table = TheTable();
  core::MutexLock lock(&table.mutex);
  const auto it = table.slot_by_start.find(reinterpret_cast<uintptr_t>(start));
  if (it == table.slot_by_start.end()) return;
  WriteSlot(SlotAt(table, it->second), 0, 0, 0, nullptr);
  table.free_slots.push_back(it->second);
  table.slot_by_start.erase(it);
}

bool Find(const void* pc, Owner* owner) {
  const auto address = reinterpret_cast<uintptr_t>(pc);
  Table& table = TheTable();
  const uint32_t used = table.used.load(std::memory_order_acquire);
  for (uint32_t index = 0; index < used; ++index) {
    Slot* const block = table.blocks[index / kBlockSlots].load(std::memory_order_acquire);
    if (block == nullptr) break;
    Slot& slot = block[index % kBlockSlots];
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      const uint32_t before = slot.seq.load(std::memory_order_acquire);
      if (before % 2 != 0) continue;
      const uintptr_t start = slot.start.load(std::memory_order_relaxed);
      const uintptr_t end = slot.end.load(std::memory_order_relaxed);
      const bool inside = start != 0 && address >= start && address < end;
      uint64_t words[kNameWords] = {};
      uintptr_t method = 0;
      if (inside) {
        method = slot.method.load(std::memory_order_relaxed);
        for (size_t i = 0; i < kNameWords; ++i) {
          words[i] = slot.name[i].load(std::memory_order_relaxed);
        }
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.seq.load(std::memory_order_relaxed) != before) continue;
      if (!inside) break;
      owner->method = reinterpret_cast<jmethodID>(method);
      memcpy(owner->name, words, sizeof owner->name);
      owner->name[sizeof owner->name - 1] = '\0';
      return true;
    }
  }
  return false;
}

}  // namespace crash_code_table
}  // namespace vurevured_java_agent
