/*
 * Shares metric definitions between equal declarations and manages a metric's registration and
 * reset time. A constructor passes its declaration to the intern table, which narrows the
 * candidates by fingerprint and then compares them in full, and the metric reads its name, fields
 * and metadata from the entry it gets back; the destructor returns its count. Registration is a
 * separate step for concrete classes, and it drops the sets that refuse the metric so that
 * unregistering touches just those that accepted it. The table has its own mutex, while each
 * metric's mutex guards its reset time.
 */
#include "monitoring/pylonex/public/generic_metric.h"

#include <atomic>
#include <utility>

#include "core/log/check.h"
#include "core/log/log.h"
#include "monitoring/pylonex/internal/timestamp.h"
#include "monitoring/pylonex/public/metric_set.h"
#include "monitoring/pylonex/internal/text_fingerprint.h"
#include "util/hash/fingerprint.h"

namespace monitoring {
namespace pylonex {

const ValueTypeImpl<long>* ValueTypeImpl<long>::Get() {
  // Deliberately never deleted, so the pointer stays valid even while static objects are being
  // destroyed.
  static const ValueTypeImpl* const type = new ValueTypeImpl;
  return type;
}

const ValueTypeImpl<std::string>* ValueTypeImpl<std::string>::Get() {
  static const ValueTypeImpl* const type = new ValueTypeImpl;
  return type;
}

namespace {

// Incremented atomically, so metrics constructed on different threads still get different numbers.
std::atomic<uint64_t> instance_sequence{0};

// Bit 62 set marks a reset timestamp that was never fixed.
constexpr int64_t kResetTimestampUnsetBit = int64_t{1} << 62;

uint64_t LegacyDataFingerprint(const LegacyVarzData* legacy) {
  if (legacy == nullptr) return 0;
  std::vector<uint64_t> parts = {internal::TextFingerprint(legacy->varz_name)};
  for (const auto& [key, value] : legacy->fixed_fields) {
    parts.push_back(internal::TextFingerprint(key));
    parts.push_back(internal::TextFingerprint(value));
  }
  return OrderedFingerprint(parts);
}

// Folds a list into one number, so DefinitionFingerprint combines five parts however many fields a
// metric has.
template <typename Texts>
uint64_t TextsFingerprint(const Texts& texts) {
  std::vector<uint64_t> parts;
  for (const auto& text : texts) parts.push_back(internal::TextFingerprint(text));
  return OrderedFingerprint(parts);
}

uint64_t DefinitionFingerprint(const MetricName& name,
                               const std::vector<std::string_view>& field_names,
                               const std::vector<const char*>& field_types,
                               const Metadata& metadata) {
  std::vector<std::string_view> type_texts;
  // Interning happens before the constructor checks the field types, so a null can arrive here,
  // and a string_view must not be built from null.
  for (const char* type : field_types) type_texts.push_back(type == nullptr ? "" : type);
  const std::vector<uint64_t> parts = {
      internal::TextFingerprint(name.name()), LegacyDataFingerprint(name.legacy_data()),
      TextsFingerprint(field_names), TextsFingerprint(type_texts), metadata.Fingerprint()};
  return OrderedFingerprint(parts);
}

bool LegacyDataEqual(const LegacyVarzData* a, const LegacyVarzData* b) {
  // With a null on either side the pointers are equal only when both are null, so a missing legacy
  // name never matches a present one.
  if (a == nullptr || b == nullptr) return a == b;
  return a->varz_name == b->varz_name && a->fixed_fields == b->fixed_fields;
}

bool SameDefinition(const GenericMetric::InternTableEntry& entry, const MetricName& name,
                    const std::vector<std::string_view>& field_names,
                    const std::vector<const char*>& field_types, const Metadata& metadata) {
  // Field types are compared as pointers, not as text, in line with the constructor's check
  // against the FieldType symbols. The fingerprint uses their text, so equal text at two addresses
  // shares a list but not an entry.
  if (entry.name != name.name() || !LegacyDataEqual(entry.legacy_data.get(), name.legacy_data()) ||
      entry.field_types != field_types || entry.field_names.size() != field_names.size()) {
    return false;
  }
  // The sizes were found equal above, so one index is valid for both lists.
  for (size_t i = 0; i < field_names.size(); ++i) {
    if (entry.field_names[i] != field_names[i]) return false;
  }
  const Metadata& m = entry.metadata;
  return m.annotations() == metadata.annotations() && m.for_eyes_only() == metadata.for_eyes_only() &&
         m.huge() == metadata.huge() && m.line() == metadata.line() &&
         m.GetFilename() == metadata.GetFilename() &&
         m.extended_annotations().SerializeAsString() ==
             metadata.extended_annotations().SerializeAsString();
}

}  // namespace

GenericMetric::InternTable* GenericMetric::InternTable::Get() {
  static InternTable* const table = new InternTable;
  return table;
}

const GenericMetric::InternTableEntry* GenericMetric::InternTable::Intern(
    const MetricName& name, const std::vector<std::string_view>& field_names,
    const std::vector<const char*>& field_types, Metadata metadata) {
  // Has to be computed before the metadata is moved away in the next statement; it also keeps the
  // hashing outside the lock.
  const uint64_t fingerprint = DefinitionFingerprint(name, field_names, field_types, metadata);
  return InternWithFingerprint(fingerprint, name, field_names, field_types, std::move(metadata));
}

const GenericMetric::InternTableEntry* GenericMetric::InternTable::InternWithFingerprint(
    uint64_t fingerprint, const MetricName& name, const std::vector<std::string_view>& field_names,
    const std::vector<const char*>& field_types, Metadata metadata) {
  // Held over both search and insertion, so two threads declaring the same metric cannot each add
  // an entry.
  core::MutexLock lock(&mu_);
  std::vector<Slot>& slots = slots_[fingerprint];
  for (Slot& slot : slots) {
    // A matching fingerprint alone is not enough: different definitions may collide, and they then
    // sit side by side in this list.
    if (SameDefinition(*slot.entry, name, field_names, field_types, metadata)) {
      ++slot.count;
      return slot.entry;
    }
  }
  // The entry owns copies of the name, field names and legacy data, since the caller's views may
  // not live as long. Field types stay as the caller's pointers, whose targets must outlive the
  // entry.
  auto* entry = new InternTableEntry{
      fingerprint,
      name.name(),
      name.legacy_data() ? std::make_unique<LegacyVarzData>(*name.legacy_data()) : nullptr,
      std::vector<std::string>(field_names.begin(), field_names.end()),
      field_types,
      std::move(metadata)};
  slots.push_back(Slot{entry, 1});
  return entry;
}

void GenericMetric::InternTable::Release(const InternTableEntry* entry) {
  // The entry is unlinked under the lock but deleted after it is released; by then no lookup can
  // find it.
  InternTableEntry* doomed = nullptr;
  {
    core::MutexLock lock(&mu_);
    // The entry records the key it was stored under, so this also works for one added through
    // InternWithFingerprint.
    auto it = slots_.find(entry->fingerprint);
    CHECK(it != slots_.end()) << "releasing a metric definition that is not interned";
    std::vector<Slot>& slots = it->second;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].entry != entry) continue;
      if (--slots[i].count == 0) {
        doomed = slots[i].entry;
        slots.erase(slots.begin() + i);
        // This destroys the list that `slots` refers to, so the loop must not go round again; the
        // break below sees to that.
        if (slots.empty()) slots_.erase(it);
      }
      break;
    }
  }
  delete doomed;
}

