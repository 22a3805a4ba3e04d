/*
 * Keeps one process-wide list of loss calls, appended to under a mutex. A recorder holds only the
 * list's length at its construction and later copies out what came after it, so recorders may
 * overlap without disturbing each other.
 */
#include "stats/norvik/common/tag_loss_recorder.h"

#include <mutex>
#include <vector>

namespace stats_norvik {
namespace internal {
namespace {

std::mutex& RecordedTagLossMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<TagLossCall>& RecordedTagLossCalls() {
  // Never deleted, so calls made during static destruction still find a live list.
  static std::vector<TagLossCall>* const calls = new std::vector<TagLossCall>();
  return *calls;
}

}  // namespace

// Replaces the library's counting-nothing default in the test program.
void IncrementTagLossCountBy(int count, TagLossReason reason) {
  std::lock_guard<std::mutex> lock(RecordedTagLossMutex());
  RecordedTagLossCalls().push_back({count, reason});
}

TagLossRecorder::TagLossRecorder() {
  std::lock_guard<std::mutex> lock(RecordedTagLossMutex());
  first_ = RecordedTagLossCalls().size();
}

std::vector<TagLossCall> TagLossRecorder::calls() const {
  std::lock_guard<std::mutex> lock(RecordedTagLossMutex());
  const std::vector<TagLossCall>& all = RecordedTagLossCalls();
  return std::vector<TagLossCall>(all.begin() + static_cast<std::ptrdiff_t>(first_), all.end());
}

int TagLossRecorder::Total(TagLossReason reason) const {
  int total = 0;
  // calls() locks the mutex itself, so Total must not hold it.
  for (const TagLossCall& call : calls()) {
    if (call.reason == reason) total += call.count;
  }
  return total;
}

}  // namespace internal
}  // namespace stats_norvik
