// Links the process runtime without naming anything of its zone code and loads zones through the
// core library alone. Exits 0 when the runtime's factory served them: "Etc/Unknown" (a name no
// zone file has) loads, and the critical data answers "crit:America/Los_Angeles" (no file has that
// name either).
#include <cstdio>
#include <cstdlib>

#include "core/time/time.h"
#include "core/time/time_zone.h"

using core::time_internal::tzdb::time_zone;

int main() {
  time_zone unknown;
  if (!time_zone::Impl::LoadTimeZone("Etc/Unknown", &unknown)) {
    fprintf(stderr, "Etc/Unknown did not load: the core library's default factory is in use\n");
    return 1;
  }
  time_zone la;
  if (!time_zone::Impl::LoadTimeZone("crit:America/Los_Angeles", &la)) {
    fprintf(stderr, "the critical zone data did not load\n");
    return 1;
  }
  // 2020-07-01 12:00 UTC is 05:00 daylight time in Los Angeles.
  const core::Time t = core::FromUnixSeconds(1593604800);
  const core::CivilSecond local = core::TimeZone(la).At(t).cs;
  if (local.hour() != 5) {
    fprintf(stderr, "wrong local hour %d\n", static_cast<int>(local.hour()));
    return 1;
  }
  printf("zone loads served by the runtime's factory\n");
  return 0;
}
