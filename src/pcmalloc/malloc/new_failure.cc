// Compiled with exceptions (this directory's CMakeLists.txt); see new_failure.h.
#include "pcmalloc/new_failure.h"

#include <new>

namespace pcmalloc {
namespace pcmalloc_internal {

void* NewAfterFailure(NewAttempt attempt, const void* request) {
  for (;;) {
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
    if (void* p = attempt(request)) return p;
  }
}

void* NothrowNewAfterFailure(NewAttempt attempt, const void* request) noexcept {
  try {
    return NewAfterFailure(attempt, request);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
