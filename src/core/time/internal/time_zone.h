// time_zone: a small copyable handle on a loaded zone, and the process-wide registry that loads
// each zone name once.
//
// A handle is one pointer to a never-destroyed Impl; a null pointer means UTC. Zones are loaded
// lazily on first request and kept for the life of the process: no reload, no eviction. A name
// that fails to load is remembered as UTC and not retried. Handles may be copied and used from any
// thread without locking; the registry serialises itself.
#ifndef CORE_TIME_INTERNAL_TIME_ZONE_H_
#define CORE_TIME_INTERNAL_TIME_ZONE_H_

#include <memory>
#include <string>

#include "core/time/internal/time_zone_if.h"

namespace core {
namespace time_internal {
namespace tzdb {

class time_zone {
 public:
  class Impl;
  using civil_transition = tzdb::civil_transition;

  // UTC.
  time_zone() = default;

  // `BreakTime` of the zone (of UTC for the default handle).
  absolute_result lookup(seconds_t t) const;
  // The name the zone was requested by ("UTC" for the default handle).
  const std::string& name() const;

  friend bool operator==(time_zone a, time_zone b) { return a.impl_ == b.impl_; }
  friend bool operator!=(time_zone a, time_zone b) { return a.impl_ != b.impl_; }

 private:
  explicit time_zone(const Impl* impl) : impl_(impl) {}
  friend class Impl;

  const Impl* impl_ = nullptr;
};

class time_zone::Impl {
 public:
  // The UTC handle (the same as a default handle).
  static time_zone UTC();

  // Sets *tz to the zone for `name` and returns true, or sets it to UTC and returns false when
  // the name cannot be loaded. "UTC", "UTC0" and zero fixed offsets never touch the registry.
  // A name that reaches the zone files may not contain an empty, "." or ".." path component.
  static bool LoadTimeZone(const std::string& name, time_zone* tz);

  const std::string& Name() const { return zone_name_; }
  const TimeZoneIf& Rules() const { return *zone_rules_; }

 private:
  friend class time_zone;
  friend time_zone local_time_zone();

  explicit Impl(const std::string& name);
  static const Impl* UTCImpl();
  // LoadTimeZone without the path check, for names taken from the process's own environment.
  static bool LoadTrustedTimeZone(const std::string& name, time_zone* tz);

  const std::string zone_name_;
  const std::unique_ptr<TimeZoneIf> zone_rules_;
};

// The zone named by $TZ (a leading ':' removed), where "localtime" or an unset TZ means
// $LOCALTIME, else /etc/localtime. UTC when that zone cannot be loaded. Reads the environment on
// every call.
time_zone local_time_zone();

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core

#endif  // CORE_TIME_INTERNAL_TIME_ZONE_H_
