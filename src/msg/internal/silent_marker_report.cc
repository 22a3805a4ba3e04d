// What the text parser does when it meets debug text: its two counters, the throttled system-log
// report of a parse that met the silent marker, and the default lookup of extensions by name.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/syslog_util.h"
#include "core/base/internal/cycleclock.h"
#include "core/debugging/stacktrace.h"
#include "core/flags/flag.h"
#include "core/strings/match.h"
#include "core/synchronization/mutex.h"
#include "msg/descriptor.h"
#include "msg/internal/debug_format.h"
#include "msg/internal/debug_text.h"
#include "msg/message.h"
#include "util/os/core/image_info.h"
#include "util/symbolize/symbol_map.h"

CORE_DECLARE_FLAG(bool, msg_enable_detecting_debug_format_marker);

namespace msg {
namespace internal {

std::atomic<int64_t> num_text_format_parsing{0};
std::atomic<int64_t> num_detected_silent_marker{0};

}  // namespace internal

namespace {

// Frames of the report's call stack: the report looks past the text-format code for its caller.
constexpr int kSilentMarkerReportMaxFrames = 10;
// Frames whose functions start with these belong to the text-format machinery.
constexpr std::string_view kTextFormatFramePrefixes[] = {
    "msg::Message::ParseASCII",
    "msg::TextFormat::",
    "msg::ReportSilentMarker",
};
// The system-log priority of the report: facility 4 (security), severity 5 (notice).
constexpr std::string_view kSilentMarkerReportPriority = "<37>";
constexpr std::string_view kUnsetEnvironmentText = "n/a";

// The report's throttle: the clock, and the time before which no report goes out. Both are
// guarded by the report mutex.
struct SilentMarkerThrottle {
  int64_t (*now)() = nullptr;  // null: the cycle clock
  double ticks_per_second = 0;
  int64_t next_ticks = 0;
};

core::Mutex& SilentMarkerReportMutex() {
  static core::Mutex mu;
  return mu;
}

SilentMarkerThrottle& SilentMarkerReportThrottle() {
  static SilentMarkerThrottle throttle;
  return throttle;
}

std::string_view EnvironmentOrUnset(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string_view(value) : kUnsetEnvironmentText;
}

bool IsTextFormatFrame(std::string_view function) {
  for (std::string_view prefix : kTextFormatFramePrefixes) {
    if (core::StartsWith(function, prefix)) return true;
  }
  return false;
}

// The first of `frames` outside the text-format machinery, demangled; "" when there is none.
std::string FirstCallerOutsideTextFormat(void* const* frames, int depth) {
  const util::SymbolMap* map = util::SymbolMap::GetCached();
  for (int i = 0; i < depth; ++i) {
    std::string name =
        map->GetDemangledSymbolAtPosition(reinterpret_cast<uintptr_t>(frames[i]));
    if (!IsTextFormatFrame(name)) return name;
  }
  return std::string();
}

}  // namespace

namespace internal {

void SetSilentMarkerReportClockForTesting(int64_t (*now)(), double ticks_per_second) {
  core::MutexLock lock(&SilentMarkerReportMutex());
  SilentMarkerThrottle& throttle = SilentMarkerReportThrottle();
  throttle.now = now;
  throttle.ticks_per_second = ticks_per_second;
  throttle.next_ticks = 0;
}

}  // namespace internal

void IncrementTextFormatParsingCounter() {
  internal::num_text_format_parsing.fetch_add(1, std::memory_order_relaxed);
}

void IncrementDetectedSilentMarkerCounter() {
  internal::num_detected_silent_marker.fetch_add(1, std::memory_order_relaxed);
}

void ReportSilentMarkerViaSyslog(std::string_view message_type,
                                 const core::btree_set<std::string>& message_names,
                                 std::string_view field_name) {
  if (!core::GetFlag(FLAGS_msg_enable_detecting_debug_format_marker)) return;
  core::MutexLock lock(&SilentMarkerReportMutex());
  SilentMarkerThrottle& throttle = SilentMarkerReportThrottle();
  int64_t now;
  double ticks_per_second;
  if (throttle.now != nullptr) {
    now = throttle.now();
    ticks_per_second = throttle.ticks_per_second;
  } else {
    now = core::base_internal::CycleClock::Now();
    ticks_per_second = core::base_internal::CycleClock::Frequency();
  }
  // The first detection always reports: the throttle starts at 0.
  if (now <= throttle.next_ticks) return;
  throttle.next_ticks =
      now + static_cast<int64_t>(internal::silent_marker_detection_syslog_internal_in_sec *
                                 ticks_per_second);

  void* frames[kSilentMarkerReportMaxFrames];
  const int depth = core::GetStackTrace(frames, kSilentMarkerReportMaxFrames, 0);

  std::string line;
  line.append(kSilentMarkerReportPriority);
  line.append(" ");
  line.append(internal::kSilentMarkerReportTag);
  line.append(": language=C++ mt=");
  line.append(message_type);
  line.append(" it=");
  bool first = true;
  for (const std::string& name : message_names) {
    if (!first) line.append("#");
    line.append(name);
    first = false;
  }
  line.append(" fn=");
  line.append(field_name);
  // Building the symbol map takes long; the report only uses one that is already there.
  if (util::SymbolMap::IsCacheInitialized()) {
    line.append(" st=[");
    line.append(FirstCallerOutsideTextFormat(frames, depth));
    line.append("]");
  }
  line.append(" tesk=");
  line.append(EnvironmentOrUnset("UNITTEST_ON_WRENK"));
  line.append(":");
  line.append(EnvironmentOrUnset("UNITTEST_ON_TESK"));
  line.append(":");
  line.append(EnvironmentOrUnset("TESK_TASK_HANDLE"));
  line.append(" ");
  line.append(internal::kSymbolizeLinkKey);
  line.append("=");
  line.append(util_os_core::GetSymbolizeURL(frames, depth));
  SendSyslog(line.c_str(), false);
}

const FieldDescriptor* DefaultFinderFindExtension(const Message* message, std::string_view name) {
  const Descriptor* type = message->GetDescriptor();
  return type->file()->pool()->FindExtensionByPrintableName(type, name);
}

}  // namespace msg
