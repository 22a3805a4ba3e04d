// TimeZoneInfo: a zone read from TZif data (versions 1 to 4, without leap seconds), or built as a
// fixed offset.
//
// After loading, the transition list runs 400 years past the file's last transition, generated
// from the file's POSIX footer rule; times beyond it map into that range by whole 400-year
// cycles, so every lookup is a binary search (skipped when a one-entry hint matches).
// Invariants of a loaded zone: `transitions_` is non-empty and strictly increasing both in `at`
// and in `civil_at`; every type index is below `types_.size()` and every abbreviation index
// points at a NUL-terminated string in `abbr_text_`. A loaded zone is immutable apart from the
// two hints (relaxed atomics), so it may be used from any thread.
#ifndef CORE_TIME_INTERNAL_TIME_ZONE_INFO_H_
#define CORE_TIME_INTERNAL_TIME_ZONE_INFO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/time/internal/civil_time.h"
#include "core/time/internal/time_zone_if.h"

namespace core {
namespace time_internal {
namespace tzdb {

struct Transition {
  int64_t at;                    // instant of the change
  uint8_t type;                  // type in force from `at` on
  detail::civil_second civil_at;      // local time at `at` under the new type
  detail::civil_second civil_before;  // local time one second before `at` under the old type
};

struct TransitionType {
  int32_t offset;  // seconds east of UTC, strictly inside ±24 h
  detail::civil_second civil_upper;  // local time of the largest time point
  detail::civil_second civil_lower;  // local time of the smallest time point
  bool dst;
  uint8_t abbr_at;  // index into abbr_text_
};

class TimeZoneInfo : public TimeZoneIf {
 public:
  TimeZoneInfo() = default;
  TimeZoneInfo(const TimeZoneInfo&) = delete;
  TimeZoneInfo& operator=(const TimeZoneInfo&) = delete;

  // A fixed-offset name builds the zone directly; any other name is read through the zone-data
  // factory. False when no data is found or the data is invalid.
  bool Load(const std::string& name);
  bool Load(ZoneInfoSource* source);
  // A zone with one type at `offset` seconds east.
  bool ResetToBuiltinUTC(int32_t offset);

  absolute_result BreakTime(seconds_t t) const override;
  civil_result MakeTime(const detail::civil_second& cs) const override;
  bool NextTransition(seconds_t t, civil_transition* trans) const override;
  bool PrevTransition(seconds_t t, civil_transition* trans) const override;
  std::string Version() const override;
  std::string Description() const override;

 private:
  struct Header {
    size_t timecnt;
    size_t typecnt;
    size_t charcnt;
    size_t leapcnt;
    size_t ttisstdcnt;
    size_t ttisutcnt;

    // Decodes the six counts of a 44-byte header; false when one is negative.
    bool Build(const unsigned char* tzhead);
    // Bytes of the data block that follows the header, for times of `time_len` bytes.
    uint64_t DataLength(size_t time_len) const;
  };

  absolute_result LocalTime(int64_t t, const TransitionType& tt) const;
  absolute_result LocalTime(int64_t t, const Transition& tr) const;
  civil_result TimeLocal(const detail::civil_second& cs, int64_t cycles) const;
  bool ExtendTransitions();
  bool GetTransitionType(int32_t offset, bool dst, const std::string& abbr, uint8_t* index);
  bool EquivTransitions(uint8_t a, uint8_t b) const;

  std::vector<Transition> transitions_;
  std::vector<TransitionType> types_;
  uint8_t initial_type_ = 0;
  std::string abbr_text_;
  std::string data_version_;
  std::string rule_text_;
  bool rule_extended_ = false;
  int64_t rule_last_year_ = 0;
  mutable std::atomic<size_t> break_hint_{0};
  mutable std::atomic<size_t> make_hint_{0};
};

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core

#endif  // CORE_TIME_INTERNAL_TIME_ZONE_INFO_H_
