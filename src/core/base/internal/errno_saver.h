// ErrnoSaver: restores errno on scope exit, for code that must leave the caller's errno alone
// (signal handlers, allocation hooks, the exported mapping functions). Async-signal-safe.
#ifndef CORE_BASE_INTERNAL_ERRNO_SAVER_H_
#define CORE_BASE_INTERNAL_ERRNO_SAVER_H_

#include <cerrno>

namespace core {
namespace base_internal {

class ErrnoSaver {
 public:
  ErrnoSaver() : saved_(errno) {}
  ~ErrnoSaver() { errno = saved_; }
  ErrnoSaver(const ErrnoSaver&) = delete;
  ErrnoSaver& operator=(const ErrnoSaver&) = delete;

  // Makes the current errno the one restored at scope exit.
  void Save() { saved_ = errno; }
  // Puts back the saved errno now.
  void Restore() const { errno = saved_; }

 private:
  int saved_;
};

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_ERRNO_SAVER_H_
