#include "core/log/internal/log_format.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "core/log/internal/globals.h"
#include "core/strings/numbers.h"
#include "core/strings/str_format.h"
#include "core/time/duration.h"
#include "core/time/time_zone.h"

namespace core {
namespace log_internal {
namespace {

constexpr size_t kFixedPartMinSize = 34;
constexpr size_t kLinePartMinSize = 14;
constexpr int kTidWidth = 7;

constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void PutTwoDigits(int value, char* out) {
  memcpy(out, &kTwoDigits[2 * value], 2);
}

char SeverityLetter(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kInfo:
      return 'I';
    case LogSeverity::kWarning:
      return 'W';
    case LogSeverity::kError:
      return 'E';
    case LogSeverity::kFatal:
      return 'F';
  }
  return 'U';
}

// Copies as much of `text` as fits.
size_t AppendTruncated(std::string_view text, Span<char>& buf) {
  const size_t n = std::min(text.size(), buf.size());
  if (n > 0) memcpy(buf.data(), text.data(), n);
  buf.remove_prefix(n);
  return n;
}

// What a thread last put in a line prefix, for the next record: the civil time of the last second
// it formatted, in the zone it was formatted in (the log's zone, set once and never freed), since
// records come many to a second; and its thread id as text.
struct LogPrefixThreadCache {
  const core::TimeZone* zone = nullptr;
  int64_t unix_seconds = 0;
  core::CivilSecond cs;
  // The thread id last formatted, padded to kTidWidth and followed by a space.
  int32_t tid = 0;
  size_t tid_text_size = 0;
  char tid_text[numbers_internal::kFastToBufferSize + kTidWidth] = {};
};

// Constant-initialised, so that a thread's first prefix calls no thread-local initialiser: batched
// with the record cache's thread-local, whose destructor that initialiser registers, it allocated.
// A failure handler's raw lines, on a thread stopped inside the allocator, must not allocate.
constinit thread_local LogPrefixThreadCache log_prefix_thread_cache;

size_t FormatCivilTimeFixedPart(LogSeverity severity, Time timestamp, int32_t tid,
                                const core::TimeZone& tz, Span<char>& buf) {
  core::CivilSecond cs;
  int64_t usecs = 0;
  if (timestamp == InfiniteFuture() || timestamp == InfinitePast()) {
    const core::TimeZone::CivilInfo ci = tz.At(timestamp);
    cs = ci.cs;
    usecs = ToInt64Microseconds(ci.subsecond);
  } else {
    const Duration since_epoch = time_internal::ToUnixDuration(timestamp);
    const int64_t unix_seconds = time_internal::GetRepHi(since_epoch);
    LogPrefixThreadCache& cache = log_prefix_thread_cache;
    if (cache.zone != &tz || cache.unix_seconds != unix_seconds) {
      cache.cs = tz.At(timestamp).cs;
      cache.zone = &tz;
      cache.unix_seconds = unix_seconds;
    }
    cs = cache.cs;
    usecs = ToInt64Microseconds(
        time_internal::MakeDuration(0, time_internal::GetRepLo(since_epoch)));
  }
  char* p = buf.data();
  p[0] = SeverityLetter(severity);
  PutTwoDigits(static_cast<int>(cs.month()), p + 1);
  PutTwoDigits(static_cast<int>(cs.day()), p + 3);
  p[5] = ' ';
  PutTwoDigits(static_cast<int>(cs.hour()), p + 6);
  p[8] = ':';
  PutTwoDigits(static_cast<int>(cs.minute()), p + 9);
  p[11] = ':';
  PutTwoDigits(static_cast<int>(cs.second()), p + 12);
  p[14] = '.';
  PutTwoDigits(static_cast<int>(usecs / 10000), p + 15);
  PutTwoDigits(static_cast<int>(usecs / 100 % 100), p + 17);
  PutTwoDigits(static_cast<int>(usecs % 100), p + 19);
  p[21] = ' ';
  LogPrefixThreadCache& cache = log_prefix_thread_cache;
  if (cache.tid_text_size == 0 || cache.tid != tid) {
    char digits[numbers_internal::kFastToBufferSize];
    const size_t tid_len =
        static_cast<size_t>(numbers_internal::FastIntToBuffer(tid, digits) - digits);
    const size_t pad = tid_len < kTidWidth ? kTidWidth - tid_len : 0;
    memset(cache.tid_text, ' ', pad);
    memcpy(cache.tid_text + pad, digits, tid_len);
    cache.tid_text[pad + tid_len] = ' ';
    cache.tid = tid;
    cache.tid_text_size = pad + tid_len + 1;
  }
  memcpy(p + 22, cache.tid_text, cache.tid_text_size);
  const size_t written = 22 + cache.tid_text_size;
  buf.remove_prefix(written);
  return written;
}

size_t FormatEpochFixedPart(LogSeverity severity, Time timestamp, int32_t tid, Span<char>& buf) {
  const timeval tv = ToTimeval(timestamp);
  const int n = SnprintF(buf.data(), buf.size(), "%c0000 00:00:%02d.%06d %7d ",
                         SeverityLetter(severity), static_cast<int>(tv.tv_sec),
                         static_cast<int>(tv.tv_usec), tid);
  if (n < 0) return 0;
  const size_t written = std::min(static_cast<size_t>(n), buf.size() - 1);
  buf.remove_prefix(written);
  return written;
}

}  // namespace

size_t FormatLogPrefix(LogSeverity severity, Time timestamp, int32_t tid,
                       std::string_view basename, int line, PrefixFormat format,
                       Span<char>& buf) {
  if (buf.size() < kFixedPartMinSize) {
    buf.remove_suffix(buf.size());
    return 0;
  }
  size_t written = 0;
  // The fixed part needs at most 22 + 11 + 1 bytes for any thread id, less than the minimum.
  if (const core::TimeZone* tz = log_internal::TimeZone(); tz != nullptr) {
    written += FormatCivilTimeFixedPart(severity, timestamp, tid, *tz, buf);
  } else {
    written += FormatEpochFixedPart(severity, timestamp, tid, buf);
  }
  written += AppendTruncated(basename, buf);
  if (buf.size() >= kLinePartMinSize) {
    char* p = buf.data();
    *p++ = ':';
    p = numbers_internal::FastIntToBuffer(line, p);
    *p++ = ']';
    *p++ = ' ';
    const size_t n = static_cast<size_t>(p - buf.data());
    buf.remove_prefix(n);
    written += n;
  } else {
    buf.remove_suffix(buf.size());
  }
  if (format == PrefixFormat::kRaw) written += AppendTruncated("RAW: ", buf);
  return written;
}

}  // namespace log_internal
}  // namespace core