int GenericMetric::InternTable::ReferenceCount(const InternTableEntry* entry) {
  core::MutexLock lock(&mu_);
  // Searches by address and never reads through `entry`, so a caller may ask about an entry that
  // has already been freed.
  for (const auto& [fingerprint, slots] : slots_) {
    for (const Slot& slot : slots) {
      if (slot.entry == entry) return slot.count;
    }
  }
  return 0;
}

int GenericMetric::InternTable::EntriesWithFingerprint(uint64_t fingerprint) {
  core::MutexLock lock(&mu_);
  auto it = slots_.find(fingerprint);
  // Uses find rather than operator[], which would leave an empty list behind for an unknown
  // fingerprint.
  return it == slots_.end() ? 0 : static_cast<int>(it->second.size());
}

namespace {

Metadata MetadataOfDeclaration(const MetricName& name, const Metadata& metadata) {
  Metadata copy = metadata;
  // The legacy name becomes an annotation before interning, so it is part of the shared metadata
  // and of its fingerprint.
  if (name.legacy_data() != nullptr) copy.SetVarzName(name.legacy_data()->varz_name);
  return copy;
}

}  // namespace

GenericMetric::GenericMetric(const MetricName& name,
                             const std::vector<std::string_view>& field_names,
                             const std::vector<const char*>& field_types,
                             const Metadata& metadata)
    : instance_number_(instance_sequence.fetch_add(1)),
      definition_(InternTable::Get()->Intern(name, field_names, field_types,
                                             MetadataOfDeclaration(name, metadata))) {
  const std::vector<std::string>& fieldnames = definition_->field_names;
  const std::vector<const char*>& fieldtypes = definition_->field_types;
  internal::ValidateMetricNameAndFields(definition_->name, fieldnames,
                                        definition_->metadata.GetFilename(),
                                        definition_->metadata.line());
  CHECK(fieldnames.size() == fieldtypes.size());
  for (const char* fieldtype : fieldtypes) {
    // Compares addresses, so a field type must be one of the FieldType symbols themselves; a
    // separate copy of the same text ends the process.
    CHECK(fieldtype == FieldType::kStringType || fieldtype == FieldType::kBoolType ||
          fieldtype == FieldType::kIntType)
        << ": Invalid field type symbol: '" << (fieldtype == nullptr ? "" : fieldtype)
        << "' for metric: '" << definition_->name << "'";
  }
  // The sets are only noted here. Adding `this` now would expose an object whose pure virtual
  // functions have no override yet, so RegisterMetric waits for the concrete constructor.
  metric_sets_.assign(name.metric_sets().begin(), name.metric_sets().end());
}

