// TimeZoneLibC: a zone that asks the C library (localtime_r, gmtime_r, mktime). Made for the name
// "localtime" it follows the C library's own notion of the local zone (its TZ handling, not this
// library's); made for any other name it is UTC. As thread-safe as those reentrant calls; its
// only shared state is a pair of bounds computed once under thread-safe static initialisation.
#ifndef CORE_TIME_INTERNAL_TIME_ZONE_LIBC_H_
#define CORE_TIME_INTERNAL_TIME_ZONE_LIBC_H_

#include <string>

#include "core/time/internal/time_zone_if.h"

namespace core {
namespace time_internal {
namespace tzdb {

class TimeZoneLibC : public TimeZoneIf {
 public:
  explicit TimeZoneLibC(const std::string& name) : local_(name == "localtime") {}

  absolute_result BreakTime(seconds_t t) const override;
  civil_result MakeTime(const detail::civil_second& cs) const override;
  // The C library exposes no transitions: always false.
  bool NextTransition(seconds_t t, civil_transition* trans) const override;
  bool PrevTransition(seconds_t t, civil_transition* trans) const override;
  std::string Version() const override { return std::string(); }
  std::string Description() const override { return local_ ? "localtime" : "UTC"; }

 private:
  const bool local_;
};

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core

#endif  // CORE_TIME_INTERNAL_TIME_ZONE_LIBC_H_
