// The zone library's abstract interfaces: a time zone (TimeZoneIf) and a reader of zone-information
// bytes (ZoneInfoSource), with the results of converting in either direction.
//
// Time points are signed 64-bit whole seconds since the Unix epoch; the int64 extremes are the
// ends of the time line. A loaded zone is immutable apart from lookup hints and may be used from
// any thread; a source is used by one thread at a time and owned by whoever obtained it.
#ifndef CORE_TIME_INTERNAL_TIME_ZONE_IF_H_
#define CORE_TIME_INTERNAL_TIME_ZONE_IF_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/time/internal/civil_time.h"

namespace core {
namespace time_internal {
namespace tzdb {

using seconds_t = int64_t;

// A time point broken down in a zone.
struct absolute_result {
  detail::civil_second cs;
  int32_t offset;    // seconds east of UTC
  bool is_dst;
  const char* abbr;  // owned by the zone, valid for its lifetime
};

// A civil second converted to time points.
struct civil_result {
  enum civil_kind {
    UNIQUE,    // one time point: pre == trans == post
    SKIPPED,   // in a forward change: pre (old offset) >= trans > post (new offset)
    REPEATED,  // in a backward change: pre (earlier) < trans <= post (later)
  } kind;
  seconds_t pre;
  seconds_t trans;
  seconds_t post;
};

// An offset change: `from` is the civil time of the instant under the old offset (one second after
// the last civil time under it), `to` the civil time of the same instant under the new one.
struct civil_transition {
  detail::civil_second from;
  detail::civil_second to;
};

class TimeZoneIf {
 public:
  virtual ~TimeZoneIf() = default;

  // Total: every time point, including the extremes, has a breakdown.
  virtual absolute_result BreakTime(seconds_t t) const = 0;
  // Results outside the time line are its extremes.
  virtual civil_result MakeTime(const detail::civil_second& cs) const = 0;
  // The first offset change strictly after `t` (the last strictly before it); false when there is
  // none. Changes that alter nothing visible are not reported.
  virtual bool NextTransition(seconds_t t, civil_transition* trans) const = 0;
  virtual bool PrevTransition(seconds_t t, civil_transition* trans) const = 0;
  // The zone data's version, empty when unknown.
  virtual std::string Version() const = 0;
  // A short text for diagnostics.
  virtual std::string Description() const = 0;

  // The implementation for `name`: "libc:" names delegate to the C library, all others are
  // zone-information data. Null when the data cannot be loaded.
  static std::unique_ptr<TimeZoneIf> Load(const std::string& name);
};

class ZoneInfoSource {
 public:
  virtual ~ZoneInfoSource() = default;

  // Copies up to `size` bytes; fewer at the end of the data.
  virtual size_t Read(void* ptr, size_t size) = 0;
  // 0 on success.
  virtual int Skip(size_t offset) = 0;
  // The data's version as far as the source knows it, else empty.
  virtual std::string Version() const { return std::string(); }
};

// "UTC", "UTC0" or "Fixed/UTC+hh:mm:ss" (offset at most 24 h): sets *offset (seconds east) and
// returns true; anything else returns false and leaves *offset alone.
bool FixedOffsetFromName(std::string_view name, int32_t* offset);
// "UTC" for 0 or beyond ±24 h, else "Fixed/UTC" and the signed hh:mm:ss.
std::string FixedOffsetToName(int32_t offset);
// The abbreviation of a fixed offset: +0530, -08, +000030; "UTC" for 0.
std::string FixedOffsetToAbbr(int32_t offset);

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core

#endif  // CORE_TIME_INTERNAL_TIME_ZONE_IF_H_
