// TEMPORARY placeholder until the real reader-writer lock lands; not to be committed.
#ifndef CORE_SYNCHRONIZATION_MUTEX_H_
#define CORE_SYNCHRONIZATION_MUTEX_H_
#include "core/base/internal/spinlock.h"
namespace core {
class Mutex {
 public:
  constexpr Mutex() = default;
  void Lock() { l_.Lock(); }
  void Unlock() { l_.Unlock(); }
  void ReaderLock() { l_.Lock(); }
  void ReaderUnlock() { l_.Unlock(); }
 private:
  base_internal::SpinLock l_;
};
class MutexLock {
 public:
  explicit MutexLock(Mutex* mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() { mu_->Unlock(); }
 private:
  Mutex* mu_;
};
class ReaderMutexLock {
 public:
  explicit ReaderMutexLock(Mutex* mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderMutexLock() { mu_->ReaderUnlock(); }
 private:
  Mutex* mu_;
};
}  // namespace core
#endif
