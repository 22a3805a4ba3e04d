// Fuzz target: zone files and POSIX zone rules.
//
// The input is loaded as a zone file; a zone that loads must answer every question about its
// transitions consistently: an instant broken down and made again gives instants that break down
// to the same civil time, and walking the transitions moves strictly forward or backward. The input is also parsed as a POSIX rule on its own.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/time/internal/posix_tz.h"
#include "core/time/internal/time_zone_info.h"

namespace {

namespace tzdb = core::time_internal::tzdb;

// The input bytes as the source of one load.
class ZoneFuzzSource : public tzdb::ZoneInfoSource {
 public:
  explicit ZoneFuzzSource(std::string_view bytes) : bytes_(bytes) {}
  size_t Read(void* ptr, size_t size) override {
    const size_t n = std::min(size, bytes_.size() - position_);
    if (n != 0) std::memcpy(ptr, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  int Skip(size_t offset) override {
    if (offset > bytes_.size() - position_) return -1;
    position_ += offset;
    return 0;
  }

 private:
  std::string_view bytes_;
  size_t position_ = 0;
};

constexpr int kZoneFuzzMaxSteps = 64;

void CheckZoneAnswers(const tzdb::TimeZoneInfo& zone) {
  for (const tzdb::seconds_t t : {int64_t{-4000000000}, int64_t{0}, int64_t{1700000000},
                                  int64_t{4102444800}, int64_t{1} << 40}) {
    const tzdb::absolute_result broken = zone.BreakTime(t);
    const tzdb::civil_result made = zone.MakeTime(broken.cs);
    // A civil time that t reaches is never skipped, a unique one is t's alone, and whatever
    // instants MakeTime names break down to it again. (Two backward changes seconds apart can
    // repeat a civil time thrice; MakeTime then names two of the three.)
    CHECK(made.kind != tzdb::civil_result::SKIPPED) << t;
    if (made.kind == tzdb::civil_result::UNIQUE) CHECK(made.pre == t) << t << ": " << made.pre;
    CHECK(zone.BreakTime(made.pre).cs == broken.cs) << t << ": " << made.pre;
    CHECK(zone.BreakTime(made.post).cs == broken.cs) << t << ": " << made.post;
  }
  tzdb::civil_transition transition;
  tzdb::seconds_t t = -(int64_t{1} << 40);
  for (int i = 0; i < kZoneFuzzMaxSteps && zone.NextTransition(t, &transition); ++i) {
    const tzdb::seconds_t next = zone.MakeTime(transition.to).trans;
    CHECK(next > t) << next << " after " << t;
    t = next;
  }
  t = int64_t{1} << 40;
  for (int i = 0; i < kZoneFuzzMaxSteps && zone.PrevTransition(t, &transition); ++i) {
    const tzdb::seconds_t prev = zone.MakeTime(transition.to).trans;
    CHECK(prev < t) << prev << " before " << t;
    t = prev;
  }
  zone.Description();
  zone.Version();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tzdb::PosixTimeZone posix;
  tzdb::ParsePosixSpec(bytes, &posix);

  tzdb::TimeZoneInfo zone;
  ZoneFuzzSource source(bytes);
  if (zone.Load(&source)) CheckZoneAnswers(zone);
  return 0;
}
