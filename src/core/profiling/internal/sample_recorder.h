// A registry of samples for a sampling profiler. Samples are never freed: a sample that dies goes
// to a graveyard and is reused by the next registration, so a steady population of sampled
// objects does not allocate after warm-up.
//
// T derives from Sample<T> and offers PrepareForSampling(args...). Registration pushes new samples
// onto the list of all samples with a compare-and-swap loop; the graveyard is guarded by its
// init_mu, each sample's preparation by its own; the lock order is graveyard first, then sample.
#ifndef CORE_PROFILING_INTERNAL_SAMPLE_RECORDER_H_
#define CORE_PROFILING_INTERNAL_SAMPLE_RECORDER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/synchronization/mutex.h"

namespace core {
namespace profiling_internal {

// The bookkeeping every sample starts with.
template <typename T>
struct Sample {
  core::Mutex init_mu;
  T* next = nullptr;
  T* dead = nullptr;  // guarded by init_mu
  int64_t weight = 0;  // the sampling stride that selected this sample
};

template <typename T>
class SampleRecorder {
 public:
  static constexpr size_t kDefaultMaxSamples = size_t{1} << 20;
  using DisposeCallback = void (*)(const T&);

  SampleRecorder() { graveyard_.dead = &graveyard_; }
  ~SampleRecorder() {
    T* s = all_.load(std::memory_order_acquire);
    while (s != nullptr) {
      T* next = s->next;
      delete s;
      s = next;
    }
  }
  SampleRecorder(const SampleRecorder&) = delete;
  SampleRecorder& operator=(const SampleRecorder&) = delete;

  // A prepared sample, or null when the recorder already holds more than max samples.
  template <typename... Targs>
  T* Register(Targs&&... args) {
    const size_t size = size_estimate_.fetch_add(1, std::memory_order_relaxed);
    if (size > max_samples_.load(std::memory_order_relaxed)) {
      size_estimate_.fetch_sub(1, std::memory_order_relaxed);
      dropped_samples_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    T* sample = PopDead(args...);
    if (sample == nullptr) {
      sample = new T();
      {
        core::MutexLock lock(&sample->init_mu);
        sample->init_mu.ForgetDeadlockInfo();
        sample->PrepareForSampling(args...);
      }
      PushNew(sample);
    }
    return sample;
  }

  // The sampled object is gone: its sample goes to the graveyard.
  void Unregister(T* sample) {
    PushDead(sample);
    size_estimate_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Calls f for every live sample; returns the count of dropped registrations.
  int64_t Iterate(const std::function<void(const T&)>& f) {
    T* s = all_.load(std::memory_order_acquire);
    while (s != nullptr) {
      core::MutexLock lock(&s->init_mu);
      if (s->dead == nullptr) f(*s);
      s = s->next;
    }
    return static_cast<int64_t>(dropped_samples_.load(std::memory_order_relaxed));
  }

  size_t GetMaxSamples() const { return max_samples_.load(std::memory_order_acquire); }
  void SetMaxSamples(size_t max) { max_samples_.store(max, std::memory_order_release); }
  size_t dropped_samples() const { return dropped_samples_.load(std::memory_order_relaxed); }
  size_t size_estimate() const { return size_estimate_.load(std::memory_order_relaxed); }

  DisposeCallback SetDisposeCallback(DisposeCallback f) {
    return dispose_.exchange(f, std::memory_order_relaxed);
  }

 private:
  void PushNew(T* sample) {
    sample->next = all_.load(std::memory_order_relaxed);
    while (!all_.compare_exchange_weak(sample->next, sample, std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
  }

  void PushDead(T* sample) {
    if (DisposeCallback dispose = dispose_.load(std::memory_order_relaxed)) dispose(*sample);
    core::MutexLock graveyard_lock(&graveyard_.init_mu);
    core::MutexLock sample_lock(&sample->init_mu);
    sample->dead = graveyard_.dead;
    graveyard_.dead = sample;
  }

  template <typename... Targs>
  T* PopDead(Targs&... args) {
    core::MutexLock graveyard_lock(&graveyard_.init_mu);
    T* sample = graveyard_.dead;
    if (sample == &graveyard_) return nullptr;
    core::MutexLock sample_lock(&sample->init_mu);
    graveyard_.dead = sample->dead;
    sample->dead = nullptr;
    sample->PrepareForSampling(args...);
    return sample;
  }

  std::atomic<size_t> dropped_samples_{0};
  std::atomic<size_t> size_estimate_{0};
  std::atomic<size_t> max_samples_{kDefaultMaxSamples};
  std::atomic<T*> all_{nullptr};
  T graveyard_;
  std::atomic<DisposeCallback> dispose_{nullptr};
};

}  // namespace profiling_internal
}  // namespace core

#endif  // CORE_PROFILING_INTERNAL_SAMPLE_RECORDER_H_
