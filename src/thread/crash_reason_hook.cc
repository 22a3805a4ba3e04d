// The threads library's side of start-up's fatal hooks, replacing the runtime's defaults:
// - base::RecordFatalCrashReason: the first failure becomes the process's crash reason
//   (SetCrashReason) instead of being dropped. Signal-safe: the copy lives in static storage and
//   only the first call fills it.
#include <atomic>
#include <cstring>

#include "base/internal/startup_hooks.h"
#include "thread/context.h"

namespace base {
namespace {

constexpr size_t kMessageSize = 4096;

CrashReason recorded;
char recorded_message[kMessageSize];
std::atomic<bool> claimed{false};

}  // namespace

void RecordFatalCrashReason(const FatalCrashReason* reason) {
  if (reason == nullptr || claimed.exchange(true, std::memory_order_acq_rel)) return;
  recorded.file = reason->file;
  recorded.line = reason->line;
  // The given message need not be NUL-terminated; the crash reason's must be.
  size_t n = reason->message == nullptr ? 0 : reason->message_len;
  if (n > kMessageSize - 1) n = kMessageSize - 1;
  if (n > 0) memcpy(recorded_message, reason->message, n);
  recorded_message[n] = '\0';
  recorded.message = recorded_message;
  int depth = reason->depth;
  if (depth < 0) depth = 0;
  constexpr int kMaxDepth = static_cast<int>(sizeof(recorded.stack) / sizeof(recorded.stack[0]));
  if (depth > kMaxDepth) depth = kMaxDepth;
  memcpy(recorded.stack, reason->stack, sizeof(void*) * static_cast<size_t>(depth));
  recorded.depth = depth;
  SetCrashReason(&recorded);
}

}  // namespace base

// Referenced by the link options of the thread library, so that this definition, not the
// runtime's weak default, is in every program that links threads.
extern "C" const int VornelThreadCrashReasonHookLinked = 1;
