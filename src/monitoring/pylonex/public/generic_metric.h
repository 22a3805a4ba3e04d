// GenericMetric, the base of every metric, and GenericCell, the base of every cell.
//
// A metric validates its declaration at construction (ending the process on a broken name),
// shares its definition (name, fields, field types, metadata) with every metric declared the same
// way through a process-wide intern table, keeps a reset timestamp that is fixed by its first read
// and only moves forward, and registers in the metric sets of its MetricName when the concrete
// metric's constructor ends. Metrics may be made and destroyed on any thread; the metric's mutex
// guards its reset timestamp and the values of cells that use it.
#ifndef MONITORING_PYLONEX_PUBLIC_GENERIC_METRIC_H_
#define MONITORING_PYLONEX_PUBLIC_GENERIC_METRIC_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/container/inlined_vector.h"
#include "core/synchronization/mutex.h"
#include "monitoring/pylonex/public/metadata.h"
#include "monitoring/pylonex/public/metric_name.h"
#include "monitoring/pylonex/public/metric_values.msg.h"

namespace monitoring {
namespace pylonex {

class GenericCell;

// The type of a metric's values: a name and an encoding of the registry's value-type list.
class ValueType {
 public:
  virtual ~ValueType() = default;
  virtual std::string_view Name() const = 0;
  virtual int Encoding() const = 0;
};

template <typename T>
class ValueTypeImpl;

template <>
class ValueTypeImpl<long> : public ValueType {
 public:
  static constexpr int kEncodingInt64 = 2;
  static const ValueTypeImpl* Get();
  std::string_view Name() const override { return "long"; }
  int Encoding() const override { return kEncodingInt64; }
};

template <>
class ValueTypeImpl<std::string> : public ValueType {
 public:
  static constexpr int kEncodingString = 5;
  static const ValueTypeImpl* Get();
  std::string_view Name() const override { return "string"; }
  int Encoding() const override { return kEncodingString; }
};

using CellCallback = std::function<void(const GenericCell*)>;

class GenericMetric {
 public:
  // The interned definition, shared by every metric declared the same way.
  struct InternTableEntry {
    uint64_t fingerprint = 0;
    std::string name;
    std::unique_ptr<LegacyVarzData> legacy_data;
    std::vector<std::string> field_names;
    std::vector<const char*> field_types;
    Metadata metadata;
  };

  // Process-wide, created on first use and never destroyed; thread-safe.
  class InternTable {
   public:
    static InternTable* Get();
    // The entry equal to the given definition, made when absent; its count rises by one.
    const InternTableEntry* Intern(const MetricName& name,
                                   const std::vector<std::string_view>& field_names,
                                   const std::vector<const char*>& field_types, Metadata metadata);
    // As Intern, keyed under `fingerprint` instead of the definition's own (tests use it to
    // make definitions collide).
    const InternTableEntry* InternWithFingerprint(
        uint64_t fingerprint, const MetricName& name,
        const std::vector<std::string_view>& field_names,
        const std::vector<const char*>& field_types, Metadata metadata);
    // Drops one count of `entry`, freeing it at zero.
    void Release(const InternTableEntry* entry);
    // The count of `entry` when it is in the table, else 0.
    int ReferenceCount(const InternTableEntry* entry);
    // The number of entries kept under `fingerprint`.
    int EntriesWithFingerprint(uint64_t fingerprint);

   private:
    struct Slot {
      InternTableEntry* entry;
      int32_t count;
    };
    core::Mutex mu_;
    // Definitions whose fingerprints collide are kept apart in one list.
    std::unordered_map<uint64_t, std::vector<Slot>> slots_;  // guarded by mu_
  };

  GenericMetric(const GenericMetric&) = delete;
  GenericMetric& operator=(const GenericMetric&) = delete;
  virtual ~GenericMetric();

  virtual const GenericMetric* container() const { return this; }
  virtual const ValueType* type() const = 0;
  // Appends a custom rendering of `cell` to `out`; false when the metric has none.
  virtual bool PrintCustomHTML(const GenericCell* cell, std::string* out) const;
  // Calls `callback` once with each cell.
  virtual void ApplyToEachCell(const CellCallback& callback) const = 0;
  // Moves the reset timestamp to `timestamp` unless that is earlier; whether it moved.
  virtual bool set_reset_timestamp(int64_t timestamp);

  // Fixed to the current time by the first read unless set before.
  int64_t reset_timestamp() const;

  const std::string& name() const { return definition_->name; }
  const Metadata& metadata() const { return definition_->metadata; }
  const std::vector<std::string>& field_names() const { return definition_->field_names; }
  const std::vector<const char*>& field_types() const { return definition_->field_types; }
  const InternTableEntry* definition() const { return definition_; }
  const core::InlinedVector<MetricSet*, 1>& metric_sets() const { return metric_sets_; }
  uint64_t instance_number() const { return instance_number_; }
  core::Mutex* mutex() const { return &mu_; }

 protected:
  GenericMetric(const MetricName& name, const std::vector<std::string_view>& field_names,
                const std::vector<const char*>& field_types, const Metadata& metadata);

  // The last step of every concrete constructor: adds the metric to its metric sets.
  void RegisterMetric();
  // The first step of every concrete destructor.
  void UnregisterMetric();

 private:
  static constexpr int64_t kUnsetResetTimestamp = INT64_MAX;

  const uint64_t instance_number_;
  core::InlinedVector<MetricSet*, 1> metric_sets_;
  const InternTableEntry* definition_;
  mutable int64_t reset_timestamp_ = kUnsetResetTimestamp;  // guarded by mu_
  mutable core::Mutex mu_;
};

// One value of a metric for one tuple of field values. Read through the virtual operations.
class GenericCell {
 public:
  explicit GenericCell(const GenericMetric* metric) : metric_(metric), mu_(metric->mutex()) {}
  virtual ~GenericCell() = default;

  virtual DynamicFieldTuple GetDynamicFieldTuple() const = 0;
  virtual std::string DebugString() const = 0;
  // The value for a page; *timestamp, when given, receives the value's timestamp.
  virtual std::string PrintHTML(int64_t* timestamp) const = 0;
  virtual bool IsDefined() const = 0;
  virtual int64_t reset_timestamp() const = 0;
  virtual void ToStreamValue(StreamValue* value) const = 0;

  const GenericMetric* metric() const { return metric_; }

 protected:
  core::Mutex* mutex() const { return mu_; }

 private:
  const GenericMetric* const metric_;
  core::Mutex* const mu_;
};

}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_GENERIC_METRIC_H_
