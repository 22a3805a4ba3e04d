// Test helper: counting the live threads of the thread registry.
#ifndef THREAD_LIVE_THREAD_TEST_UTIL_H_
#define THREAD_LIVE_THREAD_TEST_UTIL_H_

#include <string>

#include "thread/thread.h"

namespace thread {
namespace testing_util {

// The number of live threads whose name starts with `prefix`.
inline int CountLive(const std::string& prefix) {
  struct Arg {
    std::string prefix;
    int n = 0;
  } arg{prefix};
  thread::internal::ForEachLiveThread(
      [](void* p, LiveThread* t) {
        auto* a = static_cast<Arg*>(p);
        if (std::string(LiveThread_Name(t)).rfind(a->prefix, 0) == 0) ++a->n;
      },
      &arg);
  return arg.n;
}

}  // namespace testing_util
}  // namespace thread

#endif  // THREAD_LIVE_THREAD_TEST_UTIL_H_
