// Futex::Swap: wakes one waiter of a futex and waits on another in one step. The production
// kernel does both in one call; elsewhere the swap is a wake followed by a wait. The form is
// decided on the first call that gets a definite answer and kept (two threads may decide at once
// and reach the same answer); the decision is logged once. Nothing here allocates.
#ifndef DUNMERRICK_API_BASE_FUTEX_SWAP_H_
#define DUNMERRICK_API_BASE_FUTEX_SWAP_H_

#include <time.h>

#include <atomic>

namespace dunmerrick {
namespace api {
namespace base {

class Futex {
 public:
  enum SwapMode : int {
    kSwapModeUnknown = 0,
    kSwapModeWakeThenWait = 1,
    kSwapModeKernel = 2,
  };

  Futex() = delete;

  // Wakes one waiter of wake_word, then waits on wait_word while it holds `expected`, up to the
  // relative `timeout` (null: none). 0, or the negative errno of the wait.
  static int Swap(std::atomic<int>* wait_word, int expected, const timespec* timeout,
                  std::atomic<int>* wake_word);

  static int SwapModeForTesting();
};

}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_FUTEX_SWAP_H_
