/*
 * Turns zone names into shared zone objects and works out the process's local zone. A caller's
 * name first passes a path check, then a lookup in a mutex-guarded map; on a miss the zone is read
 * with the mutex free and inserted under a second lock. Failures are stored too, as the UTC
 * object, so a failed name is not read again. Names meaning a zero offset bypass both the check
 * and the map. A handle whose pointer is null reads as UTC.
 */
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/time/internal/time_zone.h"
#include "core/time/internal/time_zone_info.h"
#include "core/time/internal/time_zone_libc.h"

namespace core {
namespace time_internal {
namespace tzdb {

namespace {

constexpr std::string_view kLibCPrefix = "libc:";
constexpr std::string_view kFilePrefix = "file:";

// Name -> zone; names that failed map to the UTC Impl. Created on first insertion, never
// destroyed, guarded by TimeZoneMutex().
using TimeZoneImplByName = std::unordered_map<std::string, const time_zone::Impl*>;
TimeZoneImplByName* time_zone_map = nullptr;

std::mutex& TimeZoneMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// A zone name handed in by a caller must not walk the file system: no empty, "." or ".."
// component. A leading "/" (an absolute zone file) is allowed.
bool IsSafeZoneName(std::string_view name) {
  // The rest of such a name is not used as a path: TimeZoneLibC only compares it with "localtime".
  if (name.substr(0, kLibCPrefix.size()) == kLibCPrefix) return true;
  if (name.substr(0, kFilePrefix.size()) == kFilePrefix) name.remove_prefix(kFilePrefix.size());
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  for (;;) {
    const size_t slash = name.find('/');
    // With no slash left this takes the whole remainder. "Asia/Tokyo/" yields "Asia", "Tokyo" and
    // then an empty part, which is refused.
    const std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace

std::unique_ptr<TimeZoneIf> TimeZoneIf::Load(const std::string& name) {
  if (std::string_view(name).substr(0, kLibCPrefix.size()) == kLibCPrefix) {
    return std::make_unique<TimeZoneLibC>(name.substr(kLibCPrefix.size()));
  }
  auto zone = std::make_unique<TimeZoneInfo>();
  if (!zone->Load(name)) return nullptr;
  return zone;
}

time_zone::Impl::Impl(const std::string& name)
    : zone_name_(name), zone_rules_(TimeZoneIf::Load(name)) {}

const time_zone::Impl* time_zone::Impl::UTCImpl() {
  // The address doubles as the failure marker in the map, so there must be exactly one such
  // object.
  static const Impl* utc = new Impl("UTC");
  return utc;
}

time_zone time_zone::Impl::UTC() {
  UTCImpl();
  return time_zone();
}

bool time_zone::Impl::LoadTimeZone(const std::string& name, time_zone* tz) {
  int32_t offset;
  if (!(FixedOffsetFromName(name, &offset) && offset == 0) && !IsSafeZoneName(name)) {
    *tz = UTC();
    return false;
  }
  return LoadTrustedTimeZone(name, tz);
}

bool time_zone::Impl::LoadTrustedTimeZone(const std::string& name, time_zone* tz) {
  const Impl* const utc_impl = UTCImpl();

  int32_t offset;
  // Success here and failure below both give the UTC handle; only the return value tells them
  // apart.
  if (FixedOffsetFromName(name, &offset) && offset == 0) {
    *tz = time_zone();
    return true;
  }

  {
    std::lock_guard<std::mutex> lock(TimeZoneMutex());
    if (time_zone_map != nullptr) {
      const auto it = time_zone_map->find(name);
      if (it != time_zone_map->end()) {
        *tz = it->second != utc_impl ? time_zone(it->second) : time_zone();
        return it->second != utc_impl;
      }
    }
  }

  // Read the zone outside the lock; a racing loader of the same name may win.
  std::unique_ptr<const Impl> new_impl(new Impl(name));
  std::lock_guard<std::mutex> lock(TimeZoneMutex());
  if (time_zone_map == nullptr) time_zone_map = new TimeZoneImplByName;
  // A new name starts as a null entry. A non-null one means another load finished first: it is
  // kept, so handles for one name compare equal, and new_impl frees this copy.
  const Impl*& entry = (*time_zone_map)[name];
  if (entry == nullptr) {
    entry = new_impl->zone_rules_ != nullptr ? new_impl.release() : utc_impl;
  }
  *tz = entry != utc_impl ? time_zone(entry) : time_zone();
  return entry != utc_impl;
}

absolute_result time_zone::lookup(seconds_t t) const {
  const Impl* impl = impl_ != nullptr ? impl_ : Impl::UTCImpl();
  return impl->Rules().BreakTime(t);
}

const std::string& time_zone::name() const {
  const Impl* impl = impl_ != nullptr ? impl_ : Impl::UTCImpl();
  return impl->Name();
}

time_zone local_time_zone() {
  const char* tz_env = getenv("TZ");
  std::string name = tz_env != nullptr ? tz_env : ":localtime";
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  if (name == "localtime") {
    const char* localtime_env = getenv("LOCALTIME");
    name = localtime_env != nullptr ? localtime_env : "/etc/localtime";
  }
  time_zone tz;
  // The result can be ignored because a failed load has already set tz to UTC.
  time_zone::Impl::LoadTrustedTimeZone(name, &tz);
  return tz;
}

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
