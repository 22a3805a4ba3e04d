// Counter: a cumulative 64-bit count per tuple of text field values. Each Increment adds one to
// the cell of the values given, making the cell on the first increment of its tuple; cells are
// never removed. Every counter is cumulative, whatever its metadata says, and each cell's reset
// timestamp is the time of its tuple's first increment.
//
// Cells live in a read-copy-update hash map keyed by the cell's own copies of its field values:
// an increment of an existing tuple takes a read-side lock of the process-wide domain, probes the
// table and adds with one locked instruction; it takes no lock and allocates nothing. Only a new
// tuple builds a cell (outside any lock) and takes the map's writer mutex to insert it.
//
// Field values that are not valid UTF-8 are stored with '?' for each bad byte, after one ERROR
// line per new cell; later increments with the same raw bytes find that cell by its corrected
// key and log nothing.
//
// Thread safety: any thread may increment and read at any time after construction.
#ifndef MONITORING_PYLONEX_PUBLIC_COUNTER_H_
#define MONITORING_PYLONEX_PUBLIC_COUNTER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/stats_counter.h"
#include "core/container/hash.h"
#include "dunmerrick/api/base/rcu/viewable_hash_map.h"
#include "monitoring/pylonex/public/generic_metric.h"
#include "monitoring/pylonex/public/metadata.h"
#include "monitoring/pylonex/public/metric.h"
#include "monitoring/pylonex/public/metric_name.h"

namespace monitoring {
namespace pylonex {

// The cell of a counter: a count changed only by atomic additions, always defined.
template <>
class Cell<base::StatsCounter> : public GenericCell {
 public:
  std::string DebugString() const override;
  // The value with ',' between groups of three digits; *timestamp, when given, receives 0.
  std::string PrintHTML(int64_t* timestamp) const override;
  bool IsDefined() const override { return true; }
  int64_t reset_timestamp() const override { return reset_timestamp_; }
  void ToStreamValue(StreamValue* value) const override;

  void IncrementBy(int64_t n) { value_.IncrementBy(n); }
  int64_t value() const { return value_.value(); }

 protected:
  explicit Cell(const GenericMetric* metric);

 private:
  const int64_t reset_timestamp_;
  base::StatsCounter value_;
};

namespace internal {

template <typename F>
using CounterFieldView = std::string_view;

// Whether `raw` needs correction; if so, *corrected receives it with '?' for each invalid UTF-8
// byte. Writes no log line.
bool CorrectedFieldValue(std::string_view raw, std::string* corrected);
// Appends `value`, passed through the UTF-8 correction, as a text field value.
void AppendCounterField(std::string_view value, DynamicFieldTuple* tuple);

// A counter's cell for one tuple: the count and one buffer holding the field values.
template <typename... Fields>
class StaticCell<base::StatsCounter, Fields...> : public Cell<base::StatsCounter> {
 public:
  using Key = std::tuple<CounterFieldView<Fields>...>;

  // Copies the values, correcting invalid UTF-8 with one ERROR line per corrected value.
  StaticCell(const GenericMetric* metric, const Key& values) : Cell<base::StatsCounter>(metric) {
    size_t bytes = 0;
    std::apply([&](const auto&... v) { ((bytes += v.size()), ...); }, values);
    if (bytes > 0) buffer_ = std::make_unique<char[]>(bytes);
    char* next = buffer_.get();
    key_ = std::apply(
        [&](const auto&... v) {
          return Key{[&](std::string_view one) {
            const std::string_view copy = CopyAndValidateString(one, next);
            next += one.size();
            return copy;
          }(v)...};
        },
        values);
  }

  DynamicFieldTuple GetDynamicFieldTuple() const override {
    DynamicFieldTuple tuple;
    std::apply(
        [&](const auto&... v) { (AppendCounterField(v, &tuple), ...); },
        key_);
    return tuple;
  }

  // The cell's own field values; they live as long as the cell.
  const Key& key() const { return key_; }

 private:
  std::unique_ptr<char[]> buffer_;
  Key key_;
};

inline uint64_t LoadBytes8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline uint32_t LoadBytes4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Whether the `n` bytes at `a` and at `b` are equal. Field values are mostly short, so up to 16
// bytes compare inline with two overlapping loads a side instead of a call.
inline bool SameFieldBytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) {
    return ((LoadBytes8(a) ^ LoadBytes8(b)) | (LoadBytes8(a + n - 8) ^ LoadBytes8(b + n - 8))) == 0;
  }
  if (n >= 4) {
    return ((LoadBytes4(a) ^ LoadBytes4(b)) | (LoadBytes4(a + n - 4) ^ LoadBytes4(b + n - 4))) == 0;
  }
  if (n == 0) return true;
  // The first, middle and last bytes cover every byte of a value of one to three bytes.
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// Equality of two counter keys: every field of the same length and bytes.
struct CounterKeyEq {
  template <typename Key>
  bool operator()(const Key& a, const Key& b) const {
    return Same(a, b, std::make_index_sequence<std::tuple_size_v<Key>>());
  }

