/*
 * Turns the first character of PCMALLOC_HPAA_CONTROL into two start-up answers. decide_subrelease
 * asks decide_want_hpaa first, so a bad value ends the process there before its own switch is
 * reached.
 */
#include "pcmalloc/hpaa_control.h"

#include "pcmalloc/internal/environment.h"
#include "pcmalloc/internal/logging.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace huge_page_allocator_internal {
namespace {

constexpr char kHpaaControlVariable[] = "PCMALLOC_HPAA_CONTROL";

void LogHpaaOptOutUnsupported() {
  Log(kMessageOnly, __FILE__, __LINE__,
      "Runtime opt-out from HPAA requires building with want_no_hpaa.");
}

}  // namespace

bool decide_want_hpaa() {
  const char* e = thread_safe_getenv(kHpaaControlVariable);
  if (e != nullptr) {
    if (e[0] == '1' || e[0] == '2') return true;
    // A variable that is set but empty ends up here too, as its first character is the terminator.
    if (e[0] != '0') Crash(kCrashPlain, __FILE__, __LINE__, "bad env var", e);
    LogHpaaOptOutUnsupported();
  }
  return true;
}

bool decide_subrelease() {
  if (!decide_want_hpaa()) return false;
  const char* e = thread_safe_getenv(kHpaaControlVariable);
  if (e != nullptr) {
    switch (e[0]) {
      case '2':
        return true;
      case '1':
        return false;
      case '0':
        LogHpaaOptOutUnsupported();
        // Leaves the switch for the default, so '0' keeps subrelease on; the message is logged
        // here a second time, after decide_want_hpaa's.
        break;
      default:
        Crash(kCrashPlain, __FILE__, __LINE__, "bad env var", e);
    }
  }
  return true;
}

}  // namespace huge_page_allocator_internal
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
