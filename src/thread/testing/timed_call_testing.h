// Test helpers for calls that the timer thread must leave alone (deadlines that never come).
#ifndef THREAD_TESTING_TIMED_CALL_TESTING_H_
#define THREAD_TESTING_TIMED_CALL_TESTING_H_

namespace thread {
namespace timed_call_testing {

// Arms a call that is due at once, waits for it to run and destroys it. When this returns, the
// timer thread has ended that run and has looked at its earliest remaining call under its mutex:
// it is waiting for that call's deadline, or it has started running it. Two calls in a row thus
// let every call that was due before the first one run to completion.
void RunTimerLoopOnce();

}  // namespace timed_call_testing
}  // namespace thread

#endif  // THREAD_TESTING_TIMED_CALL_TESTING_H_
