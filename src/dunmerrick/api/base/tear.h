// Tear: detaches the calling thread through the production kernel, and lets another thread
// bring a torn thread back (UntearThread). Tearing drops the thread's restartable-sequence
// registration unless the kernel keeps it across a tear, and restores it afterwards; no signal
// handler runs on the thread in between. Every call answers -38 on a kernel without tear.
#ifndef DUNMERRICK_API_BASE_TEAR_H_
#define DUNMERRICK_API_BASE_TEAR_H_

#include <atomic>

#include "dunmerrick/api/base/switchto.h"

namespace dunmerrick {
namespace api {
namespace base {

class Tear {
 public:
  Tear() = delete;

  static bool Available();
  // Tears the calling thread away; `word` and `value` go to the kernel. The kernel's answer.
  static int TearCurrent(std::atomic<int>* word, int value);
  static int UntearThread(SwitchTo::DestinationTarget target);

  // Whether the kernel keeps registrations across a tear (decided on the first TearCurrent).
  static bool RseqFixedForTesting();
};

}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_TEAR_H_
