/*
 * Picks the bytes a time zone is parsed from and serves them through a forward-moving cursor.
 * CustomFactory tries its candidates in turn and returns the first source found, or null when none
 * matches; both table steps share one binary search and one prefix helper. The factory constant
 * near the end, initialised with CustomFactory, is how the core library reaches this code.
 */
#include "base/zone_info_source.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/internal/zoneinfo_tables.h"
#include "core/base/internal/raw_logging.h"

namespace base_time_internal {
namespace {

using core::time_internal::tzdb::ZoneInfoSource;

constexpr std::string_view kUnknownZone = "Etc/Unknown";
constexpr std::string_view kEmbeddedPrefix = "mem:";
constexpr std::string_view kCriticalPrefix = "crit:";

// Binary search of a table sorted by strcmp order.
const third_party_tz::ZoneInfoEntry* Lookup(const third_party_tz::ZoneInfoEntry* table,
                                            size_t size, std::string_view name) {
  if (table == nullptr) return nullptr;
  const auto* end = table + size;
  const auto* it = std::lower_bound(
      table, end, name,
      [](const third_party_tz::ZoneInfoEntry& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first entry not less than the name, so an absent name lands on a
  // neighbour or on the end: "America/Los_Angele" stops at "America/Los_Angeles" and the equality
  // test rejects it.
  return it != end && it->name == name ? it : nullptr;
}

std::string_view StripPrefix(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  return name;
}

}  // namespace

size_t MemZoneInfoSource::Read(void* ptr, size_t size) {
  // The clamp keeps pos_ from passing end_, so a read at the end copies nothing and returns 0.
  size = std::min(size, static_cast<size_t>(end_ - pos_));
  memcpy(ptr, pos_, size);
  pos_ += size;
  return size;
}

int MemZoneInfoSource::Skip(size_t offset) {
  pos_ += std::min(offset, static_cast<size_t>(end_ - pos_));
  return 0;
}

std::string MemZoneInfoSource::Version() const {
  const char* version = third_party_tz::zoneinfo_embedded_version();
  return version == nullptr ? std::string() : std::string(version);
}

std::unique_ptr<ZoneInfoSource> CustomFactory(
    const std::string& name,
    const core::time_internal::tzdb_extension::ZoneInfoSourceFallback& fallback) {
  if (name.size() == kUnknownZone.size() && name == kUnknownZone) {
    // Recurses one level at most, since "Etc/GMT" is not the unknown name; the fallback sees
    // "Etc/GMT" instead of the name requested.
    return CustomFactory("Etc/GMT", fallback);
  }
  if (const auto* table = third_party_tz::zoneinfo_embedded_create()) {
    if (const auto* entry = Lookup(table, third_party_tz::zoneinfo_embedded_size(),
                                   StripPrefix(name, kEmbeddedPrefix))) {
      return std::make_unique<MemZoneInfoSource>(entry->data, entry->length);
    }
  }
  // The fallback gets the name with its prefix still on, so "crit:America/Los_Angeles" does not
  // match a plain "America/Los_Angeles" there and goes on to the critical table.
  if (auto source = fallback(name)) return source;
  const std::string_view critical_name = StripPrefix(name, kCriticalPrefix);
  const auto* entry = Lookup(third_party_tz::zoneinfo_critical_create(),
                             third_party_tz::zoneinfo_critical_size(), critical_name);
  if (entry == nullptr) return nullptr;
  RAW_LOG(WARNING, "Falling back to critical %s zoneinfo data", entry->name);
  return std::make_unique<CriticalZoneInfoSource>(entry->data, entry->length);
}

}  // namespace base_time_internal

// Replaces the core library's weak default. The object is always linked (the base library's link
// interface names VornelRuntimeZoneDataLinked), so every program that links the runtime uses it.
namespace core {
namespace time_internal {
namespace tzdb_extension {
// A namespace-scope const has internal linkage by default; extern gives it the external linkage
// needed to replace the weak definition.
extern const ZoneInfoSourceFactory zone_info_source_factory = base_time_internal::CustomFactory;
}  // namespace tzdb_extension
}  // namespace time_internal
}  // namespace core

extern "C" {
extern const char VornelRuntimeZoneDataLinked;
const char VornelRuntimeZoneDataLinked = 0;
}
