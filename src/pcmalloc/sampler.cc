/*
 * Decides when a thread's allocation is sampled and what weight the sample carries, and supplies
 * the records that hold the samples' stack traces. A thread's first slow call seeds its Sampler;
 * from then on a randomly drawn interval is counted down, and the allocation that uses it up is
 * reported and the next interval drawn. fast_path_allowed_ tells which of two fields a due sample
 * reads its countdown from. SampleRecorder looks for a dead record in the CPU's stash, then on the
 * shared dead list, and makes a new one only when neither has any.
 */
#include "pcmalloc/sampler.h"

#include <cmath>
#include <utility>

#include "core/base/internal/malloc_hook.h"
#include "core/profiling/internal/exponential_biased.h"
#include "dunmerrick/api/base/percpu.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// Value-initialised: zero, and a constant initialiser for every compiler.
constinit thread_local Sampler thread_sampler_ __attribute__((tls_model("initial-exec"))){};

namespace {

// Constant initialisation makes these usable before any dynamic initialiser has run.
constinit SampleRecorder sampled_allocation_recorder_;
constinit std::atomic<uint64_t> sampler_global_randomness{0};

constexpr uint64_t kSamplerRngMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kSamplerRngAddend = 0xB;
constexpr uint64_t kSamplerRngMask = (uint64_t{1} << 48) - 1;

}  // namespace

SampleRecorder& sampled_allocation_recorder() { return sampled_allocation_recorder_; }

// Open only with no new or delete hook installed, the CPU cache active and a CPU id of zero or
// more in the thread's rseq area. The answer can change between calls, so callers ask again each
// time.
bool FastPathGateOpen() {
  using core::base_internal::malloc_hook_internal::delete_hooks_;
  using core::base_internal::malloc_hook_internal::legacy_delete_hooks_;
  using core::base_internal::malloc_hook_internal::legacy_new_hooks_;
  using core::base_internal::malloc_hook_internal::new_hooks_;
  if (!new_hooks_.empty() || !delete_hooks_.empty() || !legacy_new_hooks_.empty() ||
      !legacy_delete_hooks_.empty()) {
    return false;
  }
  if (!Static::CpuCacheActive()) return false;
  return base::subtle::percpu::RseqCpuId(base::subtle::percpu::CurrentRseqArea()) >= 0;
}

int64_t Sampler::GetSamplePeriod() { return Parameters::profile_sampling_rate(); }

uint64_t Sampler::NextRandom() {
  // The product may overflow 64 bits, harmlessly: unsigned arithmetic wraps modulo 2^64, and the
  // mask keeps only the low 48 bits, which the wrap leaves right.
  rng_state_ = (kSamplerRngMultiplier * rng_state_ + kSamplerRngAddend) & kSamplerRngMask;
  return rng_state_;
}

int64_t Sampler::GetGeometricVariable(int64_t mean) {
  const uint64_t state = NextRandom();
  // The top 26 bits of the 48-bit state, plus one: 1 <= q <= 2^26.
  const double q = static_cast<double>(state >> 22) + 1.0;
  // This is -mean * ln(q / 2^26), an exponential draw: q = 2^26 gives 0, q = 2^25 about 0.69 *
  // mean, and q = 1 the largest value, about 18 * mean.
  const double v = static_cast<double>(mean) * -0.6931471805599453 * (core::profiling_internal::Log2(q) - 26);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Converting a double of 2^63 or more to int64_t is undefined, so such draws are capped first.
  if (v >= kLimit) return INT64_MAX;
  return static_cast<int64_t>(v);
}

int64_t Sampler::PickNextSamplingPoint() {
  period_ = GetSamplePeriod();
  if (period_ <= 0) return kDisabledInterval;
  if (period_ == 1) return 1;
  return GetGeometricVariable(period_);
}

int64_t Sampler::PickNextGuardedSamplingPoint() {
  const int64_t guarded = Parameters::guarded_sampling_rate();
  const int64_t profile = Parameters::profile_sampling_rate();
  if (guarded < 0 || profile <= 0) return GetGeometricVariable(100);
  // The guarded interval is counted in samples, not bytes, hence the ratio: rates of 250 and 100
  // give 2.5, rounded up to a mean of 3.
  const double ratio = std::ceil(static_cast<double>(guarded) / static_cast<double>(profile));
  return GetGeometricVariable(static_cast<int64_t>(ratio));
}

