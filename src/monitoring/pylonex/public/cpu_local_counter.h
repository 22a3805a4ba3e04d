// CpuLocalCounter: a cumulative count per tuple of field values (text or int) that many threads
// raise at once without a lock. Each tuple owns a cell with a per-CPU slot per CPU, found through
// a lock-free hash map; an increment adds to the slot of the CPU the thread runs on. The totals
// leave the process through a callback metric whose trigger sums the slots when a collector asks
// (Export): each tuple's value is reported with the time of its cell's making as reset timestamp.
//
// The first increment of a tuple copies its texts into the map's arena, makes its cell and takes
// the map's mutex and the table's mutex, in that order; later increments take no lock and
// allocate nothing. Cells, key copies and old bucket arrays live as long as the counter.
//
// Thread safety: IncrementBy and Export from any thread at any time; StartExporting once.
#ifndef MONITORING_PYLONEX_PUBLIC_CPU_LOCAL_COUNTER_H_
#define MONITORING_PYLONEX_PUBLIC_CPU_LOCAL_COUNTER_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "core/log/check.h"
#include "core/synchronization/mutex.h"
#include "dunmerrick/api/base/percpu.h"
#include "monitoring/pylonex/internal/lockfree_hashtable.h"
#include "monitoring/pylonex/internal/timestamp.h"
#include "monitoring/pylonex/public/callback_metric.h"
#include "monitoring/pylonex/public/metadata.h"
#include "monitoring/pylonex/public/metric_name.h"

namespace concurrent {
namespace percpu {
// The kind of a cell that keeps one 64-bit slot per CPU.
struct Counter {};
}  // namespace percpu
}  // namespace concurrent

namespace monitoring {
namespace pylonex {
namespace internal_concurrent {

// The key type of a field: texts are views, integers are kept by value.
template <typename F>
using KeyField = std::conditional_t<std::is_same_v<F, int>, int, std::string_view>;

// The hash of a key tuple: 8 bytes of text at a time and each integer, folded by a 128-bit
// multiply. Cheaper than the general hash for the short texts of counter keys; it never leaves the
// process.
struct KeyHash {
  template <typename... T>
  size_t operator()(const std::tuple<T...>& key) const {
    uint64_t h = kSeed;
    std::apply([&](const auto&... f) { ((h = Absorb(h, f)), ...); }, key);
    return static_cast<size_t>(h);
  }

 private:
  static constexpr uint64_t kSeed = 0x243f6a8885a308d3ULL;
  static constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;

  static uint64_t Mix(uint64_t v) {
    const unsigned __int128 m = static_cast<unsigned __int128>(v) * kMultiplier;
    return static_cast<uint64_t>(m >> 64) ^ static_cast<uint64_t>(m);
  }
  static uint64_t Absorb(uint64_t h, int v) { return Mix(h ^ static_cast<uint32_t>(v)); }
  static uint64_t Absorb(uint64_t h, std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    for (; n >= 8; n -= 8, p += 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      h = Mix(h ^ word);
    }
    uint64_t tail = 0;
    for (size_t i = 0; i < n; ++i) {
      tail |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    }
    return Mix(h ^ tail ^ (static_cast<uint64_t>(s.size()) << 56));
  }
};

// Key equality: texts by length and bytes, compared 8 bytes at a time, integers by value.
struct KeyEq {
  template <typename... T>
  bool operator()(const std::tuple<T...>& a, const std::tuple<T...>& b) const {
    return std::apply(
        [&](const auto&... x) {
          return std::apply([&](const auto&... y) { return (Same(x, y) && ...); }, b);
        },
        a);
  }

 private:
  static bool Same(int x, int y) { return x == y; }
  static bool Same(std::string_view x, std::string_view y) {
    const size_t n = x.size();
    if (n != y.size()) return false;
    if (n < 8) {
      for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return false;
      }
      return true;
    }
    // Words from the start, then the last word (which may overlap the one before).
    for (size_t i = 0; i + 8 <= n; i += 8) {
      if (Word(x.data() + i) != Word(y.data() + i)) return false;
    }
    return Word(x.data() + n - 8) == Word(y.data() + n - 8);
  }
  static uint64_t Word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
};

template <typename Kind>
struct Cell;

template <>
struct Cell<concurrent::percpu::Counter> {
  int64_t created;                         // microseconds since the Unix epoch
  ::base::subtle::percpu::Handle handle;   // one slot per CPU

  // Adds n to the slot of the CPU the thread runs on.
  void Add(int64_t n) { ::base::subtle::percpu::AtomicFetchAdd(handle, n); }
  // The sum of every CPU's slot; increments still in flight may be missing.
  int64_t Sum() const;
};

// An arena made on first use; its owner serialises every use.
class LazyArena {
 public:
  explicit LazyArena(size_t block_size) : block_size_(block_size) {}
  UnsafeArena& operator*() {
    if (!arena_) arena_.emplace(block_size_);
    return *arena_;
  }

 private:
  const size_t block_size_;
  std::optional<UnsafeArena> arena_;
};

// A copy of `s` in `arena`, valid as long as the arena.
std::string_view DupStringPiece(UnsafeArena& arena, std::string_view s);

template <typename Kind, typename... Fields>
class LockFreeMap;

template <typename... Fields>
class LockFreeMap<Cell<concurrent::percpu::Counter>, Fields...> {
 public:
  using CellType = Cell<concurrent::percpu::Counter>;
  using Key = std::tuple<KeyField<Fields>...>;
  using Table =
      ruv::internal_lockfree_hashtable::LockFreeHashTable<Key, CellType, KeyHash, KeyEq>;
  using Entry = typename Table::Entry;