GenericMetric::~GenericMetric() { InternTable::Get()->Release(definition_); }

bool GenericMetric::PrintCustomHTML(const GenericCell* /*cell*/, std::string* /*out*/) const {
  return false;
}

void GenericMetric::RegisterMetric() {
  size_t i = 0;
  while (i < metric_sets_.size()) {
    if (metric_sets_[i]->Add(this)) {
      ++i;
      continue;
    }
    LOG(INFO) << "[pylonex] Duplicate metric " << name() << " registered.";
    // The last set fills the gap and `i` stays put, so that set is tried next: with {A, B, C} and
    // A refusing, the list becomes {C, B} and C follows.
    metric_sets_[i] = metric_sets_.back();
    metric_sets_.pop_back();
  }
}

void GenericMetric::UnregisterMetric() {
  // The list is empty when every set refused the metric, and also when the name brought no sets.
  if (metric_sets_.empty()) {
    LOG(INFO) << "[pylonex] Registration failed for " << name() << "; skipping Unregistration.";
    return;
  }
  for (MetricSet* set : metric_sets_) set->Remove(this);
}

int64_t GenericMetric::reset_timestamp() const {
  core::MutexLock lock(&mu_);
  // The initial INT64_MAX has bit 62 set, so the first read stores the current time and later
  // reads return that same value. A stored time must be below 2^62 to count as fixed.
  if ((reset_timestamp_ & kResetTimestampUnsetBit) != 0) {
    reset_timestamp_ = internal::GetCurrentTimestamp();
  }
  return reset_timestamp_;
}

bool GenericMetric::set_reset_timestamp(int64_t timestamp) {
  core::MutexLock lock(&mu_);
  // The unset sentinel reads as -1 when taken as a 63-bit number.
  const int64_t current = (reset_timestamp_ << 1) >> 1;
  // For the unset INT64_MAX the shifts give -2 and then -1, so a timestamp of 0 or more is
  // accepted. After that, earlier times are refused, while an equal one is stored and reported as
  // true.
  if (timestamp < current) return false;
  reset_timestamp_ = timestamp;
  return true;
}

}  // namespace pylonex
}  // namespace monitoring
