// Whether threads get an alternate signal stack, and how large it is.
//
// The failure handler turns alternate stacks on when it installs handlers that run on them; until
// then threads get none. Both functions are thread-safe and allocate nothing.
#ifndef BASE_SIGNAL_STACK_H_
#define BASE_SIGNAL_STACK_H_

#include <cstddef>

// True once the failure handler has asked for alternate signal stacks.
bool UseAlternateSignalHandlerStack();
// Bytes of one alternate signal stack: 64 KiB rounded up to the page size.
size_t GetRequiredAlternateSignalStackSize();

namespace base {
namespace internal {
// Called by the failure handler when its handlers run on alternate stacks.
void SetUseAlternateSignalHandlerStack(bool use);
}  // namespace internal
}  // namespace base

#endif  // BASE_SIGNAL_STACK_H_
