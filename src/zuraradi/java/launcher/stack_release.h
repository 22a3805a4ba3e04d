// Giving back the stack pages that a thread's deeper calls left resident. A thread that ran Java
// code has had its stack banged (written) tens of kilobytes below its frames by the JVM's
// overflow checks; once the thread runs no more Java code, those pages hold nothing live and only
// add to the process's resident size until it ends.
//
// Allocates nothing and takes no lock. The pages advised read as zeros when a later call reaches
// them again.
#ifndef ZURARADI_JAVA_LAUNCHER_STACK_RELEASE_H_
#define ZURARADI_JAVA_LAUNCHER_STACK_RELEASE_H_

#include <cstddef>

namespace zuraradi_java_launcher {
namespace internal {

// Tells the system that the calling thread's stack below this call's own frame (less two pages,
// which the call and its system call may use) is no longer needed, down to the lowest address of
// the stack's mapping. Returns the bytes advised: 0 when the mapping was not found or nothing
// lies below.
size_t ReleaseStackBelowCaller();

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_STACK_RELEASE_H_
