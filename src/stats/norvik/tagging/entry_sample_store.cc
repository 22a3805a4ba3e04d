/*
 * Captures the stacks and writes the verbose records that the store template in the header asks
 * for when it takes an offer or hears of a destruction. None of these functions touches the
 * store's state, so they need no lock of their own.
 */
#include "stats/norvik/tagging/entry_sample_store.h"

#include "core/debugging/stacktrace.h"
#include "core/log/internal/log_message.h"
#include "core/log/log.h"

namespace stats_norvik {
namespace tagging {
namespace internal {
namespace {

constexpr char kSampleStoreSourceFile[] = "stats/norvik/tagging/entry-sample-store";
constexpr int kSampledRecordLine = 118;
constexpr int kDeletedRecordLine = 131;
constexpr int kSampleRecordVerbosity = 2;

}  // namespace

// Must stay out of line: the skip count of 1 below stands for this function's own frame, and if it
// were inlined the caller's frame would be dropped instead.
__attribute__((noinline)) std::vector<void*> CaptureSampleStack(int max_depth) {
  std::vector<void*> stack(static_cast<size_t>(max_depth));
  const int depth = core::GetStackTrace(stack.data(), max_depth, 1);
  // Cuts the buffer to the frames found: 7 frames out of 20 leave 7 elements, and a zero or
  // negative result leaves an empty stack.
  stack.resize(static_cast<size_t>(std::max(depth, 0)));
  return stack;
}

void LogEntrySampled() {
  if (!VLOG_IS_ON(kSampleRecordVerbosity)) return;
  core::log_internal::LogMessage(kSampleStoreSourceFile, kSampledRecordLine,
                                 core::LogSeverity::kInfo)
          .WithVerbosity(kSampleRecordVerbosity)
      << "Sampled Norvik Entry";
}

void LogSampledEntryDeleted() {
  if (!VLOG_IS_ON(kSampleRecordVerbosity)) return;
  core::log_internal::LogMessage(kSampleStoreSourceFile, kDeletedRecordLine,
                                 core::LogSeverity::kInfo)
          .WithVerbosity(kSampleRecordVerbosity)
      << "Deleted sampled Norvik Entry";
}

}  // namespace internal
}  // namespace tagging
}  // namespace stats_norvik
