// The process runtime's zone-data factory, installed at link time in place of the core library's
// default: "Etc/Unknown" loads as "Etc/GMT"; an embedded table (none in this system) is asked
// first, then the core library's own loader (zone files on disk), and when that fails the
// compiled-in critical zones (a leading "crit:" ignored), with a raw warning.
//
// Sources are used by one thread for one load; they only point at constant data and allocate
// nothing beyond themselves.
#ifndef BASE_ZONE_INFO_SOURCE_H_
#define BASE_ZONE_INFO_SOURCE_H_

#include <cstddef>
#include <memory>
#include <string>

#include "core/time/internal/time_zone_if.h"
#include "core/time/internal/zone_info_source.h"

namespace base_time_internal {

// A zone-data source over a byte range of constant data.
class MemZoneInfoSource : public core::time_internal::tzdb::ZoneInfoSource {
 public:
  MemZoneInfoSource(const unsigned char* data, size_t length)
      : pos_(data), end_(data + length) {}
  // Copies min(size, bytes left) and returns the count.
  size_t Read(void* ptr, size_t size) override;
  // Advances by min(offset, bytes left); always succeeds.
  int Skip(size_t offset) override;
  // The embedded table's version, empty when there is none.
  std::string Version() const override;

 private:
  const unsigned char* pos_;
  const unsigned char* const end_;
};

// The same over the critical zones' data.
class CriticalZoneInfoSource final : public MemZoneInfoSource {
 public:
  using MemZoneInfoSource::MemZoneInfoSource;
};

std::unique_ptr<core::time_internal::tzdb::ZoneInfoSource> CustomFactory(
    const std::string& name,
    const core::time_internal::tzdb_extension::ZoneInfoSourceFallback& fallback);

}  // namespace base_time_internal

#endif  // BASE_ZONE_INFO_SOURCE_H_
