// Creation and recycling of the per-thread identity records (see thread_identity.h).
//
// Records are 256-byte aligned; the process's first one lives in static storage, the others come
// from the low-level allocator's default arena. None is ever freed: when a thread exits, its
// record goes on a free list (guarded by one leaf spin lock) and the next thread that needs an
// identity takes it back, with every field reset except the per-thread semaphore's storage, which
// keeps what CoreInternalPerThreadSemInit set up when the record was first made.
#ifndef CORE_BASE_INTERNAL_CREATE_THREAD_IDENTITY_H_
#define CORE_BASE_INTERNAL_CREATE_THREAD_IDENTITY_H_

#include "core/base/internal/thread_identity.h"

namespace core {
namespace synchronization_internal {

// A fresh or recycled identity, installed as the calling thread's. Every blocking path calls it
// when the thread has no identity yet.
base_internal::ThreadIdentity* CreateThreadIdentity();

// Runs at thread exit (the thread-specific key's destructor): frees the identity's lock record,
// clears the thread's identity pointer and puts the record on the free list.
void ReclaimThreadIdentity(void* v);

}  // namespace synchronization_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_CREATE_THREAD_IDENTITY_H_