  static constexpr size_t kInitialBuckets = 4;
  static constexpr size_t kArenaBlockBytes = 1024;

  LockFreeMap() : arena_(kArenaBlockBytes), table_(kInitialBuckets) {}
  LockFreeMap(const LockFreeMap&) = delete;
  LockFreeMap& operator=(const LockFreeMap&) = delete;
  ~LockFreeMap() {
    table_.ForEach([](const Entry& e) {
      ::base::subtle::percpu::FreeHandle(e.value->handle);
      delete e.value;
    });
  }

  // Runs fn(CellType*) on the cell of `key`, made on the key's first use.
  template <typename F>
  void Apply(const Key& key, F&& fn) {
    CellType* cell = table_.Find(key);
    if (cell == nullptr) cell = InsertSlow(key);
    fn(cell);
  }

  // Every entry present, in bucket order; none inserted while it runs.
  std::vector<const Entry*> Snapshot() const {
    core::ReaderMutexLock lock(&mu_);
    std::vector<const Entry*> entries;
    entries.reserve(table_.size());
    table_.ForEach([&](const Entry& e) { entries.push_back(&e); });
    return entries;
  }

  const Table& table() const { return table_; }

 private:
  static CellType* MakeCell() {
    return new CellType{internal::GetCurrentTimestamp(), ::base::subtle::percpu::AllocHandle()};
  }

  CellType* InsertSlow(const Key& key) {
    core::MutexLock lock(&mu_);
    if (CellType* cell = table_.Find(key)) return cell;
    const Key stored = std::apply(
        [&](const auto&... f) { return Key{CopyField(f)...}; }, key);
    CellType* fresh = MakeCell();
    const auto [cell, inserted] = table_.Insert(stored, fresh);
    if (!inserted) {
      ::base::subtle::percpu::FreeHandle(fresh->handle);
      delete fresh;
    }
    return cell;
  }

  int CopyField(int v) { return v; }
  std::string_view CopyField(std::string_view v) { return DupStringPiece(*arena_, v); }

  mutable core::Mutex mu_;
  LazyArena arena_;  // guarded by mu_
  Table table_;
};

// The export half of a concurrent counter: a callback metric and the trigger that fills it.
template <typename Derived, typename... Fields>
class CumulativeMetric {
 public:
  using ExportMetric = CallbackMetric<long, Fields...>;
  using Map = LockFreeMap<Cell<concurrent::percpu::Counter>, Fields...>;

  CumulativeMetric(const CumulativeMetric&) = delete;
  CumulativeMetric& operator=(const CumulativeMetric&) = delete;

  // Declares the export metric (cumulative unless `metadata` says gauge) and its trigger. Once.
  void StartExporting(const MetricName& name,
                      std::conditional_t<true, std::string_view, Fields>... field_names,
                      const Metadata& metadata) {
    CHECK(!metric_) << "!metric_";
    CHECK(!trigger_) << "!trigger_";
    if (metadata.IsGauge()) {
      metric_.reset(ExportMetric::New(name, field_names..., metadata));
    } else {
      Metadata cumulative(metadata);
      cumulative.SetCumulative();
      metric_.reset(ExportMetric::New(name, field_names..., cumulative));
    }
    CallbackTrigger::Options options;
    options.min_interval_secs = 0;
    options.reset_timestamp = -1;
    options.clock = nullptr;
    trigger_ = std::make_unique<CallbackTrigger>([this] { Export(); }, options,
                                                 std::vector<const GenericMetric*>{metric_.get()});
  }

  // Sets every tuple's total on the export metric; run by the trigger's callback.
  void Export() {
    const int64_t now = internal::GetCurrentTimestamp();
    for (const auto* entry : map_.Snapshot()) {
      const long value = entry->value->Sum();
      std::apply(
          [&](const auto&... f) {
            metric_->SetWithTimestamps(now, entry->value->created, value, f...);
          },
          entry->key);
    }
  }

  const ExportMetric* metric() const { return metric_.get(); }
  CallbackTrigger* trigger() const { return trigger_.get(); }
  const Map& map() const { return map_; }

 protected:
  CumulativeMetric() = default;
  // The trigger goes first: it waits for a running export, which reads the map.
  ~CumulativeMetric() { trigger_.reset(); }

  std::unique_ptr<ExportMetric> metric_;
  std::unique_ptr<CallbackTrigger> trigger_;
  Map map_;
};

}  // namespace internal_concurrent

template <typename... Fields>
class CpuLocalCounter
    : public internal_concurrent::CumulativeMetric<CpuLocalCounter<Fields...>, Fields...> {
  static_assert(((std::is_same_v<Fields, std::string> || std::is_same_v<Fields, int>) && ...));

 public:
  // Counts from now on; exports once StartExporting is called.
  CpuLocalCounter() = default;
  // Counts and exports from now on.
  CpuLocalCounter(const MetricName& name,
                  std::conditional_t<true, std::string_view, Fields>... field_names,
                  const Metadata& metadata) {
    this->StartExporting(name, field_names..., metadata);
  }

  // Adds n to the tuple of `fields`.
  void IncrementBy(int64_t n, internal_concurrent::KeyField<Fields>... fields) {
    this->map_.Apply(typename CpuLocalCounter::Map::Key{fields...},
                     [n](internal_concurrent::Cell<concurrent::percpu::Counter>* cell) {
                       cell->Add(n);
                     });
  }
};

}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_CPU_LOCAL_COUNTER_H_
