/*
 * Pairs collection start and finish times into numbered records, keeps the newest in a fixed ring
 * and copies them out as flat long arrays. The static methods share one process-wide state behind
 * a spin lock. OnStart leaves its time in that state, and the next OnFinish turns it into a
 * record. Readers copy the kept collections under the lock and lay out the array after releasing
 * it.
 */
#include "vurevured/java/agent/gc_history.h"

#include <time.h>

#include <algorithm>
#include <array>

#include "core/base/internal/spinlock.h"

namespace vurevured_java_agent {

namespace {

constexpr int64_t kEndOfRecords = -2000;

struct Collection {
  int64_t number = 0;
  int64_t start_nanos = 0;
  int64_t end_nanos = 0;
};

struct State {
  core::base_internal::SpinLock lock;
  // Guarded by lock.
  int64_t begin_nanos = 0;
  // Also the number of the newest collection, so it alone locates the filled ring slots.
  int64_t count = 0;              // finished collections
  int64_t total_nanos = 0;
  int64_t pending_start = 0;      // 0: no collection in progress
  std::array<Collection, GcHistory::kCapacity> ring;  // collection i at ring[(i - 1) % size]
};

// Allocated once and never deleted, so an event that comes while static objects are destroyed at
// exit still finds a live lock.
State& TheState() {
  static State* const state = new State();
  return *state;
}

int64_t UnixNanos() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The array starts zeroed, which leaves the pair count in long 9 at 0, so the record takes exactly
// kHeaderLongs longs.
void AppendRecord(const Collection& c, std::vector<int64_t>* out) {
  std::array<int64_t, GcHistory::kHeaderLongs> record{};
  record[0] = c.number;
  record[1] = c.start_nanos;
  record[2] = c.end_nanos;
  record[3] = c.end_nanos - c.start_nanos;
  out->insert(out->end(), record.begin(), record.end());
}

// The end takes a whole record's length. A reader that examines L / H - 1 records of L longs then
// still reaches the last real one: two records and the end are 39 longs, and 39 / 13 - 1 = 2.
void AppendEnd(std::vector<int64_t>* out) {
  std::array<int64_t, GcHistory::kHeaderLongs> end{};
  end[0] = kEndOfRecords;
  out->insert(out->end(), end.begin(), end.end());
}

// The last `n` collections, oldest first; the lock is held.
std::vector<Collection> Last(const State& s, int64_t n) {
  // With 266 collections and n = 256 this keeps numbers 11 to 266; with none the loop below does
  // not run.
  const int64_t kept = std::min<int64_t>({s.count, GcHistory::kCapacity, n});
  std::vector<Collection> out;
  for (int64_t number = s.count - kept + 1; number <= s.count; ++number) {
    out.push_back(s.ring[static_cast<size_t>((number - 1) % GcHistory::kCapacity)]);
  }
  return out;
}

}  // namespace

void GcHistory::Begin() {
  State& s = TheState();
  core::base_internal::SpinLockHolder hold(&s.lock);
  if (s.begin_nanos == 0) s.begin_nanos = UnixNanos();
}

void GcHistory::OnStart(int64_t now_nanos) {
  State& s = TheState();
  core::base_internal::SpinLockHolder hold(&s.lock);
  s.pending_start = now_nanos;
}

void GcHistory::OnFinish(int64_t now_nanos) {
  State& s = TheState();
  core::base_internal::SpinLockHolder hold(&s.lock);
  if (s.pending_start == 0) return;  // a finish whose start came before recording
  Collection c;
  c.number = ++s.count;
  c.start_nanos = s.pending_start;
  // A clock set back during the collection gives length 0, not a negative one.
  c.end_nanos = std::max(now_nanos, s.pending_start);
  s.total_nanos += c.end_nanos - c.start_nanos;
  s.ring[static_cast<size_t>((c.number - 1) % kCapacity)] = c;
  s.pending_start = 0;
}

bool GcHistory::Recording() {
  State& s = TheState();
  core::base_internal::SpinLockHolder hold(&s.lock);
  return s.begin_nanos != 0;
}

std::vector<int64_t> GcHistory::FullDetails(int32_t cycle) {
  State& s = TheState();
  std::vector<int64_t> out(kHeaderLongs, 0);
  std::vector<Collection> kept;
  {
    // One hold for totals and records, so both describe the same moment.
    core::base_internal::SpinLockHolder hold(&s.lock);
    out[0] = s.count;
    out[1] = s.total_nanos;
    out[2] = s.begin_nanos;
    kept = Last(s, kCapacity);
  }
  out[3] = cycle;
  for (const Collection& c : kept) AppendRecord(c, &out);
  AppendEnd(&out);
  return out;
}

std::vector<int64_t> GcHistory::LastOccurrences() {
  State& s = TheState();
  std::vector<Collection> kept;
  {
    core::base_internal::SpinLockHolder hold(&s.lock);
    kept = Last(s, kRecentCount);
  }
  std::vector<int64_t> out;
  for (const Collection& c : kept) AppendRecord(c, &out);
  AppendEnd(&out);
  return out;
}

void GcHistory::Reset() {
  State& s = TheState();
  core::base_internal::SpinLockHolder hold(&s.lock);
  s.begin_nanos = 0;
  // The ring needs no clearing: with a count of 0, Last reads none of its slots.
  s.count = 0;
  s.total_nanos = 0;
  s.pending_start = 0;
}

}  // namespace vurevured_java_agent