void Sampler::Init(uint64_t seed) {
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  rng_state_ = seed & kSamplerRngMask;
  // The draws use only the top bits of the state, and seeds may differ in just a few low bits;
  // these rounds spread the difference upwards first.
  for (int i = 0; i < 20; ++i) NextRandom();
  stashed_countdown_ = PickNextSamplingPoint();
  if (FastPathGateOpen()) {
    fast_countdown_ = stashed_countdown_;
    fast_path_allowed_ = true;
  } else {
    fast_path_allowed_ = false;
  }
  guarded_countdown_ = PickNextGuardedSamplingPoint();
}

void Sampler::UpdateFastPathState() {
  const bool allowed = FastPathGateOpen();
  // The countdown moves between the fields only when the gate changes; copying on every call would
  // overwrite the live value with the other field's.
  if (allowed == fast_path_allowed_) return;
  fast_path_allowed_ = allowed;
  if (allowed) {
    fast_countdown_ = stashed_countdown_;
    stashed_countdown_ = 0;
  } else {
    stashed_countdown_ = fast_countdown_;
    fast_countdown_ = 0;
  }
}

uint64_t Sampler::RecordAllocationSlow(uint64_t k) {
  if (!seeded_) {
    // Set before Init, so a nested call on this thread during Init would not seed again.
    seeded_ = true;
    // The counter gives a sampler placed at an address used before a different seed.
    const uint64_t seed = reinterpret_cast<uintptr_t>(this) ^
                          sampler_global_randomness.fetch_add(1, std::memory_order_relaxed);
    Init(seed);
    if (static_cast<uint64_t>(stashed_countdown_) > k) {
      stashed_countdown_ -= static_cast<int64_t>(k);
      if (FastPathGateOpen()) {
        fast_countdown_ -= static_cast<int64_t>(k);
        fast_path_allowed_ = true;
      }
      return 0;
    }
  } else if (static_cast<uint64_t>(stashed_countdown_) > k) {
    stashed_countdown_ -= static_cast<int64_t>(k);
    if (FastPathGateOpen()) {
      fast_countdown_ = stashed_countdown_;
      stashed_countdown_ = 0;
      fast_path_allowed_ = true;
    } else {
      fast_countdown_ = 0;
      fast_path_allowed_ = false;
    }
    return 0;
  }

  // A sample is due: it stands for the interval that led here plus the part of this allocation
  // past the sampling point.
  const int64_t left = fast_path_allowed_ ? fast_countdown_ : stashed_countdown_;
  // With period 1000, 100 left and an allocation of 300, the weight is 300 + 1000 - 100 = 1200. It
  // must be worked out before PickNextSamplingPoint, which reloads period_.
  const uint64_t weight = k + static_cast<uint64_t>(period_) - static_cast<uint64_t>(left);
  const int64_t next = PickNextSamplingPoint();
  if (FastPathGateOpen()) {
    fast_countdown_ = next;
    stashed_countdown_ = 0;
    fast_path_allowed_ = true;
  } else {
    fast_countdown_ = 0;
    stashed_countdown_ = next;
    fast_path_allowed_ = false;
  }
  // With sampling turned off the interval is still renewed, but a weight of 0 reports no sample.
  return Parameters::profile_sampling_rate() > 0 ? weight : 0;
}

SampledAllocation* SampleRecorder::PopDead(StackTrace* trace) {
  // The list's lock comes before the record's, here and in PushDeadOn; the opposite order in
  // either could deadlock.
  dead_head_.lock.Lock();
  if (DeadListEmpty()) {
    dead_head_.lock.Unlock();
    return nullptr;
  }
  SampledAllocation* sample = dead_head_.next_dead;
  sample->lock.Lock();
  dead_head_.next_dead = sample->next_dead;
  sample->next_dead = nullptr;
  // Clearing next_dead has already made the record live, so the copy stays under its lock, which
  // keeps another holder of that lock from seeing half a trace.
  CopyStackTrace(*trace, &sample->trace);
  sample->lock.Unlock();
  dead_head_.lock.Unlock();
  return sample;
}

