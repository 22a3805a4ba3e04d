/*
 * Puts the time zone and verbose logging in place before SetInitialized marks logging as started,
 * so the mark implies both.
 */
#include "core/log/initialize.h"

#include "core/log/internal/globals.h"
#include "core/log/internal/vlog_config.h"
#include "core/time/internal/time_zone.h"
#include "core/time/time_zone.h"

namespace core {

void InitializeLog() {
  log_internal::SetTimeZone(core::TimeZone(time_internal::tzdb::local_time_zone()));
  log_internal::InitializeVLogging();
  log_internal::SetInitialized();
}

}  // namespace core