 private:
  template <typename Key, size_t... I>
  static bool Same(const Key& a, const Key& b, std::index_sequence<I...>) {
    return ((std::get<I>(a).size() == std::get<I>(b).size()) && ...) &&
           (SameFieldBytes(std::get<I>(a).data(), std::get<I>(b).data(), std::get<I>(a).size()) &&
            ...);
  }
};

// The cells of a counter, by tuple of field values.
template <typename Value, typename... Fields>
class RcuCellMap;

template <typename... Fields>
class RcuCellMap<base::StatsCounter, Fields...> {
 public:
  using CellType = StaticCell<base::StatsCounter, Fields...>;
  using Key = typename CellType::Key;
  using Map = ::rcu::ViewableHashMap<Key, ::rcu::KnownThreadSafe<CellType>, core::Hash<Key>,
                                     CounterKeyEq>;

  explicit RcuCellMap(const GenericMetric* owner) : owner_(owner) {}

  // Runs fn(CellType*) on the cell of `key`, made when the tuple is new.
  template <typename F>
  void Apply(const Key& key, F&& fn) {
    if (map_.ApplyIfPresent(key, fn)) return;
    auto cell = GetCellSlow(key);
    fn(cell.get());
  }

  // The cell of `key` with its read lock, or null; never makes a cell.
  ::rcu::internal::RcuPtr<CellType> Find(const Key& key) const {
    if (auto cell = map_.Find(key)) return cell;
    Key corrected;
    std::string storage[sizeof...(Fields)];
    if (!Correct(key, storage, &corrected)) return nullptr;
    return map_.Find(corrected);
  }

  template <typename F>
  void Iterate(F&& fn) const {
    map_.Iterate(std::forward<F>(fn));
  }

  const Map& map() const { return map_; }

 private:
  // A tuple whose raw bytes matched no cell: the key may only differ from a stored one by its
  // invalid bytes, so the corrected key is looked up before a cell (and its log line) is made.
  ::rcu::internal::RcuPtr<CellType> GetCellSlow(const Key& key) {
    Key corrected;
    std::string storage[sizeof...(Fields)];
    if (Correct(key, storage, &corrected)) {
      if (auto cell = map_.Find(corrected)) return cell;
    }
    auto fresh = std::make_unique<CellType>(owner_, key);
    const Key stored = fresh->key();
    return map_.Insert(stored, std::move(fresh)).value;
  }

  // Whether some value of `key` needs correction; *out then holds the corrected tuple, whose
  // views point into `storage`.
  static bool Correct(const Key& key, std::string* storage, Key* out) {
    bool changed = false;
    size_t i = 0;
    *out = std::apply(
        [&](const auto&... v) {
          return Key{[&](std::string_view one) -> std::string_view {
            std::string& s = storage[i++];
            if (!CorrectedFieldValue(one, &s)) return one;
            changed = true;
            return s;
          }(v)...};
        },
        key);
    return changed;
  }

  const GenericMetric* const owner_;
  Map map_;
};

}  // namespace internal

template <typename... Fields>
class Counter {
  static_assert(sizeof...(Fields) > 0);
  static_assert((std::is_same_v<Fields, std::string> && ...), "counter fields are text");

 public:
  class Impl;

  // Declares the counter and registers it in the metric sets of `name`.
  Counter(const MetricName& name, internal::CounterFieldView<Fields>... field_names,
          const Metadata& metadata)
      : impl_(std::make_unique<Impl>(name, std::vector<std::string_view>{field_names...},
                                     metadata)) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Adds one to the cell of the values, one per field in the declared order.
  void Increment(internal::CounterFieldView<Fields>... values) { impl_->Increment(values...); }

  // The count of the cell of `values`; 0 when the tuple was never incremented.
  int64_t GetValue(internal::CounterFieldView<Fields>... values) const {
    auto cell = impl_->cells().Find(typename Impl::Key{values...});
    return cell == nullptr ? 0 : cell->value();
  }

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

template <typename... Fields>
class Counter<Fields...>::Impl : public GenericMetric {
 public:
  using CellMap = internal::RcuCellMap<base::StatsCounter, Fields...>;
  using Key = typename CellMap::Key;

  Impl(const MetricName& name, const std::vector<std::string_view>& field_names,
       const Metadata& metadata)
      : GenericMetric(name, field_names,
                      std::vector<const char*>(sizeof...(Fields), FieldType::kStringType),
                      Metadata(metadata).SetCumulative()),
        cells_(this) {
    RegisterMetric();
  }
  ~Impl() override { UnregisterMetric(); }

  void Increment(internal::CounterFieldView<Fields>... values) {
    cells_.Apply(Key{values...}, [](typename CellMap::CellType* cell) { cell->IncrementBy(1); });
  }

  const ValueType* type() const override { return ValueTypeImpl<long>::Get(); }
  // Every cell present when the walk starts, once each.
  void ApplyToEachCell(const CellCallback& callback) const override {
    cells_.Iterate([&](const GenericCell& cell) { callback(&cell); });
  }

  const CellMap& cells() const { return cells_; }

 private:
  CellMap cells_;
};

}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_COUNTER_H_
