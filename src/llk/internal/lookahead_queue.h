// The queue under the character buffer and the token buffer: entries read ahead from a source,
// a current position, marks for backtracking and lazy removal of consumed entries.
//
// Invariants: `entries[queueStart]` is the first live entry (those before it are dead and wait for
// bulk removal); the current entry is `entries[queueStart + markOffset]` once `pendingConsume` is
// settled. Consuming only counts; settling (before filling, marking and rewinding) moves the
// position: while a mark is taken consumed entries stay queued (`markOffset` grows) so a rewind
// can return to them; otherwise `queueStart` grows, and once 5000 or more dead entries have
// gathered they are erased in one step.
#ifndef LLK_INTERNAL_LOOKAHEAD_QUEUE_H_
#define LLK_INTERNAL_LOOKAHEAD_QUEUE_H_

#include <cstddef>
#include <utility>
#include <vector>

namespace llk {
namespace llk_internal {

template <class T>
class LookaheadQueue {
 public:
  // Dead entries gathered before they are erased in bulk.
  static constexpr int kDeadPrefixLimit = 5000;

  void Settle() {
    if (pendingConsume <= 0) return;
    if (markCount > 0) {
      markOffset += pendingConsume;
    } else if (queueStart >= kDeadPrefixLimit) {
      const size_t dead = static_cast<size_t>(queueStart) + static_cast<size_t>(pendingConsume);
      entries.erase(entries.begin(), dead < entries.size()
                                         ? entries.begin() + static_cast<std::ptrdiff_t>(dead)
                                         : entries.end());
      queueStart = 0;
    } else {
      queueStart += pendingConsume;
    }
    pendingConsume = 0;
  }

  // True while fewer than `n` entries are queued from the current position on.
  bool NeedsMore(int n) const {
    return static_cast<int>(entries.size()) - queueStart < n + markOffset;
  }
  // True when `n` entries are queued from the current position on and no consume waits to be
  // settled: a read that would neither settle nor fill.
  bool Ready(int n) const { return pendingConsume == 0 && !NeedsMore(n); }
  void Append(T value) { entries.push_back(std::move(value)); }
  // The i-th entry from the current position (1 = current). The queue must be filled to i.
  const T& Ahead(int i) const {
    return entries[static_cast<size_t>(queueStart + markOffset + i - 1)];
  }

  void Consume() { ++pendingConsume; }
  void Consume(int count) { pendingConsume += count; }
  int Mark() {
    Settle();
    ++markCount;
    return markOffset;
  }
  void Rewind(int mark) {
    Settle();
    markOffset = mark;
    --markCount;
  }
  void Commit() { --markCount; }
  bool IsMarked() const { return markCount != 0; }
  void Reset() {
    markCount = 0;
    markOffset = 0;
    pendingConsume = 0;
    queueStart = 0;
    entries.clear();
  }

  // Entries held, dead ones included.
  size_t Held() const { return entries.size(); }

 private:
  int markCount = 0;
  int markOffset = 0;
  int pendingConsume = 0;
  std::vector<T> entries;
  int queueStart = 0;
};

}  // namespace llk_internal
}  // namespace llk

#endif  // LLK_INTERNAL_LOOKAHEAD_QUEUE_H_