SampledAllocation* SampleRecorder::New(StackTrace* trace) {
  SampledAllocation* sample;
  {
    // pageheap_lock covers only the allocation of the record; the trace is copied after it is
    // dropped.
    PageHeapLockHolder h(&pageheap_lock);
    sample = Static::sampledallocation_allocator().New();
  }
  new (&sample->lock) core::base_internal::SpinLock();
  sample->next_all = nullptr;
  sample->next_dead = nullptr;
  CopyStackTrace(*trace, &sample->trace);
  return sample;
}

SampledAllocation* SampleRecorder::Register(StackTrace* trace) {
  return RegisterOn(cpu_cache_internal::CpuCacheShardingCpu(), trace);
}

void SampleRecorder::PushDead(SampledAllocation* sample) {
  PushDeadOn(cpu_cache_internal::CpuCacheShardingCpu(), sample);
}

SampledAllocation* SampleRecorder::RegisterOn(int cpu, StackTrace* trace) {
  if (cpu >= 0 && cpu < static_cast<int>(kMaxCpus)) {
    Stash& stash = stashes_[cpu];
    SampledAllocation* sample = nullptr;
    {
      CpuLocalLockHolder h(&stash.lock);
      if (stash.count > 0) {
        sample = stash.records[stash.count - 1];
        stash.records[stash.count - 1] = nullptr;
        __atomic_store_n(&stash.count, stash.count - 1, __ATOMIC_RELAXED);
      }
    }
    if (sample != nullptr) {
      // Still marked dead, so Iterate skips it without reading the trace, and only this thread
      // can make it live: the trace needs no lock, and the release store publishes it.
      CopyStackTrace(*trace, &sample->trace);
      __atomic_store_n(&sample->next_dead, nullptr, __ATOMIC_RELEASE);
      return sample;
    }
  }
  SampledAllocation* sample = PopDead(trace);
  if (sample != nullptr) return sample;
  sample = New(trace);
  // Only a newly made record is linked here; a reused one is already on the list of all records.
  SampledAllocation* head = all_head_.load(std::memory_order_relaxed);
  // A failed exchange loads the current head into `head`, so next_all must be set again on each
  // try. The release order publishes the filled record together with the new head.
  do {
    sample->next_all = head;
  } while (!all_head_.compare_exchange_weak(head, sample, std::memory_order_release,
                                            std::memory_order_relaxed));
  return sample;
}

void SampleRecorder::PushDeadOn(int cpu, SampledAllocation* sample) {
  if (cpu >= 0 && cpu < static_cast<int>(kMaxCpus)) {
    Stash& stash = stashes_[cpu];
    CpuLocalLockHolder h(&stash.lock);
    // A full stash falls through to the shared list, and leaving this scope drops the stash lock
    // before dead_head_.lock is taken.
    if (stash.count < kStashRecords) {
      {
        // Any link but null marks the record dead for Iterate.
        core::base_internal::SpinLockHolder r(&sample->lock);
        sample->next_dead = &dead_head_;
      }
      stash.records[stash.count] = sample;
      __atomic_store_n(&stash.count, stash.count + 1, __ATOMIC_RELAXED);
      return;
    }
  }
  dead_head_.lock.Lock();
  sample->lock.Lock();
  // The last record links back to dead_head_ rather than to null, because a null link would mark
  // it live.
  sample->next_dead = DeadListEmpty() ? &dead_head_ : dead_head_.next_dead;
  dead_head_.next_dead = sample;
  sample->lock.Unlock();
  dead_head_.lock.Unlock();
}

int SampleRecorder::stashed(int cpu) const {
  if (cpu < 0 || cpu >= static_cast<int>(kMaxCpus)) return 0;
  return __atomic_load_n(&stashes_[cpu].count, __ATOMIC_RELAXED);
}

void SampleRecorder::LockStashesForFork(int cpus) {
  // Takes the locks in ascending CPU order, at most kMaxCpus of them; UnlockStashesAfterFork needs
  // the same `cpus` to release exactly these.
  for (int c = 0; c < cpus && c < static_cast<int>(kMaxCpus); ++c) stashes_[c].lock.Lock();
}

void SampleRecorder::UnlockStashesAfterFork(int cpus) {
  for (int c = (cpus < static_cast<int>(kMaxCpus) ? cpus : static_cast<int>(kMaxCpus)) - 1; c >= 0;
       --c) {
    stashes_[c].lock.Unlock();
  }
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
